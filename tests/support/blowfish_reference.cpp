#include "support/blowfish_reference.h"

#include <random>
#include <utility>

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

blowfish_tables schedule_key(const uint8_t* key, size_t size) {
    blowfish_tables t = default_subkey_tables();
    size_t k = 0;
    for (uint32_t& p : t.p) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            word = word << 8 | key[k];
            k = (k + 1) % size;
        }
        p ^= word;
    }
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
