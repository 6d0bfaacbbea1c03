/*
 * Escapes byte by byte up to a given size, so zero bytes inside the run show as \x00.
 */
#include "fail/printable_text.h"

#include <cstring>

std::string printable_text(const char* bytes, size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        // Where char is signed, 0xef would shift to a negative index; unsigned, it picks e, then
        // f.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string printable_text(const char* text) { return printable_text(text, std::strlen(text)); }
