#pragma once
// Frames received in place: bytes go straight into a buffer the caller owns, and the walk
// deciphers each frame there, block by block as the bytes arrive, while they are still in
// cache. Nothing is copied.
#include <cstddef>
#include <cstdint>

#include "frame/subkey_tables.h"

// Room for one frame of the longest length: its length field and 65535 body bytes.
constexpr size_t frame_walk_buffer_size = 2 + 65535;

struct frame_walk {
    size_t start;  // where the frame being received begins (its length field)
    size_t end;    // end of the bytes received
    size_t clear;  // body bytes of that frame deciphered so far
};

enum frame_step {
    frame_need_more,  // the frame at start is not complete yet
    frame_text,       // a whole frame: its plain text is at *text_at, *text_size bytes
    frame_malformed,  // a whole frame that breaks the format (too short for a plain length,
                      // or a plain length beyond its ciphertext): it carries nothing
};

// Walks on from w->start over the received bytes: frames of length 0 are stepped over,
// whole blocks are deciphered as far as they have come, and a complete frame is reported and
// stepped past. Only the blocks within a frame's ciphertext are deciphered; bytes of a last
// incomplete block stay as received.
frame_step frame_walk_next(const blowfish_tables& t, uint8_t* buf, frame_walk* w, size_t* text_at,
                           size_t* text_size);

// Bytes the frame at w->start takes from its start when whole, as far as known yet (2 while
// its length field is incomplete).
size_t frame_walk_need(const uint8_t* buf, const frame_walk& w);

// Moves the frame being received to the start of the buffer. Texts reported before are gone.
void frame_walk_restart(uint8_t* buf, frame_walk* w);

// The length of the line at data: up to and including the first newline, or limit bytes
// when no newline comes before; 0 when neither is within size bytes.
size_t frame_line_length(const uint8_t* data, size_t size, size_t limit);

// Bytes on the wire of the frame of an n-byte line: length field, blocks, plain length.
constexpr size_t frame_size_for(size_t n) { return 2 + ((n + 7) & ~size_t(7)) + 2; }
