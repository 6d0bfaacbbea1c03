#include "frame/blowfish.h"

#include <cstring>

namespace {

inline uint32_t load_le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t round_f(const blowfish_tables& t, uint32_t x) {
    return ((t.s[0][x >> 24] + t.s[1][(x >> 16) & 0xff]) ^ t.s[2][(x >> 8) & 0xff]) + t.s[3][x & 0xff];
}

void encrypt_block(const blowfish_tables& t, uint8_t* block) {
    uint32_t l = load_le(block);
    uint32_t r = load_le(block + 4);
    for (int i = 0; i < 16; i += 2) {
        l ^= t.p[i];
        r ^= round_f(t, l);
        r ^= t.p[i + 1];
        l ^= round_f(t, r);
    }
    store_le(block, r ^ t.p[17]);
    store_le(block + 4, l ^ t.p[16]);
}

void decrypt_block(const blowfish_tables& t, uint8_t* block) {
    uint32_t l = load_le(block);
    uint32_t r = load_le(block + 4);
    for (int i = 17; i > 1; i -= 2) {
        l ^= t.p[i];
        r ^= round_f(t, l);
        r ^= t.p[i - 1];
        l ^= round_f(t, r);
    }
    store_le(block, r ^ t.p[0]);
    store_le(block + 4, l ^ t.p[1]);
}

} // namespace

void bf_encrypt_blocks_with(const blowfish_tables& t, uint8_t* data, size_t size) {
    for (size_t off = 0; off + 8 <= size; off += 8) encrypt_block(t, data + off);
}

void bf_decrypt_blocks_with(const blowfish_tables& t, uint8_t* data, size_t size) {
    for (size_t off = 0; off + 8 <= size; off += 8) decrypt_block(t, data + off);
}

void bf_encrypt_blocks(uint8_t* data, size_t size) { bf_encrypt_blocks_with(subkey_tables, data, size); }
void bf_decrypt_blocks(uint8_t* data, size_t size) { bf_decrypt_blocks_with(subkey_tables, data, size); }
