#pragma once
// Server frames as a byte stream: a walk over frames received in place, and where a line
// ends in a stream of client bytes.
#include <cstddef>
#include <cstdint>

#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"

// A frame as it arrives: frame length, then the largest body that length can give.
constexpr size_t frame_buffer_size = frame_head_size + frame_max_body;

// Frames received in place: bytes go straight into a buffer the caller owns (of at least
// frame_buffer_size bytes), and the walk deciphers each frame there, block by block as the
// bytes arrive, while they are still in cache. Nothing is copied. The caller keeps the end
// of the bytes received; the walk keeps where it stands in them.
struct frame_walk {
    size_t start;  // where the frame being received begins (its length field)
    size_t clear;  // body bytes of that frame deciphered so far
};

enum frame_step {
    frame_need_more,  // the frame at start is not complete yet
    frame_text,       // a whole frame: its plain text is at found.at, found.size bytes
    frame_malformed,  // a whole frame that breaks the format (too short for a plain length,
                      // or a plain length beyond its ciphertext): it carries nothing
};

// A whole frame the walk has stepped past.
struct frame_found {
    size_t at;      // where its plain text starts in the buffer
    size_t size;    // plain bytes (0 for a malformed frame)
    size_t length;  // its frame length field
};

// Walks on from w->start over the bytes received up to end: frames of length 0 are stepped
// over, whole blocks are deciphered as far as they have come, and a complete frame is
// reported and stepped past. Only the blocks within a frame's ciphertext are deciphered;
// bytes of a last incomplete block stay as received.
frame_step frame_walk_next(const blowfish_tables& t, uint8_t* buf, size_t end, frame_walk* w, frame_found* found);

// Makes room for the rest of the frame being received in a buffer of size bytes, once no
// text reported before is needed any more: the walk starts again at the front when nothing
// is left, or moves the frame there when its rest would not fit behind it. Returns the new
// end of the bytes received.
size_t frame_walk_make_room(uint8_t* buf, size_t end, size_t size, frame_walk* w);

// The length of the line at data: up to and including the first newline, or limit bytes
// when no newline comes before; 0 when neither is within size bytes.
size_t frame_line_length(const uint8_t* data, size_t size, size_t limit);
