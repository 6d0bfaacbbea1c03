#pragma once
// The server frame: a big-endian frame length, ceil(n/8) Blowfish blocks, then the plain
// length n low byte first. Both directions use the same layout.
#include <cstddef>
#include <cstdint>

#include "frame/subkey_tables.h"

// The 16-bit frame length field caps the ciphertext, and so a line, at 65528 bytes.
constexpr size_t frame_max_plain = 65528;
// Bytes in front of the line (frame length) and the most behind it (pad and plain length).
constexpr size_t frame_head_size = 2;
constexpr size_t frame_tail_room = 9;

// Frames the n-byte line (1 <= n <= frame_max_plain) that starts at frame + 2, in place,
// and returns how many bytes to send from frame. Returns 0 for an n out of range.
size_t encode_client_line(uint8_t* frame, size_t n);
size_t encode_client_line_with(const blowfish_tables& t, uint8_t* frame, size_t n);

// Deciphers in place the body of a frame whose length field was length, and returns how
// many plain bytes now start at body. Never reaches outside the length bytes of body: a
// body too short to hold the plain length yields 0, and a plain length beyond the
// ciphertext is cut to it.
uint16_t decode_server_frame(uint8_t* body, size_t length);
uint16_t decode_server_frame_with(const blowfish_tables& t, uint8_t* body, size_t length);
