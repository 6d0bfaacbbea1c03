#pragma once
// The steps of one relay, apart from its thread: a harness can drive them over sockets it
// holds itself, with no server to connect to and no thread to start.
//
// Each direction moves on its own. Client bytes are read in batches; every complete line
// becomes its own frame, and the frames of one pass go to the server in one send. Server
// frames are received in place and deciphered as their blocks arrive; their plain texts go
// to the client in one gathered send. A direction whose receiver stops reading stops reading
// its sender once its one buffer is full; the other direction goes on.
#include <cstddef>
#include <cstdint>

#include "frame/frame_stream.h"
#include "frame/subkey_tables.h"
#include "log/traffic_log.h"
#include "platform/net.h"

// Each buffer holds at least its longest unit, and room to go on receiving while the peer
// takes the last ones: a direction only stops when its receiver does.
constexpr size_t relay_lines_size = 64 * 1024;    // client bytes; holds the longest line
constexpr size_t relay_frames_size = 128 * 1024;  // frames for the server
constexpr size_t relay_texts_size = 256 * 1024;   // server frames, received in place
static_assert(relay_lines_size > 65528 && relay_frames_size >= 65532 && relay_texts_size >= frame_buffer_size);
// Plain texts waiting for the client, at most.
constexpr size_t relay_max_texts = 64;

struct relay_state {
    net_socket client;
    net_socket server;
    const blowfish_tables* tables;
    log_target log;
    bool log_rest_masked;  // the log hides the next piece of a client line cut into frames

    // Client to server.
    uint8_t* lines;      // relay_lines_size bytes: client bytes, the current line at line_start
    size_t line_start;
    size_t line_end;     // end of the client bytes read
    uint8_t* frames;     // relay_frames_size bytes: frames not yet taken by the server
    size_t frames_sent;
    size_t frames_end;

    // Server to client.
    uint8_t* texts;      // relay_texts_size bytes: frames received in place
    frame_walk walk;
    net_slice waiting[relay_max_texts];  // plain texts in texts, not yet taken by the client
    size_t waiting_first;
    size_t waiting_count;

    bool client_ended;   // the client sent the end of its stream (or failed)
    bool client_failed;  // the client connection is gone: nothing more goes to it
    bool server_ended;   // the server closed, failed, or stopped taking frames
    bool server_shut;    // the client's end has been passed on to the server
    bool text_checked;   // the first server text has been looked at
    bool touched;        // traffic went through the buffers since their pages were last handed back
};

// A relay over the two sockets, with its buffers allocated; false if they cannot be had.
// The buffers come in whole pages that only traffic touches.
bool open_relay_state(relay_state* r, net_socket client, net_socket server, const blowfish_tables* tables,
                      log_target log);
void free_relay_state(relay_state* r);

// What the relay waits for on each socket now.
unsigned relay_server_wants(const relay_state* r);
unsigned relay_client_wants(const relay_state* r);

// The server is readable: takes what it sent, deciphers whole frames and passes their texts
// on to the client. False when that failed in a way that ends the relay at once.
bool handle_server(relay_state* r);

// The client is readable: takes what it sent, frames every complete line and passes the
// frames on. False when that failed in a way that ends the relay at once.
bool handle_client(relay_state* r);

// A socket became writable: sends what waits for it.
bool flush_to_server(relay_state* r);
bool flush_to_client(relay_state* r);

// Hands back the buffer pages that traffic touched, when nothing waits in them: an idle
// relay holds none. False when something waits.
bool relay_release_idle(relay_state* r);

// Moves the traffic both ways until the relay is finished, a side that ended has had five
// seconds to pass on the rest, or the readiness wait fails (one console line says why).
void relay_traffic(relay_state* r);

// True when nothing is left to do: a side has ended and what it had sent has been passed on
// (or can no longer be).
bool relay_finished(const relay_state* r);
