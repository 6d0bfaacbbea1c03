#pragma once
// The steps of one relay, apart from its thread: a harness can drive them over sockets it
// holds itself, with no server to connect to and no thread to start.
#include <cstddef>
#include <cstdint>

#include "frame/frame_stream.h"
#include "platform/net.h"

constexpr size_t relay_outgoing_size = frame_buffer_size;  // frame length, then the 65535-byte line area
constexpr size_t relay_incoming_size = frame_max_body;

struct relay_state {
    net_socket client;
    net_socket server;
    uint8_t* outgoing;
    uint8_t* incoming;
    uint16_t expected;   // frame length being received; 0 while reading a frame length
    size_t position;     // bytes of the current frame length or body received
    size_t line_count;   // bytes of the current client line received
};

// One read from the server: frame length bytes, or body bytes; a complete body goes to
// the client as plain text. False ends the relay.
bool handle_server(relay_state* r);

// One read from the client, never past the next newline; a complete line goes to the
// server as a frame. False ends the relay.
bool handle_client(relay_state* r);
