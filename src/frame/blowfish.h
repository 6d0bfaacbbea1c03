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
