#pragma once
// The traffic of one relay, apart from its thread: a harness can drive it over sockets it
// holds itself, with no server to connect to and no thread to start.
//
// A relay joins a lines side (an IRC client's connection) and a frames side (a chat server's).
// Each direction is a record of its own and moves on its own: the lines side's bytes become
// one frame per line, the frames side's frames are deciphered in place and their texts passed
// on. A direction whose receiver stops reading stops reading its sender once its buffer is
// full; the other direction goes on. Each side's end is passed on to the other once what it
// sent before has gone; a side that fails (a reset) takes nothing more and is sent nothing
// more, while what the other direction already holds still goes out.
#include <cstddef>
#include <cstdint>

#include "frame/frame_stream.h"
#include "frame/subkey_tables.h"
#include "log/traffic_log.h"
#include "platform/net.h"

// Each buffer holds at least its longest unit, and room to go on receiving while the peer
// takes the last ones: a direction only stops when its receiver does.
constexpr size_t relay_lines_size = 64 * 1024;    // lines side bytes; holds the longest line
constexpr size_t relay_frames_size = 128 * 1024;  // frames for the frames side
constexpr size_t relay_texts_size = 256 * 1024;   // frames side bytes, received in place
static_assert(relay_lines_size > 65528 && relay_frames_size >= 65532 && relay_texts_size >= frame_buffer_size);
// Once a side has ended, the relay ends when nothing has moved either way for this long.
constexpr long long relay_quiet_limit_ms = 5000;
// Pieces waiting for a sink, at most (texts are pieces of their own, frames join up).
constexpr size_t relay_max_waiting = 64;

// What a direction's source has done.
enum class relay_input {
    open,
    closing,  // its end has come, behind bytes not read yet
    failing,  // its connection failed (a send to it did), behind bytes not read yet
    ended,    // its end has been read: everything it sent is in
    failed,   // it failed: nothing more is read from it
};

// What has been done to a direction's sink.
enum class relay_output {
    open,
    shut,    // the source's end has been passed on, after everything it sent
    failed,  // it failed: what waited for it is dropped
};

struct relay_state;
struct relay_direction;
// Turns what a direction has received into what waits for its sink: take_lines or take_texts.
using relay_transform = void (*)(relay_state*, relay_direction*);

struct relay_direction {
    relay_transform transform;
    net_socket source;
    net_socket sink;
    relay_input input;
    relay_output output;
    uint8_t* in;          // the source's bytes, received in place
    size_t in_size;
    size_t in_start;      // the first byte not yet taken by the transform
    size_t in_end;        // the end of the bytes received
    frame_walk walk;      // frames to texts: the frame being received
    uint8_t* out;         // lines to frames: frames built for the sink
    size_t out_size;
    size_t out_end;
    net_slice waiting[relay_max_waiting];  // what waits for the sink, in order
    size_t waiting_first;
    size_t waiting_count;
};

// What a relay does with a frame that breaks the format.
enum class relay_bad_frame {
    skip,  // passes nothing for it and goes on (lumet: the chat server's frames)
    end,   // ends the relay (the gateway: past such a frame from lumet nothing is sure)
};

struct relay_state {
    relay_direction to_frames;  // lines side to frames side: lines become frames
    relay_direction to_texts;   // frames side to lines side: frames become texts
    const blowfish_tables* tables;
    log_target log;
    bool log_rest_masked;       // the log hides the next piece of a client line cut into frames
    relay_bad_frame bad_frames;
    bool text_checked;          // the first text has been looked at (lumet only)
    bool refuse_tls;            // a lines side that opens with a TLS ClientHello ends the relay (lumet)
    bool lines_checked;         // the lines side's first bytes have been looked at
    bool tls_client;            // they were a ClientHello: none of it went on
    const relay_direction* ended_first;  // the direction whose source ended or failed first
    size_t bad_frame_length;    // the frame length of the frame that ended the relay
    bool touched;               // traffic went through the buffers since their pages were last handed back
    bool moved;                 // bytes moved or a side ended since moved_ms was last set
    long long moved_ms;         // when that last happened
    long long quiet_limit_ms;   // relay_quiet_limit_ms (shorter in tests)
    net_error wait_error;       // why the readiness wait failed, after relay_end::wait_failed
};

// A relay over the two sockets, with its buffers allocated; false if they cannot be had.
// The buffers come in whole pages that only traffic touches.
bool open_relay_state(relay_state* r, net_socket lines_side, net_socket frames_side, const blowfish_tables* tables,
                      log_target log, relay_bad_frame bad_frames = relay_bad_frame::skip);
void free_relay_state(relay_state* r);

// One turn of a direction: what waits goes out, then what its source sent is taken, turned
// into what its sink gets and passed on, and its end passed on once all of it has gone.
void pump(relay_state* r, relay_direction* d);

// A wait saw the peer of s end its stream or fail, maybe behind bytes not read yet: those are
// still read, and the read that finds the end tells which.
void relay_hung_up(relay_state* r, net_socket s);

// What the relay waits for on s now: its bytes when there is room for them, room for what
// waits for it, and while its stream is open the hang-up of its peer (also while stalled).
unsigned relay_wants(const relay_state* r, net_socket s);

// Hands back the buffer pages that traffic touched, when nothing waits in them: an idle
// relay holds none. False when something waits.
bool relay_release_idle(relay_state* r);

// True when nothing is left to do: each direction's source has ended or failed and what it
// sent has been passed on with its end, or can no longer be.
bool relay_finished(const relay_state* r);
// True once a side has ended or failed: from then on the relay ends after a quiet limit.
bool relay_winding_down(const relay_state* r);

// Why relay_traffic returned.
enum class relay_end {
    finished,     // both directions are done
    quiet,        // a side had ended and nothing moved either way for the quiet limit
    bad_frame,    // a frame that breaks the format, with relay_bad_frame::end
    tls_client,   // the lines side opened with a TLS ClientHello, with refuse_tls
    wait_failed,  // the readiness wait failed; the socket error says why
};

// Moves the traffic both ways until one of the ends above.
relay_end relay_traffic(relay_state* r);

// Closes both sockets without a reset that could eat what the peers were sent: a socket
// whose peer may still send is read, and what comes dropped, until it closes or goes quiet.
void close_relay_sockets(relay_state* r);
