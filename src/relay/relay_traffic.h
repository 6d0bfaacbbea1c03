#pragma once
// The traffic of one relay, apart from its thread: a harness can drive it over sockets it
// holds itself, with no server to connect to and no thread to start.
//
// A relay joins a lines side (an IRC client's connection) and a frames side (a chat server's).
// Each direction is a record of its own and moves on its own: the lines side's bytes become
// one frame per line, the frames side's frames are deciphered in place and their texts passed
// on (the codecs of frame/frame_stream). A direction whose receiver stops reading stops
// reading its sender once its buffer is full; the other direction goes on. Each side's end is
// passed on to the other once what it sent before has gone. A side whose connection fails is
// sent nothing more, but what it sent before the failure is still read and passed on: only
// the read that returns its end or its error ends its input.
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
// While the frames side streams (each read fills the room it was given and the lines side
// takes every text), its reads and sends grow, doubling up to this: a call costs the system
// about the same whatever its size. Not to 1 MiB: a pass goes through the processor's cache
// three times (received, deciphered, sent), and at 1 MiB it no longer fits a 1 MiB cache
// beside the system's own copies (1 MiB calls measured slower than 768 KiB ones, about as
// fast as 512 KiB ones). A lines
// side that leaves texts waiting brings the calls back to relay_texts_size, so a paused
// reader holds at most one large call's bytes.
constexpr size_t relay_texts_most = 768 * 1024;
static_assert(relay_texts_most >= relay_texts_size);
// Pieces waiting for a sink, at most (texts are pieces of their own, frames join up).
constexpr size_t relay_max_waiting = 64;

// How long a relay waits for what may still come.
struct relay_limits {
    // Once a side has ended or failed, nothing moving either way for this long ends the relay
    // (not while the last words of a side that ended wait for a peer still open: relay_when_ends).
    // Bytes that a peer takes from what the system still holds for it count as movement.
    long long quiet_ms;
    // The same, while the lines side has ended cleanly and the frames side is still open: a
    // chat server's answer to registration can take this long.
    long long answer_ms;
    // A sink that takes nothing for this long while bytes wait for it ends the relay.
    long long stall_ms;
};
constexpr relay_limits relay_default_limits = {5000, 30000, 300000};

// Looks at the texts of the frames side until it returns true (lumet: do the tables decipher
// the server's? A first line may come in several frames). Given up after relay_judged_most
// bytes that tell nothing.
using relay_text_check = bool (*)(const uint8_t* text, size_t size);
constexpr size_t relay_judged_most = 16 * 1024;

// Told once when the frames side has sent no whole frame silent_ms after the lines side's
// first line went out to it, with the lines side's socket (nothing waits for it then, so a
// line sent there cuts no text). context is the options' own.
using relay_silence_note = void (*)(const void* context, net_socket lines_side);

// How long a frames side may keep silent after the first line, in lumet: a chat server
// answers a client's first line (its registration) within a few seconds.
constexpr long long relay_silent_ms = 10000;

struct relay_options {
    relay_limits limits;
    bool end_at_bad_frame;        // a frame that breaks the format ends the relay; else it passes nothing
    relay_text_check first_text;  // null: none
    bool refuse_tls;              // a lines side that opens with a TLS ClientHello ends the relay (lumet)
    relay_silence_note silent;    // null: none
    const void* silent_context;
    long long silent_ms;
};

// What a direction's source has done.
enum class relay_input {
    open,
    closing,  // a wait saw its end or failure, behind bytes not read yet
    ended,    // its end has been read: everything it sent is in
    failed,   // a read returned its failure (or its stream broke the format): nothing more comes
};

// What has been done to a direction's sink.
enum class relay_output {
    open,
    shut,    // the source's end has been passed on, after everything it sent
    failed,  // it takes nothing more: what waited for it is dropped
};

struct relay_state;
struct relay_direction;
// Runs a direction's codec over what it has received: take_lines or take_texts.
using relay_take = frame_stop (*)(relay_state*, relay_direction*);

struct relay_direction {
    relay_take take;
    net_socket source;
    net_socket sink;
    relay_input input;
    relay_output output;
    uint8_t* in;          // the source's bytes, received in place
    size_t in_size;
    size_t in_reach;      // how far reads may fill it now: up to in_size while the direction streams
    size_t in_start;      // the first byte not yet taken by the codec
    size_t in_end;        // the end of the bytes received
    frame_walk walk;      // frames to texts: the frame being received
    uint8_t* out;         // lines to frames: frames built for the sink
    size_t out_size;
    size_t out_end;
    net_slice* waiting;   // what waits for the sink, in order: relay_max_waiting of them, in the buffers' pages
    size_t waiting_first;
    size_t waiting_count;
    bool end_seen_clean;       // closing: the hang-up seen was the source's end, not a reset, as the wait tells
    bool restart_stall_clock;  // the sink took bytes, or bytes began to wait, since stall_since_ms was set
    long long stall_since_ms;  // when the sink last took bytes, or had nothing waiting
    long system_unsent;        // what the system held for the sink at the last look
};

struct relay_state {
    relay_direction to_frames;  // lines side to frames side: lines become frames
    relay_direction to_texts;   // frames side to lines side: frames become texts
    const blowfish_tables* tables;
    log_target log;
    relay_options options;
    irc_mask_state log_mask;    // what the log's masking knows of this connection
    bool texts_judged;          // the texts have been looked at enough
    size_t judged_size;         // how much text has been looked at so far
    bool frame_seen;            // a whole frame has come from the frames side
    bool silence_told;          // the silent note has been given
    long long first_line_ms;    // when the lines side's first line was framed; 0: none yet
    bool lines_checked;         // the lines side's first bytes have been looked at
    bool tls_client;            // they were a ClientHello: none of it went on
    const relay_direction* ended_first;  // the direction whose source ended or failed first
    size_t bad_frame_length;    // the frame length of the frame that ended the relay
    bool out_of_memory;         // buffer pages could not be had
    bool pages_in_use;          // traffic went through the buffers since their pages were last handed back
    bool unstamped_movement;    // something moved since last_movement_ms was set (see relay_when_ends)
    long long last_movement_ms; // when something last moved
    net_error wait_error;       // why the readiness wait failed, after relay_end::wait_failed
};

// The default limits, frames that break the format pass nothing, no checks.
constexpr relay_options relay_default_options = {relay_default_limits, false, nullptr, false, nullptr, nullptr, 0};

// A relay over the two sockets, with its buffers allocated; false if they cannot be had.
// The buffers come in whole pages that only traffic touches.
bool open_relay_state(relay_state* r, net_socket lines_side, net_socket frames_side, const blowfish_tables* tables,
                      log_target log, const relay_options& options = relay_default_options);
void free_relay_state(relay_state* r);

// One turn of a direction: what waits goes out, then what its source sent is taken, turned
// into what its sink gets and passed on, and its end passed on once all of it has gone.
void pump(relay_state* r, relay_direction* d);

// A wait saw the peer of s end its stream or fail (broken: the connection takes nothing
// more), maybe behind bytes not read yet: those are still read, and the read that finds the
// end tells which it was.
void relay_hung_up(relay_state* r, net_socket s, bool broken);

// Bytes the frames side sent before the relay began (behind the answer of a step that talked
// to it first, a proxy's handshake, say), taken as if read from it: before the relay's first
// turn, which passes on their texts. False when they do not fit its buffer, or its pages
// cannot be had (the relay then ends out of memory).
bool relay_take_early(relay_state* r, const uint8_t* bytes, size_t size);

// What the relay waits for on s now: its bytes when there is room for them, room for what
// waits for it, and until one is seen the hang-up of its peer (also while stalled).
unsigned relay_wants(const relay_state* r, net_socket s);

// Hands back the buffer pages that traffic touched, when nothing waits in them: an idle
// relay holds none. False when something waits.
bool relay_release_idle(relay_state* r);

// Why relay_traffic returned.
enum class relay_end {
    finished,       // both directions are done
    quiet,          // a side had ended and nothing moved either way for the quiet limit
    stalled,        // a sink took nothing for the stall limit while bytes waited for it
    bad_frame,      // a frame that breaks the format, with end_at_bad_frame
    tls_client,     // the lines side opened with a TLS ClientHello, with refuse_tls
    out_of_memory,  // buffer pages could not be had
    wait_failed,    // the readiness wait failed; the socket error says why
};

// When a relay ends, from what its directions are doing and now, without its sockets: a loop
// over one relay or many asks it after every turn.
//
// Movement is a sink taking bytes, the system's send queue for a peer shrinking, or a
// direction's state changing. Bytes read are not: once a side has ended, bytes the other
// sends that go nowhere (their sink has gone) or that make no whole unit yet (a line without
// its end, a frame that claims more than comes) do not hold the relay from its quiet limit.
//
// - finished: each direction's source has ended or failed and its sink has been shut or has
//   failed.
// - stalled: a sink still open has taken nothing for the stall limit while bytes wait for it
//   in the relay's buffers.
// - quiet: a side has ended or failed, and nothing moved for the quiet limit that holds.
//   Not while a source's last words wait for a peer still open both ways: the source ended
//   cleanly, so what it sent is all there is, and the peer that has not read it yet may only
//   be looking away; then the stall limit alone ends the relay (an end seen behind bytes not
//   read yet counts where the wait tells it from a reset). What a failed source sent,
//   and what waits for a peer that has ended or failed its own side, do not hold it (a peer
//   that has said its last words and reads nothing is on its way out). Nor does what the
//   system still holds unsent: the system still sends it after the relay has closed the
//   socket; while it shrinks, the relay moves.
struct relay_direction_view {
    relay_input input;
    relay_output output;
    bool end_seen_clean;       // closing: the hang-up seen is known to be an end, not a reset
    size_t waiting;            // bytes waiting for the sink in the relay's buffers
    long long stall_since_ms;  // when the sink last took bytes, or had nothing waiting
    long system_unsent;        // what the system held for the sink at the last look
};
struct relay_view {
    relay_direction_view to_frames;
    relay_direction_view to_texts;
    long long last_movement_ms;
};
struct relay_verdict {
    bool ends;
    relay_end end;       // why, when it ends
    long long deadline;  // else when to ask again at the latest (monotonic ms); -1: once something happens
    bool winding_down;   // a side has ended or failed: what the system holds for the peers is to be looked at
};
relay_verdict relay_when_ends(const relay_view& v, const relay_limits& limits, long long now);
// What relay_when_ends reads of a relay.
relay_view relay_view_of(const relay_state* r);

// The one step through which a direction's input or output changes. In test and sanitizer
// builds an impossible change (an input that opens again once it has ended) stops the
// program with a line on stderr; in a release build it is ignored and the state stays.
void relay_set_input(relay_state* r, relay_direction* d, relay_input to);
void relay_set_output(relay_state* r, relay_direction* d, relay_output to);
#ifdef LUMET_CHECKED_STATES
constexpr bool relay_checks_states = true;
#else
constexpr bool relay_checks_states = false;
#endif
// Each change of a direction's states as a line ("to_texts input open -> ended") to the
// function given; null: none. For tests; process-wide.
using relay_trace = void (*)(const char* line);
void relay_trace_states(relay_trace to);

// Moves the traffic both ways until one of the ends above.
relay_end relay_traffic(relay_state* r);

// relay_traffic in steps, for a loop that waits on many relays' sockets at once: the clocks
// start, then each turn says the end or how long the relay may wait, and the wait's findings
// (or its time passing) are handed back.
struct relay_turn {
    bool ends;
    relay_end end;   // why, when it ends
    int timeout_ms;  // else how long it may wait for its sockets; -1: until one is ready
    bool settling;   // the time is the settle time: when it passes with nothing seen, relay_settle
};
void relay_start_clocks(relay_state* r);
relay_turn relay_next_turn(relay_state* r);
// What a wait found on each side (0: nothing), asked for what relay_wants said before it.
void relay_take_ready(relay_state* r, unsigned frames_want, unsigned frames_got, unsigned lines_want,
                      unsigned lines_got);
// The settle time passed with nothing seen: the pages traffic touched go back.
void relay_settle(relay_state* r);

// Asks the system to send what the relay writes to s at once. By default it holds a small
// piece back while the peer has not acknowledged the one before, and a peer in a conversation
// delays that acknowledgement by about 40 ms: a server's answer in two writes, or a client's
// two lines, would wait that long in the relay. The relay still joins what is ready into one
// send, so a burst leaves in few large writes. A socket that refuses is relayed all the same;
// the first refusal in the process is said on the console, once.
void relay_send_at_once(net_socket s);

// Closes both sockets without a reset that could eat what the peers were sent: a socket
// whose peer may still send is read, and what comes dropped (a few reads at most, without
// waiting), then closed.
void close_relay_sockets(relay_state* r);
