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

// A code point of the three-byte form, from its bytes.
unsigned three_byte_point(const uint8_t* text) {
    return unsigned(text[0] & 0x0f) << 12 | unsigned(text[1] & 0x3f) << 6 | unsigned(text[2] & 0x3f);
}

// Characters that change what the text around them looks like without showing themselves:
// the bidi controls that reorder a line (Trojan Source), the invisible marks, and the line
// and paragraph separators that some terminals break at.
bool is_invisible_format(unsigned point) {
    return point == 0x200b || point == 0x200e || point == 0x200f || (point >= 0x2028 && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069) || point == 0xfeff;
}

// A carriage return counts as a line end only before a newline: alone, it moves the cursor
// back, and what follows overwrites the line shown.
bool is_control(const uint8_t* text, size_t n, size_t left) {
    const uint8_t c = text[0];
    if (n == 1) {
        if (c == '\r') return left < 2 || text[1] != '\n';
        return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
    }
    if (n == 2) return (c == 0xc2 && text[1] <= 0x9f) || (c == 0xd8 && text[1] == 0x9c);  // C1; U+061C, a bidi mark
    return n == 3 && is_invisible_format(three_byte_point(text));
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
