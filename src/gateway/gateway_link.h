#pragma once
// One framed connection from lumet and the plain IRC connection opened for it.
#include <cstddef>
#include <cstdint>

#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"
#include "platform/net.h"

// The tables the gateway deciphers and enciphers with: lumet's rules (LUMET_SUBKEYS or the
// built-in ones). Set once before the first connection, read-only afterwards.
extern blowfish_tables gateway_tables;

// Frames arriving from lumet: a two-byte big-endian length, then that many body bytes.
struct frame_reader {
    uint8_t head[2];
    size_t head_count;
    size_t length;      // frame length field, valid once head_count == 2
    size_t body_count;
    uint8_t body[65535];
};

// Takes bytes from data until one frame body is complete (*done) or data runs out.
// Returns how many bytes it took; after *done the body is in r->body, r->length long,
// and the next call starts a new frame.
size_t take_frame_bytes(frame_reader* r, const uint8_t* data, size_t size, bool* done);

// What one complete frame carries.
struct frame_text {
    const uint8_t* text;
    size_t size;
    bool malformed;  // too short for a plain length, or a plain length beyond its ciphertext
};

// Deciphers r's complete body in place; the text points into r->body.
frame_text open_frame(frame_reader* r);

// Lines arriving from the IRC server, collected where they will be framed: room for the
// frame length in front and the pad and plain length behind.
struct line_collector {
    size_t count;
    uint8_t frame[frame_head_size + frame_max_plain + frame_tail_room];
};

// Takes bytes from data up to and including a newline, or until the line holds
// frame_max_plain bytes (*done either way). Returns how many bytes it took.
size_t take_line_bytes(line_collector* c, const uint8_t* data, size_t size, bool* done);

// Frames the collected line in place and returns the byte count to send from c->frame;
// the collector is empty afterwards.
size_t seal_line(line_collector* c);

// Relays one accepted framed connection until either side ends, then closes both.
void run_gateway_link(net_socket framed, net_endpoint peer);
