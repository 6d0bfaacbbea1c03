#pragma once
// Test-side Blowfish helpers: tables from a seed, the standard key schedule, and the byte
// order of the published test vectors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/blowfish.h"
#include "frame/subkey_tables.h"

blowfish_tables random_tables(uint32_t seed);
// Blowfish as it is defined, one block at a time, halves exchanged each round: what the
// block layer's loops are held against.
void reference_encrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size);
void reference_decrypt_blocks(const blowfish_tables& t, uint8_t* data, size_t size);

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed);

// Blowfish's key schedule over the pi tables, its encipherments done by our block layer
// one block at a time. The program never runs it: its tables come ready.
blowfish_tables schedule_key(const uint8_t* key, size_t size);

// Reverses the bytes inside each 32-bit word: turns the published vectors' byte order
// (high byte first) into ours (low byte first) and back.
void swap_word_bytes(uint8_t* data, size_t size);
