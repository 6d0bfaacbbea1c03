// The two directions of a relay, each a record of its own moved by one pump over
// non-blocking calls. Only the event steps below (bytes read, end read, read failed, bytes
// sent, send failed, sink drained, hang-up) change a direction's states and buffer ends; the
// codecs only say what they took and why they stopped.
#include "relay/relay_traffic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "fail/socket_error.h"
#include "irc/irc_judge.h"
#include "link/connection_close.h"
#include "log/traffic_log.h"
#include "platform/system.h"

namespace {

// What waits for each sink is listed in the block too, on a page of its own before the
// buffers: a relay at rest holds none of it.
constexpr size_t waiting_size = 4096;
static_assert(2 * relay_max_waiting * sizeof(net_slice) <= waiting_size);
constexpr size_t block_size = waiting_size + relay_lines_size + relay_frames_size + relay_texts_most;
// A relay that has been quiet this long after traffic hands back the buffer pages it touched.
// Not at once: a chatting client would pay a page fault for every line, and every release
// interrupts the processors that run the other relays.
constexpr int settle_ms = 20;
// Reads per turn, at most: one call. A relay that streams shares its loop with relays that
// chat, and each of their answers waits for a turn of the streamer's (a call is at most a
// millisecond of deciphering); the socket stays ready, so the streamer's next call is the
// loop's next pass.
constexpr int reads_per_turn = 1;

bool source_open(relay_input input) { return input == relay_input::open || input == relay_input::closing; }
bool source_open(const relay_direction* d) { return source_open(d->input); }

// How far a direction's reads fill its buffer when it is not streaming.
size_t reach_at_rest(const relay_direction* d) { return d->in_size < relay_texts_size ? d->in_size : relay_texts_size; }

// The source filled all the room it was given and the sink took everything: the next calls
// may be larger.
void reach_further(relay_direction* d) {
    if (d->waiting_count == 0 && d->in_reach < d->in_size)
        d->in_reach = 2 * d->in_reach < d->in_size ? 2 * d->in_reach : d->in_size;
}

// The direction that reads from s, and the one that sends to s.
relay_direction* direction_from(relay_state* r, net_socket s) {
    return r->to_frames.source == s ? &r->to_frames : &r->to_texts;
}
relay_direction* direction_to(relay_state* r, net_socket s) {
    return r->to_frames.sink == s ? &r->to_frames : &r->to_texts;
}
const relay_direction* direction_from(const relay_state* r, net_socket s) {
    return direction_from(const_cast<relay_state*>(r), s);
}
const relay_direction* direction_to(const relay_state* r, net_socket s) {
    return direction_to(const_cast<relay_state*>(r), s);
}

std::atomic<relay_trace> trace_to{nullptr};

const char* input_name(relay_input i) {
    switch (i) {
        case relay_input::open: return "open";
        case relay_input::closing: return "closing";
        case relay_input::ended: return "ended";
        case relay_input::failed: return "failed";
    }
    return "?";
}
const char* output_name(relay_output o) {
    switch (o) {
        case relay_output::open: return "open";
        case relay_output::shut: return "shut";
        case relay_output::failed: return "failed";
    }
    return "?";
}

// A direction's state changes: told to the trace, and refused when it cannot happen (a
// state only ever moves on: open, then closing, then ended or failed; open, then shut or
// failed). True when it changes.
bool change_state(const relay_state* r, const relay_direction* d, const char* what, const char* from_name,
                  const char* to_name, bool possible) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %s %s -> %s%s", d == &r->to_frames ? "to_frames" : "to_texts", what,
                  from_name, to_name, possible ? "" : " (impossible)");
    if (const relay_trace to = trace_to.load()) to(line);
    if (possible) return true;
    if (relay_checks_states) {
        std::fprintf(stderr, "lumet: relay state change that cannot happen: %s\n", line);
        std::abort();
    }
    return false;
}

// What waits for the sink, in order; a piece that starts where the last one ends joins it.
void add_waiting(relay_direction* d, const uint8_t* data, size_t size) {
    if (d->waiting_count == 0) d->restart_stall_clock = true;  // the sink's time to take it starts now
    if (d->waiting_count > 0) {
        net_slice& last = d->waiting[d->waiting_first + d->waiting_count - 1];
        if (static_cast<const uint8_t*>(last.data) + last.size == data) {
            last.size += size;
            return;
        }
    }
    if (d->waiting_first + d->waiting_count == relay_max_waiting) {
        std::memmove(d->waiting, d->waiting + d->waiting_first, d->waiting_count * sizeof d->waiting[0]);
        d->waiting_first = 0;
    }
    d->waiting[d->waiting_first + d->waiting_count++] = {data, size};
}

// Nothing the direction held goes anywhere any more.
void drop_held(relay_direction* d) {
    d->in_start = d->in_end = 0;
    d->walk = {0, 0};
    d->out_end = 0;
    d->waiting_first = d->waiting_count = 0;
}

// Frames waiting for the sink (one piece: frames join up) move to the front of the frames
// buffer; false when that makes no more room.
bool compact_frames(relay_direction* d) {
    if (d->waiting_count == 0) {
        const bool gained = d->out_end > 0;
        d->out_end = 0;
        return gained;
    }
    net_slice& held = d->waiting[d->waiting_first];
    if (held.data == d->out) return false;
    std::memmove(d->out, held.data, held.size);
    held.data = d->out;
    d->out_end = held.size;
    return true;
}

// Frames each complete line that fits into the frames for the sink; once the source has
// ended, the bytes behind its last newline are its last line.
frame_stop take_lines(relay_state* r, relay_direction* d) {
    frame_stop why = frame_stop::need_more;
    for (;;) {
        // Only pages that traffic reaches are made usable (where the system reserves first).
        const size_t left = d->out_size - d->out_end;
        const size_t room = system_usable_pages(d->out + d->out_end, left);
        if (room == 0 && left > 0) {
            r->out_of_memory = true;
            return frame_stop::no_room;
        }
        uint8_t* frames = d->out + d->out_end;
        const uint8_t* lines = d->in + d->in_start;
        const frame_lines_result got = frame_lines(*r->tables, lines, d->in_end - d->in_start,
                                                   d->input == relay_input::ended, frames, room);
        why = got.why;
        if (r->log != log_target::none) {
            for (size_t at = 0, line = 0; at < got.produced; at += frame_head_size + frame_length_at(frames + at)) {
                const size_t n = frame_plain_length_of(frames + at);
                log_client_line(r->log, lines + line, n, &r->log_mask);
                line += n;
            }
        }
        if (got.produced > 0) add_waiting(d, frames, got.produced);
        if (got.produced > 0 && r->first_line_ms == 0) r->first_line_ms = system_monotonic_ms();
        d->out_end += got.produced;
        d->in_start += got.consumed;
        if (why != frame_stop::no_room || !compact_frames(d)) break;
    }
    if (d->in_start == d->in_end) {
        d->in_start = d->in_end = 0;
    } else if (why == frame_stop::need_more && d->in_start > 0) {
        // Only a partial line is left: it moves to the front and waits for its end.
        std::memmove(d->in, d->in + d->in_start, d->in_end - d->in_start);
        d->in_end -= d->in_start;
        d->in_start = 0;
    }
    return why;
}

// Deciphers the frames received so far and queues their texts for the sink, as many as may
// wait.
frame_stop take_texts(relay_state* r, relay_direction* d) {
    frame_stop why = frame_stop::no_room;
    while (d->waiting_count < relay_max_waiting) {
        frame_text_span texts[relay_max_waiting];
        const frame_texts_result got = frame_texts(*r->tables, d->in, d->in_end, &d->walk, texts,
                                                   relay_max_waiting - d->waiting_count,
                                                   {r->options.end_at_bad_frame});
        why = got.why;
        // Any whole frame, one that breaks the format too: the server has said something.
        if (got.count > 0) r->frame_seen = true;
        for (size_t i = 0; i < got.count; ++i) {
            const uint8_t* text = d->in + texts[i].at;
            log_server_text(r->log, text, texts[i].size, &r->log_mask);
            if (texts[i].size == 0) continue;
            if (!r->texts_judged && r->options.first_text) {
                r->judged_size += texts[i].size;
                r->texts_judged = r->options.first_text(text, texts[i].size) || r->judged_size >= relay_judged_most;
            }
            add_waiting(d, text, texts[i].size);
        }
        if (why == frame_stop::bad_unit) r->bad_frame_length = got.bad_length;
        if (why != frame_stop::no_room) break;
    }
    // The texts point into the bytes received: only once they are gone may those move.
    if (d->waiting_count == 0) d->in_end = frame_walk_make_room(d->in, d->in_end, d->in_reach, &d->walk);
    d->in_start = d->walk.start;
    return why;
}

// Runs the direction's codec. A partial unit that its source's end leaves is dropped: only
// then, never for want of room.
frame_stop take(relay_state* r, relay_direction* d) {
    const frame_stop why = d->take(r, d);
    if (why == frame_stop::need_more && !source_open(d) && d->in_start != d->in_end) {
        d->in_end = d->in_start;
        d->walk.clear = 0;
        if (d->waiting_count == 0) {
            d->in_start = d->in_end = 0;
            d->walk = {0, 0};
        }
    }
    return why;
}

// An IRC client with TLS on opens with a ClientHello, which is no line for the server: it is
// dropped before any of it is framed. A lone first byte that may begin one waits for the next.
// True when nothing is to be framed now.
bool opens_with_tls(relay_state* r, relay_direction* d) {
    if (d->in_end < 2 && d->in[0] == 0x16) return true;
    r->lines_checked = true;
    if (!looks_like_tls_hello(d->in, d->in_end)) return false;
    r->tls_client = true;
    drop_held(d);
    return true;
}

// Event: the sink takes nothing more (a send failed, a wait saw the connection broken). What
// waits for it is dropped; what its peer sent before is still read.
void send_failed(relay_state* r, relay_direction* d) {
    if (d->output != relay_output::open) return;
    relay_set_output(r, d, relay_output::failed);
    drop_held(d);
}

// Event: the source sent bytes, now at the end of its buffer. No movement yet: only a sink
// that takes what they make is.
void bytes_read(relay_state* r, relay_direction* d, size_t n) {
    d->in_end += n;
    if (d == &r->to_frames && r->options.refuse_tls && !r->lines_checked && opens_with_tls(r, d)) return;
    if (take(r, d) == frame_stop::bad_unit) relay_set_input(r, d, relay_input::failed);
}

// Event: a read returned the source's end. Once a send to that peer has failed, its end is
// a failure however the read reports it (after a failed send, a reset reads as an end), and
// a line it left unfinished is not passed on as if it had ended it.
void end_read(relay_state* r, relay_direction* d) {
    const bool broken = direction_to(r, d->source)->output == relay_output::failed;
    relay_set_input(r, d, broken ? relay_input::failed : relay_input::ended);
    if (d->output == relay_output::open) (void)take(r, d);
}

// Event: a read returned the source's failure: its connection takes nothing more either.
// The whole units it sent before still go.
void read_failed(relay_state* r, relay_direction* d) {
    relay_set_input(r, d, relay_input::failed);
    send_failed(r, direction_to(r, d->source));
    if (d->output == relay_output::open) (void)take(r, d);
}

// Event: the sink took n bytes of what waited for it. True when all of it has gone.
bool bytes_sent(relay_state* r, relay_direction* d, size_t n) {
    r->unstamped_movement = true;
    d->restart_stall_clock = true;
    while (d->waiting_count > 0 && n >= d->waiting[d->waiting_first].size) {
        n -= d->waiting[d->waiting_first].size;
        ++d->waiting_first;
        --d->waiting_count;
    }
    if (d->waiting_count > 0) {
        net_slice& part = d->waiting[d->waiting_first];
        part = {static_cast<const uint8_t*>(part.data) + n, part.size - n};
        return false;
    }
    // All of it has gone: what waited for room is taken now.
    d->waiting_first = 0;
    d->out_end = 0;
    (void)take(r, d);
    return true;
}

// Event: once the source has ended and everything it sent has gone, the sink hears of the
// end and can still answer.
void sink_drained(relay_state* r, relay_direction* d) {
    if (d->output != relay_output::open || source_open(d)) return;
    if (d->waiting_count > 0 || d->in_start != d->in_end) return;
    relay_set_output(r, d, net_shutdown_send(d->sink, nullptr) ? relay_output::shut : relay_output::failed);
}

// Sends what waits for the sink while it takes it.
void drain(relay_state* r, relay_direction* d) {
    while (d->output == relay_output::open && d->waiting_count > 0) {
        const long got = net_try_send(d->sink, d->waiting + d->waiting_first, d->waiting_count, nullptr);
        if (got < 0 && got != net_would_block) {
            send_failed(r, d);
            break;
        }
        // A send that left some behind found the sink full: while it takes its time, the
        // source is read in small calls again, so a reader that pauses holds little.
        if (got == net_would_block || !bytes_sent(r, d, size_t(got))) {
            d->in_reach = reach_at_rest(d);
            break;
        }
    }
}

// What the system holds for the peers has shrunk since the last look: they are taking it.
void look_at_unsent(relay_state* r) {
    for (relay_direction* d : {&r->to_frames, &r->to_texts}) {
        const long unsent = d->output == relay_output::failed ? 0 : net_unsent(d->sink);
        if (unsent < d->system_unsent) r->unstamped_movement = true;
        d->system_unsent = unsent;
    }
}

// The time of what happened in the last turn: movement, and a sink whose stall clock starts
// again (it took bytes, or bytes began to wait for it, or nothing waits).
void stamp_turn(relay_state* r, long long now) {
    if (r->unstamped_movement) r->last_movement_ms = now;
    r->unstamped_movement = false;
    for (relay_direction* d : {&r->to_frames, &r->to_texts}) {
        if (d->restart_stall_clock || d->waiting_count == 0) d->stall_since_ms = now;
        d->restart_stall_clock = false;
    }
}

size_t waiting_bytes(const relay_direction* d) {
    size_t n = 0;
    for (size_t i = 0; i < d->waiting_count; ++i) n += d->waiting[d->waiting_first + i].size;
    return n;
}

relay_direction_view view_of(const relay_direction* d) {
    return {d->input, d->output, d->end_seen_clean, waiting_bytes(d), d->stall_since_ms, d->system_unsent};
}

// A side has ended or failed: from then on the quiet limits hold.
bool winding_down(const relay_view& v) {
    for (const relay_direction_view* d : {&v.to_frames, &v.to_texts})
        if (d->input != relay_input::open || d->output != relay_output::open) return true;
    return false;
}

bool direction_done(const relay_direction_view& d) { return !source_open(d.input) && d.output != relay_output::open; }

// The source ended cleanly and what it sent waits for a peer that is still open both ways
// (it has not ended or failed itself): its last words. An end seen but not read yet, behind
// bytes that wait, is one where the wait tells it from a reset.
bool last_words_wait(const relay_direction_view& d, const relay_direction_view& other) {
    const bool clean_end = d.input == relay_input::ended || (d.input == relay_input::closing && d.end_seen_clean);
    return clean_end && d.output == relay_output::open && d.waiting > 0 && other.input == relay_input::open;
}

// The quiet limit that holds now.
long long quiet_limit(const relay_view& v, const relay_limits& limits) {
    const relay_direction_view& up = v.to_frames;
    const relay_direction_view& down = v.to_texts;
    // The client said all it had to say and the server is still there: its answer may take a
    // while. After a reset, or once the server has ended, the short limit holds.
    const bool waiting_for_answer = up.input == relay_input::ended && up.output != relay_output::failed &&
                                    down.input == relay_input::open && down.output == relay_output::open;
    return waiting_for_answer && limits.answer_ms > limits.quiet_ms ? limits.answer_ms : limits.quiet_ms;
}

} // namespace

bool open_relay_state(relay_state* r, net_socket lines_side, net_socket frames_side, const blowfish_tables* tables,
                      log_target log, const relay_options& options) {
    std::memset(r, 0, sizeof *r);
    r->tables = tables;
    r->log = log;
    r->options = options;
    relay_direction& up = r->to_frames;
    relay_direction& down = r->to_texts;
    up.take = take_lines;
    up.source = down.sink = lines_side;
    up.sink = down.source = frames_side;
    uint8_t* block = static_cast<uint8_t*>(system_map_pages(block_size));
    if (!block) return false;
    up.waiting = reinterpret_cast<net_slice*>(block);
    down.waiting = up.waiting + relay_max_waiting;
    up.in = block + waiting_size;
    up.in_size = up.in_reach = relay_lines_size;
    up.out = up.in + relay_lines_size;
    up.out_size = relay_frames_size;
    down.take = take_texts;
    down.in = up.out + relay_frames_size;
    down.in_size = relay_texts_most;
    down.in_reach = relay_texts_size;
    return true;
}

void free_relay_state(relay_state* r) {
    system_unmap_pages(r->to_frames.waiting, block_size);
    r->to_frames.in = r->to_frames.out = r->to_texts.in = nullptr;
    r->to_frames.waiting = r->to_texts.waiting = nullptr;
}

void pump(relay_state* r, relay_direction* d) {
    drain(r, d);
    const size_t turn_most = reads_per_turn * reach_at_rest(d);
    size_t turn_bytes = 0;
    for (int turn = 0; turn < reads_per_turn && turn_bytes < turn_most && source_open(d) && !r->out_of_memory; ++turn) {
        // With its sink gone, what the source still sends is read and dropped: a close with
        // bytes unread would reset the connection, and the peer lose what it was sent.
        const bool dropping = d->output == relay_output::failed;
        if (dropping) drop_held(d);
        const size_t left = d->in_reach > d->in_end ? d->in_reach - d->in_end : 0;
        if (left == 0) break;
        // Only pages that traffic reaches are made usable (where the system reserves first):
        // the list of what waits is written only after a read.
        const size_t room = system_usable_pages(d->in + d->in_end, left);
        if (room == 0 || system_usable_pages(r->to_frames.waiting, waiting_size) < waiting_size) {
            r->out_of_memory = true;
            break;
        }
        const long got = net_try_recv(d->source, d->in + d->in_end, room, nullptr);
        if (got == net_would_block) break;
        if (got == 0) {
            end_read(r, d);
            break;
        }
        if (got < 0) {
            read_failed(r, d);
            break;
        }
        // Bytes that go nowhere are no movement: a peer that talks on to a side that has gone
        // does not keep the relay from its quiet limit.
        r->pages_in_use = true;
        turn_bytes += size_t(got);
        if (dropping) continue;
        bytes_read(r, d, size_t(got));
        if (r->tls_client) break;
        drain(r, d);
        if (size_t(got) < room) break;
        reach_further(d);
    }
    drain(r, d);
    sink_drained(r, d);
}

bool relay_take_early(relay_state* r, const uint8_t* bytes, size_t size) {
    relay_direction* d = &r->to_texts;
    if (d->in_end > d->in_reach || size > d->in_reach - d->in_end) return false;
    if (system_usable_pages(d->in + d->in_end, size) < size ||
        system_usable_pages(r->to_frames.waiting, waiting_size) < waiting_size) {
        r->out_of_memory = true;
        return false;
    }
    std::memcpy(d->in + d->in_end, bytes, size);
    r->pages_in_use = true;
    bytes_read(r, d, size);
    return true;
}

void relay_hung_up(relay_state* r, net_socket s, bool broken) {
    relay_direction* d = direction_from(r, s);
    if (d->input == relay_input::open) {
        d->end_seen_clean = !broken && net_hang_up_tells_reset;
        relay_set_input(r, d, relay_input::closing);
    }
    if (broken) send_failed(r, direction_to(r, s));
}

unsigned relay_wants(const relay_state* r, net_socket s) {
    const relay_direction* in = direction_from(r, s);
    const relay_direction* out = direction_to(r, s);
    unsigned want = 0;
    if (source_open(in) && (in->output == relay_output::failed || in->in_end < in->in_reach)) want |= net_readable;
    if (out->output == relay_output::open && out->waiting_count > 0) want |= net_writable;
    if (in->input == relay_input::open) want |= net_hung_up;
    return want;
}

bool relay_release_idle(relay_state* r) {
    for (relay_direction* d : {&r->to_frames, &r->to_texts})
        if (d->in_start != d->in_end || d->waiting_count != 0) return false;
    for (relay_direction* d : {&r->to_frames, &r->to_texts}) {
        drop_held(d);
        d->in_reach = reach_at_rest(d);
    }
    system_release_pages(r->to_frames.waiting, block_size);
    r->pages_in_use = false;
    return true;
}

void relay_set_input(relay_state* r, relay_direction* d, relay_input to) {
    const relay_input from = d->input;
    const bool possible = (from == relay_input::open && to != relay_input::open) ||
                          (from == relay_input::closing && (to == relay_input::ended || to == relay_input::failed));
    if (!change_state(r, d, "input", input_name(from), input_name(to), possible)) return;
    if (!r->ended_first) r->ended_first = d;
    d->input = to;
    r->unstamped_movement = true;
}

void relay_set_output(relay_state* r, relay_direction* d, relay_output to) {
    const relay_output from = d->output;
    const bool possible = from == relay_output::open && to != relay_output::open;
    if (!change_state(r, d, "output", output_name(from), output_name(to), possible)) return;
    d->output = to;
    r->unstamped_movement = true;
}

void relay_trace_states(relay_trace to) { trace_to.store(to); }

relay_view relay_view_of(const relay_state* r) {
    return {view_of(&r->to_frames), view_of(&r->to_texts), r->last_movement_ms};
}

relay_verdict relay_when_ends(const relay_view& v, const relay_limits& limits, long long now) {
    const relay_direction_view* both[] = {&v.to_frames, &v.to_texts};
    const bool ending = winding_down(v);
    const bool held = last_words_wait(v.to_frames, v.to_texts) || last_words_wait(v.to_texts, v.to_frames);
    bool unsent = false;
    for (const relay_direction_view* d : both) unsent |= d->system_unsent > 0;
    if (direction_done(v.to_frames) && direction_done(v.to_texts)) return {true, relay_end::finished, -1, ending};
    long long deadline = -1;
    const auto sooner = [&deadline](long long at) { deadline = deadline < 0 || at < deadline ? at : deadline; };
    for (const relay_direction_view* d : both) {
        if (d->output != relay_output::open || d->waiting == 0) continue;
        const long long stall_at = d->stall_since_ms + limits.stall_ms;
        if (now >= stall_at) return {true, relay_end::stalled, -1, ending};
        sooner(stall_at);
    }
    if (ending && !held) {
        const long long quiet_at = v.last_movement_ms + quiet_limit(v, limits);
        if (now >= quiet_at) return {true, relay_end::quiet, -1, ending};
        sooner(quiet_at);
        // A peer taking what the system holds for it moves the relay: looked at a few times
        // per quiet limit.
        if (unsent) sooner(now + (limits.quiet_ms / 5 > 0 ? limits.quiet_ms / 5 : 1));
    }
    return {false, relay_end::finished, deadline, ending};
}

void relay_start_clocks(relay_state* r) {
    r->last_movement_ms = system_monotonic_ms();
    r->to_frames.stall_since_ms = r->to_texts.stall_since_ms = r->last_movement_ms;
}

relay_turn relay_next_turn(relay_state* r) {
    // What the codecs or the memory decide ends the relay at once.
    if (r->bad_frame_length != 0) return {true, relay_end::bad_frame, 0, false};
    if (r->out_of_memory) return {true, relay_end::out_of_memory, 0, false};
    if (r->tls_client) return {true, relay_end::tls_client, 0, false};
    const long long now = system_monotonic_ms();
    if (winding_down(relay_view_of(r))) look_at_unsent(r);
    stamp_turn(r, now);
    const relay_verdict verdict = relay_when_ends(relay_view_of(r), r->options.limits, now);
    if (verdict.ends) return {true, verdict.end, 0, false};
    long long deadline = verdict.deadline;
    const auto sooner = [&deadline](long long at) { deadline = deadline < 0 || at < deadline ? at : deadline; };
    if (r->options.silent && !r->frame_seen && !r->silence_told && r->first_line_ms > 0) {
        const long long silent_at = r->first_line_ms + r->options.silent_ms;
        if (now >= silent_at) {
            r->silence_told = true;
            r->options.silent(r->options.silent_context, r->to_frames.source);
        } else {
            sooner(silent_at);
        }
    }
    int timeout = deadline < 0 ? -1 : deadline <= now ? 0 : int(deadline - now);
    const bool settling = !verdict.winding_down && r->pages_in_use && (timeout < 0 || timeout > settle_ms);
    if (settling) timeout = settle_ms;
    return {false, relay_end::finished, timeout, settling};
}

void relay_take_ready(relay_state* r, unsigned frames_want, unsigned frames_got, unsigned lines_want,
                      unsigned lines_got) {
    const net_socket frames_side = r->to_texts.source;
    const net_socket lines_side = r->to_frames.source;
    // A hang-up wakes whatever was asked: the read or send that follows finds out what it is.
    if (frames_got & net_hung_up) frames_got |= frames_want;
    if (lines_got & net_hung_up) lines_got |= lines_want;
    // The frames side goes first, then the lines side in the same pass: neither starves the other.
    if (frames_got & net_readable) pump(r, &r->to_texts);
    if (lines_got & net_readable) pump(r, &r->to_frames);
    if (frames_got & net_writable) pump(r, &r->to_frames);
    if (lines_got & net_writable) pump(r, &r->to_texts);
    if (frames_got & net_hung_up) relay_hung_up(r, frames_side, (frames_got & net_broken) != 0);
    if (lines_got & net_hung_up) relay_hung_up(r, lines_side, (lines_got & net_broken) != 0);
}

void relay_settle(relay_state* r) {
    if (!relay_release_idle(r)) r->pages_in_use = false;  // held bytes keep their pages
}

relay_end relay_traffic(relay_state* r) {
    const net_socket frames_side = r->to_texts.source;
    const net_socket lines_side = r->to_frames.source;
    relay_start_clocks(r);
    for (;;) {
        const relay_turn turn = relay_next_turn(r);
        if (turn.ends) return turn.end;
        const unsigned frames_want = relay_wants(r, frames_side);
        const unsigned lines_want = relay_wants(r, lines_side);
        unsigned frames_got = 0;
        unsigned lines_got = 0;
        const int ready = net_wait_pair(frames_side, frames_want, lines_side, lines_want, turn.timeout_ms,
                                        &frames_got, &lines_got, &r->wait_error);
        if (ready < 0) return relay_end::wait_failed;
        if (ready > 0) relay_take_ready(r, frames_want, frames_got, lines_want, lines_got);
        else if (turn.settling) relay_settle(r);
    }
}

void relay_send_at_once(net_socket s) {
    // One line for the process: a system that refuses it refuses it on every socket.
    static std::atomic<bool> said{false};
    net_error error = {};
    if (net_set_no_delay(s, &error) || said.exchange(true)) return;
    console_printf("- sending without delay (TCP_NODELAY) refused: %s; relaying goes on, but an answer in several "
                   "pieces may come about 40 ms late (a program that filters this computer's connections may "
                   "refuse it)\n",
                   socket_error_reason(error));
}

void close_relay_sockets(relay_state* r) {
    for (const net_socket s : {r->to_texts.source, r->to_frames.source}) {
        if (s == net_invalid_socket) continue;
        close_connection(s, {.shut_sending = direction_to(r, s)->output == relay_output::open,
                             .drop_unread = source_open(direction_from(r, s))});
    }
}
