#include "frame/subkey_tables.h"

#include "fail/printable_text.h"
#include "platform/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

blowfish_tables subkey_tables;

namespace {

// How much of a bad word an error shows.
constexpr size_t shown_word = 40;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one word that starts at text[*pos]; a word ends at white space, a comma, '#' or the end.
bool read_word(const char* text, size_t size, size_t* pos, uint32_t* value, std::string* error, int line) {
    const size_t start = *pos;
    size_t end = start;
    while (end < size && !is_space(text[end]) && text[end] != ',' && text[end] != '#') ++end;
    *pos = end;
    size_t digits = start;
    if (end - start > 2 && text[start] == '0' && (text[start + 1] == 'x' || text[start + 1] == 'X')) digits += 2;
    uint64_t v = 0;
    bool ok = digits < end;
    for (size_t i = digits; ok && i < end; ++i) {
        const int h = hex_value(text[i]);
        if (h < 0) ok = false;
        else v = v << 4 | uint64_t(h);
        if (v > 0xffffffffu) ok = false;
    }
    if (!ok) {
        // Only the start of a long word: the file may be anything (/proc/self/environ).
        const size_t size = end - start;
        *error = "line " + std::to_string(line) + ": \"" + printable_text(text + start, std::min(size, shown_word)) +
                 "\"" +
                 (size > shown_word ? " (the first " + std::to_string(shown_word) + " of " + std::to_string(size) +
                                          " characters)"
                                    : std::string()) +
                 " is not a 32-bit hexadecimal word";
        return false;
    }
    *value = uint32_t(v);
    return true;
}

} // namespace

bool parse_subkey_text(const char* text, size_t size, blowfish_tables* out, std::string* error) {
    // Editors save text with a mark in front: UTF-8's (Notepad's default) is skipped, and
    // UTF-16 and UTF-32 are named, as most of their bytes are zeros. UTF-32 LE's mark starts
    // as UTF-16 LE's does.
    if (size >= 4 && (std::memcmp(text, "\xff\xfe\0\0", 4) == 0 || std::memcmp(text, "\0\0\xfe\xff", 4) == 0)) {
        *error = "the file is UTF-32 text; save it as plain text (ASCII or UTF-8)";
        return false;
    }
    if (size >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff'))) {
        *error = "the file is UTF-16 text; save it as plain text (ASCII or UTF-8)";
        return false;
    }
    size_t pos = size >= 3 && std::memcmp(text, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
    uint32_t words[subkey_word_count];
    size_t count = 0;
    int line = 1;
    while (pos < size) {
        const char c = text[pos];
        // A line ends at LF, CRLF, or a CR alone (old Mac editors).
        if (c == '\n' || (c == '\r' && (pos + 1 == size || text[pos + 1] != '\n'))) {
            ++line;
            ++pos;
        } else if (is_space(c) || c == ',') {
            ++pos;
        } else if (c == '#') {
            while (pos < size && text[pos] != '\n' && text[pos] != '\r') ++pos;
        } else {
            uint32_t value = 0;
            if (!read_word(text, size, &pos, &value, error, line)) return false;
            if (count < subkey_word_count) words[count] = value;
            ++count;
        }
    }
    if (count != subkey_word_count) {
        *error = "found " + std::to_string(count) + " words, expected " + std::to_string(subkey_word_count) +
                 " (P[0] to P[17], then S1 to S4)";
        return false;
    }
    std::memcpy(out->p, words, sizeof out->p);
    std::memcpy(out->s, words + 18, sizeof out->s);
    return true;
}

bool load_subkey_file(const char* path, blowfish_tables* out, std::string* error) {
    const std::string name = "subkey tables file \"" + printable_text(path) + "\": ";
    // Only a regular file: a FIFO or a device would hold start-up, or never end.
    FILE* f = system_open_regular_read(path);
    if (!f) {
        *error = name + (errno == ENXIO ? "not a regular file" : std::strerror(errno));
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    // A real tables file is about 12 KB; a much larger one is not a tables file.
    constexpr size_t limit = 1 << 20;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= limit) text.append(chunk, got);
    const bool failed = std::ferror(f) != 0;
    const int read_errno = errno;
    std::fclose(f);
    if (failed) {
        *error = name + std::strerror(read_errno);
        return false;
    }
    if (text.size() > limit) {
        *error = name + "larger than 1 MiB, not a tables file";
        return false;
    }
    std::string why;
    if (!parse_subkey_text(text.data(), text.size(), out, &why)) {
        *error = name + why;
        return false;
    }
    return true;
}
