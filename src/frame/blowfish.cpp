#include "frame/blowfish.h"

#include <bit>
#include <cstring>

namespace {

// Blocks go through memcpy: frame bodies sit at any offset in the relay buffers.
inline uint32_t load_le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint32_t round_f(const blowfish_tables& t, uint32_t x) {
    return ((t.s[0][x >> 24] + t.s[1][(x >> 16) & 0xff]) ^ t.s[2][(x >> 8) & 0xff]) + t.s[3][x & 0xff];
}

// N independent blocks side by side, all 16 rounds unrolled, so their table loads overlap.
// p is the P array in the order of the walk: as it is to encipher, reversed to decipher.
// The halves trade roles each round instead of being exchanged.
template <int N>
inline void cipher_group(const uint32_t* p, const blowfish_tables& t, uint8_t* data) {
    uint32_t l[N], r[N];
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
        l[j] = load_le(data + 8 * j);
        r[j] = load_le(data + 8 * j + 4);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            l[j] ^= p[i];
            r[j] ^= round_f(t, l[j]) ^ p[i + 1];
        }
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) l[j] ^= round_f(t, r[j]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
        store_le(data + 8 * j, r[j] ^ p[17]);
        store_le(data + 8 * j + 4, l[j] ^ p[16]);
    }
}

// Four blocks per step while they last, then the tail of one to three blocks as one group:
// blocks side by side overlap their chains of rounds, and short lines (one to three blocks;
// most IRC lines end in a tail) would otherwise wait on them one after the other.
constexpr int wide = 4;

void cipher_blocks(const uint32_t* p, const blowfish_tables& t, uint8_t* data, size_t size) {
    size_t blocks = size / 8;
    for (; blocks >= wide; blocks -= wide, data += 8 * wide) cipher_group<wide>(p, t, data);
    if (blocks == 3) cipher_group<3>(p, t, data);
    else if (blocks == 2) cipher_group<2>(p, t, data);
    else if (blocks == 1) cipher_group<1>(p, t, data);
}

} // namespace

void bf_encrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) { cipher_blocks(t.p, t, data, size); }

// Deciphering is the same walk with the P array reversed.
void bf_decrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) {
    uint32_t reversed[18];
    for (int i = 0; i < 18; ++i) reversed[i] = t.p[17 - i];
    cipher_blocks(reversed, t, data, size);
}
