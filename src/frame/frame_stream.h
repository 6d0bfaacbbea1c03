#pragma once
// Server frames as a byte stream: a walk over frames received in place, where a line ends in
// a stream of client bytes, and the two codecs a relay runs on what it received: lines to
// frames and frames to texts. The codecs decide nothing about the streams they work on: they
// say what they consumed and why they stopped, and the caller decides what that means.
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

// Why a codec stopped.
enum class frame_stop {
    need_more,  // what is left is part of a unit: more bytes complete it (or, once the source
                // has ended, never will)
    no_room,    // the next unit does not fit in the room left for it
    bad_unit,   // a frame that breaks the format, when the options say it ends the stream
};

// Lines to frames: lays out the frame of each whole line of in (up to and including its
// newline, or frame_max_plain bytes without one) in out, which has room bytes, and then
// enciphers them all. With last_line (the source has ended), the bytes behind the last
// newline are a line of their own. The lines in in stay as they are: the caller can still
// log them, line k being as long as frame k's plain length (frame_plain_length_of).
struct frame_lines_result {
    size_t consumed;  // bytes of in taken, whole lines only
    size_t produced;  // bytes of frames written to out
    frame_stop why;   // need_more (all whole lines taken) or no_room
};
frame_lines_result frame_lines(const blowfish_tables& t, const uint8_t* in, size_t size, bool last_line, uint8_t* out,
                               size_t room);

// The plain length of the whole frame at frame, as frame_lines lays it out.
size_t frame_plain_length_of(const uint8_t* frame);

// A whole frame's text, where it lies in the buffer it was received in (size 0: none).
struct frame_text_span {
    size_t at;
    size_t size;
};

struct frame_text_options {
    bool end_at_bad_frame;  // a frame that breaks the format stops the codec (else it gives no text)
};

// Frames to texts: walks the frames received in buf up to end from w->start, deciphering them
// in place, and lists each whole frame's text in texts, room of them at most. A frame that
// breaks the format gives a text of size 0, unless the options make it a bad unit: then the
// walk stops at its start and *bad_length is its frame length field.
struct frame_texts_result {
    size_t count;   // texts listed
    frame_stop why;
    size_t bad_length;
};
frame_texts_result frame_texts(const blowfish_tables& t, uint8_t* buf, size_t end, frame_walk* w, frame_text_span* texts,
                               size_t room, frame_text_options options);
