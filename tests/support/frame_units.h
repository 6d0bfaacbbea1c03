#pragma once
// Frames and lines as the peers of the relays see them: a reader that takes frames off a
// connection however its bytes arrive (on the frame walk, copying the frame aside), a
// collector that gathers lines where they will be framed, and a writer that frames a text.
#include <cstddef>
#include <cstdint>

#include "frame/frame_stream.h"
#include "frame/subkey_tables.h"

// A line collected in place: frame length in front, room for pad and plain length behind.
constexpr size_t frame_line_buffer_size = frame_head_size + frame_max_plain + frame_tail_room;

enum class frame_status {
    partial,    // all bytes taken, the frame is not complete yet
    text,       // a frame is complete; its plain text is at body
    malformed,  // a frame is complete but breaks the format (see decode_server_frame)
};

struct frame_reader {
    uint8_t frame[frame_buffer_size];  // the frame being taken, from its length field on
    size_t count;                      // bytes of it so far
    frame_walk walk;
    size_t length;        // after a whole frame: its frame length field
    size_t text_size;     // after frame_status::text
    const uint8_t* body;  // after frame_status::text: its plain text
    // After frame_status::text: whole blocks, every one of them needed by the plain length,
    // as encode_client_line makes them.
    bool exact;
};

// Starts r on a new stream.
void reset_frame_reader(frame_reader* r);

// Takes bytes from data until one frame is complete or data runs out, and returns how many
// it took (*status says which). Frames of length 0 are stepped over. A complete frame is
// deciphered with t; the next call starts on the next frame.
size_t take_frame_bytes(frame_reader* r, const blowfish_tables& t, const uint8_t* data, size_t size,
                        frame_status* status);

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
