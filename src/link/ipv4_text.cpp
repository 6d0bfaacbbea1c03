/*
 * Reads addresses and ports character by character and refuses the whole text at the first one
 * that does not fit. parse_ipv4_text takes its parts one at a time from read_part, which moves a
 * shared position past each, then packs them according to how many there were. Both public
 * functions write their output only on success, so the caller's earlier value survives a refusal.
 */
#include "link/ipv4_text.h"

namespace {

// Reads one part at text[*pos]; false if there is no digit or a digit is out of its base.
bool read_part(const char* text, int* pos, uint64_t* value) {
    int i = *pos;
    unsigned base = 10;
    if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (text[i] == '0') {
        // The 0 stays in place as a digit, so a lone "0" reads as zero, while "08" fails at the 8.
        base = 8;
    }
    const int first = i;
    uint64_t v = 0;
    for (;; ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else break;
        if (d >= base) return false;
        v = v * base + d;
        if (v > 0xffffffffu) return false;
    }
    if (i == first && base != 8) return false;  // "0x" alone, or no digit at all
    *pos = i;
    *value = v;
    return true;
}

} // namespace

bool parse_ipv4_text(const char* text, uint32_t* address) {
    uint64_t parts[4];
    int count = 0;
    int pos = 0;
    for (;;) {
        if (count == 4 || !read_part(text, &pos, &parts[count])) return false;
        ++count;
        if (text[pos] == '\0') break;
        if (text[pos] != '.') return false;
        ++pos;
    }
    uint32_t host = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xff) return false;
        host |= uint32_t(parts[i]) << (24 - 8 * i);
    }
    const int rest_bits = 32 - 8 * (count - 1);
    const uint64_t last = parts[count - 1];
    // A single part has rest_bits 32 and was already capped by read_part. For "10.258" rest_bits
    // is 24, 258 fits, and host becomes 0x0A000102.
    if (rest_bits < 32 && last >> rest_bits) return false;
    host |= uint32_t(last);
    const uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
    uint32_t net;
    unsigned char* out = reinterpret_cast<unsigned char*>(&net);
    for (int i = 0; i < 4; ++i) out[i] = bytes[i];
    *address = net;
    return true;
}

bool read_port(const char* text, uint16_t* port) {
    if (*text == '\0') return false;
    unsigned v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10u + unsigned(*text - '0');
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    *port = uint16_t(v);
    return true;
}
