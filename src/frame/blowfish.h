#pragma once
// Blowfish in ECB mode over whole 8-byte blocks, in place. A block is two 32-bit words, each
// stored low byte first: bytes 0-3 are the left half, bytes 4-7 the right half.
#include <cstddef>
#include <cstdint>

#include "frame/subkey_tables.h"

// Encipher or decipher the whole blocks within size bytes at data; bytes after the last
// whole block are left alone.
void bf_encrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size);
void bf_decrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size);

// Several independent runs of blocks in one call, as the bodies of all the frames of a pass:
// their blocks go through the loop together, so short runs do not each end in a part step.
// Each span is taken as above (its whole blocks only); spans must not overlap.
struct bf_span {
    uint8_t* data;
    size_t size;
};
void bf_encrypt_spans(const blowfish_tables& t, const bf_span* spans, size_t count);
void bf_decrypt_spans(const blowfish_tables& t, const bf_span* spans, size_t count);
