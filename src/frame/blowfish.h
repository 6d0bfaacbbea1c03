#pragma once
// Blowfish in ECB mode over whole 8-byte blocks, in place. A block is two 32-bit words, each
// stored low byte first: bytes 0-3 are the left half, bytes 4-7 the right half.
#include <cstddef>
#include <cstdint>

#include "frame/subkey_tables.h"

// Encipher or decipher the whole blocks within size bytes at data, with the process tables.
void bf_encrypt_blocks(uint8_t* data, size_t size);
void bf_decrypt_blocks(uint8_t* data, size_t size);

// The same with explicit tables (the gateway and the tests hold their own).
void bf_encrypt_blocks_with(const blowfish_tables& t, uint8_t* data, size_t size);
void bf_decrypt_blocks_with(const blowfish_tables& t, uint8_t* data, size_t size);

// The block loops come in several builds that give the same bytes; the fastest on this machine
// (timed once, at first use) runs unless bf_use_path picks another (tests and the benchmark).
enum bf_path : int {
    bf_path_single,      // one block at a time
    bf_path_interleaved, // several independent blocks per step, plain instructions
    bf_path_avx2,        // eight blocks per vector with AVX2 gathers
};
constexpr int bf_path_count = 3;

const char* bf_path_name(bf_path path);
bool bf_path_supported(bf_path path);
bf_path bf_best_path();
bf_path bf_current_path();
// Makes later calls of the functions above use path; false (and no change) if this CPU lacks it.
bool bf_use_path(bf_path path);

// One given path, leaving the process-wide choice alone. The path must be supported.
void bf_encrypt_blocks_on(bf_path path, const blowfish_tables& t, uint8_t* data, size_t size);
void bf_decrypt_blocks_on(bf_path path, const blowfish_tables& t, uint8_t* data, size_t size);
