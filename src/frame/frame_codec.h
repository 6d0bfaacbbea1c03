#pragma once
// The server frame: a big-endian frame length, ceil(n/8) Blowfish blocks, then the plain
// length n low byte first. Both directions use the same layout.
#include <cstddef>
#include <cstdint>

#include "frame/subkey_tables.h"

// Bytes in front of the line (frame length) and the most behind it (pad and plain length).
constexpr size_t frame_head_size = 2;
constexpr size_t frame_tail_room = 9;
// The 16-bit frame length field caps a body at 65535 bytes, and so the ciphertext, and a
// line, at 65528.
constexpr size_t frame_max_body = 65535;
constexpr size_t frame_max_plain = 65528;

// The frame length field at head (big-endian).
inline size_t frame_length_at(const uint8_t* head) { return size_t(head[0]) << 8 | head[1]; }

// Bytes on the wire of the frame of an n-byte line: length field, blocks, plain length.
constexpr size_t frame_size_for(size_t n) { return frame_head_size + ((n + 7) & ~size_t(7)) + 2; }

// The plain length of a whole body whose length field was length, into *n: false when the
// frame breaks the format (a body too short to hold it, or one beyond the ciphertext).
bool frame_plain_length(const uint8_t* body, size_t length, uint16_t* n);

// Frames the n-byte line (1 <= n <= frame_max_plain) that starts at frame + 2, in place,
// and returns how many bytes to send from frame. The pad bytes of the last block are
// zeroed first. Returns 0 for an n out of range, and writes nothing.
size_t encode_client_line(const blowfish_tables& t, uint8_t* frame, size_t n);

// Deciphers in place the body of a frame whose length field was length, and sets *n to
// how many plain bytes now start at body. A body too short to hold the plain length, or a
// plain length beyond the ciphertext, breaks the format: false, *n = 0 and nothing is
// deciphered. Never reaches outside the length bytes of body.
bool decode_server_frame(const blowfish_tables& t, uint8_t* body, size_t length, uint16_t* n);
