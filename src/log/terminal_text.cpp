#include "log/terminal_text.h"

#include <cstring>

#include "platform/system.h"

namespace {

// The length of the valid UTF-8 character at text (1 to 4 bytes), or 0 when none starts
// there: a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut
// short.
size_t utf8_length(const uint8_t* text, size_t size) {
    const uint8_t c = text[0];
    if (c < 0x80) return 1;
    size_t n = 0;
    uint8_t low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, low = 0xa0;
    else if (c == 0xed) n = 3, high = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, low = 0x90;
    else if (c == 0xf4) n = 4, high = 0x8f;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    else return 0;
    if (size < n || text[1] < low || text[1] > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((text[k] & 0xc0) != 0x80) return 0;
    return n;
}

// The code point of the valid UTF-8 character of n bytes at text.
unsigned code_point(const uint8_t* text, size_t n) {
    if (n == 1) return text[0];
    unsigned point = text[0] & (0x7fu >> n);
    for (size_t k = 1; k < n; ++k) point = point << 6 | unsigned(text[k] & 0x3f);
    return point;
}

struct point_range {
    unsigned first, last;
};

// Characters that change what the text around them looks like without showing themselves:
// Unicode's format characters (general category Cf), among them the bidi controls that
// reorder a line (Trojan Source), the invisible marks, joiners and operators, and the tag
// characters that hide text behind an emoji (their whole block, with the points Unicode has
// not yet given out, which a terminal would show as nothing too); and the line and paragraph
// separators that some terminals break at. U+200C and U+200D (the zero width non-joiner and
// joiner) are left out on purpose: Persian and Indic words and emoji sequences need them to
// look right. Sorted by first point.
constexpr point_range invisible_formats[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200b},   {0x200e, 0x200f},
    {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe007f},
};

bool is_invisible_format(unsigned point) {
    for (const point_range& r : invisible_formats) {
        if (point < r.first) return false;
        if (point <= r.last) return true;
    }
    return false;
}

// A carriage return counts as a line end only before a newline: alone, it moves the cursor
// back, and what follows overwrites the line shown.
bool is_control(const uint8_t* text, size_t n, size_t left) {
    const uint8_t c = text[0];
    if (n == 1) {
        if (c == '\r') return left < 2 || text[1] != '\n';
        return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
    }
    const unsigned point = code_point(text, n);
    return (point >= 0x80 && point <= 0x9f) || is_invisible_format(point);  // C1, or invisible
}

} // namespace

size_t escape_for_terminal(const uint8_t* text, size_t size, size_t* used, uint8_t* out, size_t out_size) {
    static const char digits[] = "0123456789abcdef";
    size_t at = 0, n = 0;
    while (at < size) {
        size_t length = utf8_length(text + at, size - at);
        const bool escaped = length == 0 || is_control(text + at, length, size - at);
        if (length == 0) length = 1;  // the byte alone is escaped; the next one is looked at anew
        const size_t need = escaped ? 4 * length : length;
        if (need > out_size - n) break;
        for (size_t k = 0; k < length; ++k) {
            const uint8_t c = text[at + k];
            if (!escaped) {
                out[n++] = c;
                continue;
            }
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = uint8_t(digits[c >> 4]);
            out[n++] = uint8_t(digits[c & 0xf]);
        }
        at += length;
    }
    *used = at;
    return n;
}

const char* console_text(const char* text, char* out, size_t out_size) {
    if (out_size == 0 || !system_stdout_is_terminal()) return text;
    size_t used = 0;
    const size_t n = escape_for_terminal(reinterpret_cast<const uint8_t*>(text), std::strlen(text), &used,
                                         reinterpret_cast<uint8_t*>(out), out_size - 1);
    out[n] = '\0';
    return out;
}
