/*
 * Runs Blowfish the plain way, one block at a time, next to seeded test data and a key schedule.
 * Both reference directions share one routine and differ only in the order of the P array passed
 * in. The key schedule does not use that routine: it enciphers through bf_encrypt_blocks, so its
 * tables depend on the block layer being right.
 */
#include "support/blowfish_reference.h"

#include <random>
#include <utility>

// The generator's output is fixed by the C++ standard, so a seed gives the same tables everywhere,
// as long as P is filled before the boxes.
blowfish_tables random_tables(uint32_t seed) {
    std::mt19937 gen(seed);
    blowfish_tables t;
    for (uint32_t& w : t.p) w = uint32_t(gen());
    for (auto& box : t.s)
        for (uint32_t& w : box) w = uint32_t(gen());
    return t;
}

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(size);
    for (uint8_t& b : out) b = uint8_t(gen());
    return out;
}

namespace {

uint32_t reference_f(const blowfish_tables& t, uint32_t x) {
    const uint32_t a = x >> 24, b = (x >> 16) & 0xff, c = (x >> 8) & 0xff, d = x & 0xff;
    return ((t.s[0][a] + t.s[1][b]) ^ t.s[2][c]) + t.s[3][d];
}

uint32_t word_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put_word(uint8_t* p, uint32_t w) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (8 * i));
}

// p is the P array in the order it is used: forwards to encipher, backwards to decipher.
void reference_blocks(const uint32_t* p, const blowfish_tables& t, uint8_t* data, size_t size) {
    // A tail shorter than 8 bytes stays as it was: with size 20, bytes 16 to 19 are untouched.
    for (size_t off = 0; off + 8 <= size; off += 8) {
        uint32_t l = word_at(data + off), r = word_at(data + off + 4);
        for (int i = 0; i < 16; ++i) {
            l ^= p[i];
            r ^= reference_f(t, l);
            std::swap(l, r);
        }
        // Undoes the exchange made by the sixteenth round, so that p[16] meets the right half and
        // p[17] the left.
        std::swap(l, r);
        r ^= p[16];
        l ^= p[17];
        put_word(data + off, l);
        put_word(data + off + 4, r);
    }
}

} // namespace

void reference_encrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) { reference_blocks(t.p, t, data, size); }

void reference_decrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size) {
    uint32_t reversed[18];
    for (int i = 0; i < 18; ++i) reversed[i] = t.p[17 - i];
    reference_blocks(reversed, t, data, size);
}

namespace {

void encipher_pair(const blowfish_tables& t, uint32_t* l, uint32_t* r) {
    uint8_t block[8];
    for (int i = 0; i < 4; ++i) {
        block[i] = uint8_t(*l >> (8 * i));
        block[4 + i] = uint8_t(*r >> (8 * i));
    }
    bf_encrypt_blocks(t, block, 8);
    *l = *r = 0;
    for (int i = 0; i < 4; ++i) {
        *l |= uint32_t(block[i]) << (8 * i);
        *r |= uint32_t(block[4 + i]) << (8 * i);
    }
}

} // namespace

// Needs size of at least 1, as k wraps modulo size.
blowfish_tables schedule_key(const uint8_t* key, size_t size) {
    blowfish_tables t = default_subkey_tables();
    size_t k = 0;
    for (uint32_t& p : t.p) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            // Key bytes enter high byte first and repeat: a 3-byte key abc gives the words abca,
            // bcab, cabc.
            word = word << 8 | key[k];
            k = (k + 1) % size;
        }
        p ^= word;
    }
    // The pair is carried on from P into the boxes, each encipherment using the entries already
    // replaced.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        encipher_pair(t, &l, &r);
        t.p[i] = l;
        t.p[i + 1] = r;
    }
    for (auto& box : t.s)
        for (int i = 0; i < 256; i += 2) {
            encipher_pair(t, &l, &r);
            box[i] = l;
            box[i + 1] = r;
        }
    return t;
}

void swap_word_bytes(uint8_t* data, size_t size) {
    for (size_t off = 0; off + 4 <= size; off += 4) {
        std::swap(data[off], data[off + 3]);
        std::swap(data[off + 1], data[off + 2]);
    }
}
