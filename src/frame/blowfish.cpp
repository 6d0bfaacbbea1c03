#include "frame/blowfish.h"

#include <bit>
#include <cstring>

#include "frame/blowfish_loops.h"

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
// The halves trade roles each round instead of being exchanged. at(j) is block j's address.
template <int N, class At>
inline void cipher_group(const uint32_t* p, const blowfish_tables& t, At at) {
    uint32_t l[N], r[N];
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
        l[j] = load_le(at(j));
        r[j] = load_le(at(j) + 4);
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
        store_le(at(j), r[j] ^ p[17]);
        store_le(at(j) + 4, l[j] ^ p[16]);
    }
}

// Four blocks per step while they last, then the tail of one to three blocks as one group:
// blocks side by side overlap their chains of rounds, and short lines (one to three blocks;
// most IRC lines end in a tail) would otherwise wait on them one after the other.
constexpr size_t wide = 4;

void cipher_blocks(const uint32_t* p, const blowfish_tables& t, uint8_t* data, size_t blocks) {
    for (; blocks >= wide; blocks -= wide, data += 8 * wide)
        cipher_group<wide>(p, t, [data](int j) { return data + 8 * j; });
    const auto at = [data](int j) { return data + 8 * j; };
    if (blocks == 3) cipher_group<3>(p, t, at);
    else if (blocks == 2) cipher_group<2>(p, t, at);
    else if (blocks == 1) cipher_group<1>(p, t, at);
}

void cipher_at(const uint32_t* p, const blowfish_tables& t, uint8_t* const* blocks, size_t count) {
    for (; count >= wide; count -= wide, blocks += wide)
        cipher_group<wide>(p, t, [blocks](int j) { return blocks[j]; });
    const auto at = [blocks](int j) { return blocks[j]; };
    if (count == 3) cipher_group<3>(p, t, at);
    else if (count == 2) cipher_group<2>(p, t, at);
    else if (count == 1) cipher_group<1>(p, t, at);
}

// Deciphering is the same walk with the P array reversed.
struct reversed_p {
    uint32_t p[18];
    explicit reversed_p(const blowfish_tables& t) {
        for (int i = 0; i < 18; ++i) p[i] = t.p[17 - i];
    }
};

#if BF_HAVE_X86_64_LOOP
using wide_loop = void (*)(const blowfish_tables*, uint8_t*, size_t);
using wide_loop_at = void (*)(const blowfish_tables*, uint8_t* const*, size_t);

// The six-block loop takes its steps, the C++ loop what is left.
[[gnu::noinline]] void wide_then_rest(wide_loop wide6, const uint32_t* p, const blowfish_tables& t, uint8_t* data, size_t blocks) {
    const size_t steps = bf_wide_steps(blocks);
    wide6(&t, data, steps);
    cipher_blocks(p, t, data + 48 * steps, blocks - 6 * steps);
}

[[gnu::noinline]] void wide_then_rest_at(wide_loop_at wide6, const uint32_t* p, const blowfish_tables& t, uint8_t* const* blocks, size_t count) {
    const size_t steps = bf_wide_steps(count);
    wide6(&t, blocks, steps);
    cipher_at(p, t, blocks + 6 * steps, count - 6 * steps);
}

// Inputs the six-block loop does not take go straight to the C++ loop and pay nothing for
// the choice.
inline void blocks_through(wide_loop wide6, const uint32_t* p, const blowfish_tables& t, uint8_t* data, size_t blocks) {
    if (bf_wide_steps(blocks) == 0) return cipher_blocks(p, t, data, blocks);
    wide_then_rest(wide6, p, t, data, blocks);
}

inline void at_through(wide_loop_at wide6, const uint32_t* p, const blowfish_tables& t, uint8_t* const* blocks, size_t count) {
    if (bf_wide_steps(count) == 0) return cipher_at(p, t, blocks, count);
    wide_then_rest_at(wide6, p, t, blocks, count);
}
#endif

// The spans' block addresses, a batch at a time, each batch through the loop.
template <class Through>
void spans_through(const bf_span* spans, size_t count, Through through) {
    constexpr size_t batch = 6 * 32;
    uint8_t* blocks[batch];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* data = spans[i].data;
        for (size_t left = spans[i].size / 8; left; --left, data += 8) {
            blocks[n++] = data;
            if (n == batch) {
                through(blocks, n);
                n = 0;
            }
        }
    }
    if (n) through(blocks, n);
}

} // namespace

void bf_encrypt_blocks_portable(const blowfish_tables& t, uint8_t* data, size_t size) {
    cipher_blocks(t.p, t, data, size / 8);
}

void bf_decrypt_blocks_portable(const blowfish_tables& t, uint8_t* data, size_t size) {
    cipher_blocks(reversed_p(t).p, t, data, size / 8);
}

void bf_encrypt_at_portable(const blowfish_tables& t, uint8_t* const* blocks, size_t count) {
    cipher_at(t.p, t, blocks, count);
}

void bf_decrypt_at_portable(const blowfish_tables& t, uint8_t* const* blocks, size_t count) {
    cipher_at(reversed_p(t).p, t, blocks, count);
}

#if BF_HAVE_X86_64_LOOP
void bf_encrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) {
    blocks_through(lumet_bf6_encrypt, t.p, t, data, size / 8);
}

void bf_decrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) {
    blocks_through(lumet_bf6_decrypt, reversed_p(t).p, t, data, size / 8);
}

void bf_encrypt_spans(const blowfish_tables& t, const bf_span* spans, size_t count) {
    spans_through(spans, count, [&t](uint8_t* const* blocks, size_t n) { at_through(lumet_bf6_encrypt_at, t.p, t, blocks, n); });
}

void bf_decrypt_spans(const blowfish_tables& t, const bf_span* spans, size_t count) {
    const reversed_p r(t);
    spans_through(spans, count, [&](uint8_t* const* blocks, size_t n) { at_through(lumet_bf6_decrypt_at, r.p, t, blocks, n); });
}
#else
void bf_encrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) { bf_encrypt_blocks_portable(t, data, size); }

void bf_decrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) { bf_decrypt_blocks_portable(t, data, size); }

void bf_encrypt_spans(const blowfish_tables& t, const bf_span* spans, size_t count) {
    spans_through(spans, count, [&t](uint8_t* const* blocks, size_t n) { cipher_at(t.p, t, blocks, n); });
}

void bf_decrypt_spans(const blowfish_tables& t, const bf_span* spans, size_t count) {
    const reversed_p r(t);
    spans_through(spans, count, [&](uint8_t* const* blocks, size_t n) { cipher_at(r.p, t, blocks, n); });
}
#endif
