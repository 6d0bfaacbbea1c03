#pragma once
// Server frames as a byte stream: a reader that takes frames off a connection however its
// bytes arrive, a walk over frames received in place, a collector that gathers lines where
// they will be framed, and a writer that frames a text into a buffer.
#include <cstddef>
#include <cstdint>

#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"

// A frame as it arrives: frame length, then the largest body that length can give.
constexpr size_t frame_buffer_size = frame_head_size + frame_max_body;
// A line collected in place: frame length in front, room for pad and plain length behind.
constexpr size_t frame_line_buffer_size = frame_head_size + frame_max_plain + frame_tail_room;

enum class frame_status {
    partial,    // all bytes taken, the frame is not complete yet
    text,       // a frame is complete; its plain text is at the start of body
    malformed,  // a frame is complete but breaks the format (see decode_server_frame)
};

struct frame_reader {
    uint8_t head[frame_head_size];
    size_t head_count;
    size_t length;      // the frame length field, once head_count is 2
    size_t body_count;
    size_t text_size;   // after frame_status::text
    // After frame_status::text: whole blocks, every one of them needed by the plain length,
    // as encode_client_line makes them. A frame of length 0 is a text of 0 bytes, not exact.
    bool exact;
    uint8_t body[frame_max_body];
};

// Starts r on a new stream.
void reset_frame_reader(frame_reader* r);

// Takes bytes from data until one frame is complete or data runs out, and returns how many
// it took (*status says which). A complete frame is deciphered in place with t; the next
// call starts on the next frame.
size_t take_frame_bytes(frame_reader* r, const blowfish_tables& t, const uint8_t* data, size_t size,
                        frame_status* status);

// Frames received in place: bytes go straight into a buffer the caller owns (of at least
// frame_buffer_size bytes), and the walk deciphers each frame there, block by block as the
// bytes arrive, while they are still in cache. Nothing is copied.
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

struct line_collector {
    size_t count;  // bytes of the line so far, at frame + frame_head_size
    uint8_t frame[frame_line_buffer_size];
};

// Takes bytes from data up to and including a newline, or until the line holds
// frame_max_plain bytes (*done either way). Returns how many bytes it took.
size_t take_line_bytes(line_collector* c, const uint8_t* data, size_t size, bool* done);

// Frames the collected line in place and returns the byte count to send from c->frame;
// the collector is empty afterwards.
size_t seal_line(const blowfish_tables& t, line_collector* c);

// Writes the frame of an n-byte text (n <= frame_max_plain; 0 gives a frame of no blocks)
// to out, which holds n + frame_head_size + frame_tail_room bytes, and returns its size;
// 0 for an n out of range.
size_t write_frame(const blowfish_tables& t, const void* text, size_t n, uint8_t* out);
