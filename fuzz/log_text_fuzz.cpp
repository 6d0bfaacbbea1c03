// The log's text rules on any bytes. Escaped for a terminal, text holds no control character
// but TAB, LF and a CR before LF, no invisible format character, and is valid UTF-8, and every
// byte is taken. A client line with its secrets masked, or a server text, is, line by line, the
// line as it was up to the mask, the mask, and the line's own ending; a line that shows as it
// is stays whole.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "irc/irc_mask.h"
#include "log/terminal_text.h"

namespace {

// Unicode's format characters (Cf) but the two joiners, the whole tag block, and the line and
// paragraph separators: none may reach a terminal.
bool is_hidden_format(unsigned point) {
    static const unsigned ranges[][2] = {
        {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
        {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200b},   {0x200e, 0x200f},
        {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
        {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
        {0xe0000, 0xe007f},
    };
    for (const auto& r : ranges)
        if (point >= r[0] && point <= r[1]) return true;
    return false;
}

void check_escaped(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(size * terminal_escape_growth + 1);
    size_t used = 0;
    const size_t n = escape_for_terminal(data, size, &used, out.data(), out.size());
    if (used != size || n > out.size()) std::abort();
    for (size_t i = 0; i < n;) {
        const uint8_t c = out[i];
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) std::abort();
        if (c == '\r' && (i + 1 == n || out[i + 1] != '\n')) std::abort();  // a CR alone
        size_t length = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (length == 0 || i + length > n) std::abort();
        unsigned point = length == 1 ? c : c & (0x7fu >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((out[i + k] & 0xc0) != 0x80) std::abort();
            point = point << 6 | unsigned(out[i + k] & 0x3f);
        }
        if (point >= 0x80 && point <= 0x9f) std::abort();                                   // a C1 control
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000)) std::abort();  // overlong
        if ((point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) std::abort();          // surrogate, too big
        if (is_hidden_format(point)) std::abort();
        i += length;
    }
}

using masker = size_t (*)(const uint8_t*, size_t, irc_mask_state*, uint8_t*, size_t);

// The text twice through one session's state: the second time, what the first noted counts
// (the user's nick as the server gave it).
void check_masked(const uint8_t* data, size_t size, masker mask) {
    irc_mask_state state = {};
    std::vector<uint8_t> out(size + 16 * (size + 1));
    (void)mask(data, size, &state, out.data(), out.size());
    state.client_rest_masked = state.server_rest_masked = false;
    const size_t n = mask(data, size, &state, out.data(), out.size());
    const std::string in(reinterpret_cast<const char*>(data), size);
    if (n == 0) return;
    const std::string shown(reinterpret_cast<const char*>(out.data()), n);
    if (shown.find(secret_mask) == std::string::npos) std::abort();
    // Line by line (the mask holds no newline), the record is the line, or its start, the
    // mask and its ending.
    size_t at = 0, put = 0;
    while (at < in.size()) {
        const size_t newline = in.find('\n', at);
        const size_t next = newline == std::string::npos ? in.size() : newline + 1;
        size_t end = next;
        while (end > at && (in[end - 1] == '\r' || in[end - 1] == '\n')) --end;
        const size_t shown_newline = shown.find('\n', put);
        if ((shown_newline == std::string::npos) != (newline == std::string::npos)) std::abort();
        const size_t shown_next = shown_newline == std::string::npos ? shown.size() : shown_newline + 1;
        const std::string line = in.substr(at, next - at);
        const std::string record = shown.substr(put, shown_next - put);
        const std::string rest = std::string(secret_mask) + in.substr(end, next - end);
        const size_t kept = record.size() - std::min(record.size(), rest.size());
        const bool masked = record.size() >= rest.size() && kept < end - at &&
                            record.compare(kept, rest.size(), rest) == 0 && record.compare(0, kept, line, 0, kept) == 0;
        if (record != line && !masked) std::abort();
        at = next;
        put = shown_next;
    }
    if (put != shown.size()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_escaped(data, size);
    check_masked(data, size, mask_client_line);
    check_masked(data, size, mask_server_text);
    return 0;
}
