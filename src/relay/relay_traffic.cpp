// The two directions of a relay, each a record of its own moved by one pump over
// non-blocking calls. Only the event steps below (bytes read, end read, read failed, bytes
// sent, send failed, sink drained, hang-up) change a direction's states and buffer ends; the
// codecs only say what they took and why they stopped.
#include "relay/relay_traffic.h"

#include <atomic>
#include <cstring>

#include "console/console.h"
#include "fail/socket_error.h"
#include "irc/irc_judge.h"
#include "link/connection_close.h"
#include "log/traffic_log.h"
#include "platform/system.h"

namespace {

constexpr size_t block_size = relay_lines_size + relay_frames_size + relay_texts_size;
// A relay that has been quiet this long after traffic hands back the buffer pages it touched.
// Not at once: a chatting client would pay a page fault for every line, and every release
// interrupts the processors that run the other relays.
constexpr int settle_ms = 20;
// Reads per turn, at most: a side that streams without pause must not keep the other side
// waiting.
constexpr int reads_per_turn = 16;

bool source_open(const relay_direction* d) {
    return d->input == relay_input::open || d->input == relay_input::closing;
}

// The direction whose source, or whose sink, is s.
relay_direction* from(relay_state* r, net_socket s) { return r->to_frames.source == s ? &r->to_frames : &r->to_texts; }
relay_direction* toward(relay_state* r, net_socket s) { return r->to_frames.sink == s ? &r->to_frames : &r->to_texts; }
const relay_direction* from(const relay_state* r, net_socket s) { return from(const_cast<relay_state*>(r), s); }
const relay_direction* toward(const relay_state* r, net_socket s) { return toward(const_cast<relay_state*>(r), s); }

// The input of a direction's source changes: bytes stopped coming or will stop.
void set_input(relay_state* r, relay_direction* d, relay_input to) {
    if (!r->ended_first) r->ended_first = d;
    d->input = to;
    r->moved = true;
}

// What waits for the sink, in order; a piece that starts where the last one ends joins it.
void add_waiting(relay_direction* d, const uint8_t* data, size_t size) {
    if (d->waiting_count == 0) d->took = true;  // the sink's time to take it starts now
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
    if (d->waiting_count == 0) d->in_end = frame_walk_make_room(d->in, d->in_end, d->in_size, &d->walk);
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
    d->output = relay_output::failed;
    drop_held(d);
    r->moved = true;
}

// Event: the source sent bytes, now at the end of its buffer.
void bytes_read(relay_state* r, relay_direction* d, size_t n) {
    r->moved = true;
    d->in_end += n;
    if (d == &r->to_frames && r->options.refuse_tls && !r->lines_checked && opens_with_tls(r, d)) return;
    if (take(r, d) == frame_stop::bad_unit) set_input(r, d, relay_input::failed);
}

// Event: a read returned the source's end. Once a send to that peer has failed, its end is
// a failure however the read reports it (after a failed send, a reset reads as an end), and
// a line it left unfinished is not passed on as if it had ended it.
void end_read(relay_state* r, relay_direction* d) {
    const bool broken = toward(r, d->source)->output == relay_output::failed;
    set_input(r, d, broken ? relay_input::failed : relay_input::ended);
    if (d->output == relay_output::open) (void)take(r, d);
}

// Event: a read returned the source's failure: its connection takes nothing more either.
// The whole units it sent before still go.
void read_failed(relay_state* r, relay_direction* d) {
    set_input(r, d, relay_input::failed);
    send_failed(r, toward(r, d->source));
    if (d->output == relay_output::open) (void)take(r, d);
}

// Event: the sink took n bytes of what waited for it. True when all of it has gone.
bool bytes_sent(relay_state* r, relay_direction* d, size_t n) {
    r->moved = true;
    d->took = true;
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
    d->output = net_shutdown_send(d->sink, nullptr) ? relay_output::shut : relay_output::failed;
    r->moved = true;
}

// Sends what waits for the sink while it takes it.
void drain(relay_state* r, relay_direction* d) {
    while (d->output == relay_output::open && d->waiting_count > 0) {
        const long got = net_try_send(d->sink, d->waiting + d->waiting_first, d->waiting_count, nullptr);
        if (got == net_would_block) break;
        if (got < 0) {
            send_failed(r, d);
            break;
        }
        // A send that left some behind found the sink full.
        if (!bytes_sent(r, d, size_t(got))) break;
    }
}

long long look_step(const relay_state* r) {
    const long long step = r->options.limits.quiet_ms / 5;
    return step > 0 ? step : 1;
}

// What the system holds for the peers has shrunk since the last look: they are taking it.
void look_at_unsent(relay_state* r, long long now) {
    bool any = false;
    for (relay_direction* d : {&r->to_frames, &r->to_texts}) {
        const long unsent = d->output == relay_output::failed ? 0 : net_unsent(d->sink);
        if (unsent < d->unsent) r->moved = true;
        d->unsent = unsent;
        any |= unsent > 0;
    }
    // Looked at again a few times per quiet limit while anything is held; else once it moves.
    r->look_ms = any ? now + look_step(r) : -1;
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
    up.in = block;
    up.in_size = relay_lines_size;
    up.out = block + relay_lines_size;
    up.out_size = relay_frames_size;
    down.take = take_texts;
    down.in = up.out + relay_frames_size;
    down.in_size = relay_texts_size;
    return true;
}

void free_relay_state(relay_state* r) {
    system_unmap_pages(r->to_frames.in, block_size);
    r->to_frames.in = r->to_frames.out = r->to_texts.in = nullptr;
}

void pump(relay_state* r, relay_direction* d) {
    drain(r, d);
    for (int turn = 0; turn < reads_per_turn && source_open(d) && !r->out_of_memory; ++turn) {
        // With its sink gone, what the source still sends is read and dropped: a close with
        // bytes unread would reset the connection, and the peer lose what it was sent.
        const bool dropping = d->output == relay_output::failed;
        if (dropping) drop_held(d);
        const size_t left = d->in_size - d->in_end;
        if (left == 0) break;
        // Only pages that traffic reaches are made usable (where the system reserves first).
        const size_t room = system_usable_pages(d->in + d->in_end, left);
        if (room == 0) {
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
        // Bytes that go nowhere are no traffic: a peer that talks on to a side that has gone
        // does not keep the relay from its quiet limit.
        r->touched = true;
        if (dropping) continue;
        bytes_read(r, d, size_t(got));
        if (r->tls_client) break;
        drain(r, d);
        if (size_t(got) < room) break;
    }
    drain(r, d);
    sink_drained(r, d);
}

void relay_hung_up(relay_state* r, net_socket s, bool broken) {
    relay_direction* d = from(r, s);
    if (d->input == relay_input::open) set_input(r, d, relay_input::closing);
    if (broken) send_failed(r, toward(r, s));
}

unsigned relay_wants(const relay_state* r, net_socket s) {
    const relay_direction* in = from(r, s);
    const relay_direction* out = toward(r, s);
    unsigned want = 0;
    if (source_open(in) && (in->output == relay_output::failed || in->in_end < in->in_size)) want |= net_readable;
    if (out->output == relay_output::open && out->waiting_count > 0) want |= net_writable;
    if (in->input == relay_input::open) want |= net_hung_up;
    return want;
}

bool relay_release_idle(relay_state* r) {
    for (relay_direction* d : {&r->to_frames, &r->to_texts})
        if (d->in_start != d->in_end || d->waiting_count != 0) return false;
    drop_held(&r->to_frames);
    drop_held(&r->to_texts);
    system_release_pages(r->to_frames.in, block_size);
    r->touched = false;
    return true;
}

bool relay_finished(const relay_state* r) {
    for (const relay_direction* d : {&r->to_frames, &r->to_texts})
        if (source_open(d) || d->output == relay_output::open) return false;
    return true;
}

bool relay_winding_down(const relay_state* r) {
    for (const relay_direction* d : {&r->to_frames, &r->to_texts})
        if (d->input != relay_input::open || d->output != relay_output::open) return true;
    return false;
}

long long relay_quiet_limit(const relay_state* r) {
    const relay_limits& limits = r->options.limits;
    const relay_direction& up = r->to_frames;
    const relay_direction& down = r->to_texts;
    // The client said all it had to say and the server is still there: its answer may take a
    // while. After a reset, or once the server has ended, the short limit holds.
    const bool waiting_for_answer = up.input == relay_input::ended && up.output != relay_output::failed &&
                                    down.input == relay_input::open && down.output == relay_output::open;
    return waiting_for_answer && limits.answer_ms > limits.quiet_ms ? limits.answer_ms : limits.quiet_ms;
}

relay_end relay_traffic(relay_state* r) {
    const net_socket frames_side = r->to_texts.source;
    const net_socket lines_side = r->to_frames.source;
    r->moved_ms = system_monotonic_ms();
    r->to_frames.waiting_since = r->to_texts.waiting_since = r->moved_ms;
    r->look_ms = 0;
    for (;;) {
        if (r->bad_frame_length != 0) return relay_end::bad_frame;
        if (r->out_of_memory) return relay_end::out_of_memory;
        if (r->tls_client) return relay_end::tls_client;
        if (relay_finished(r)) return relay_end::finished;
        long long now = system_monotonic_ms();
        long long deadline = -1;
        const auto sooner = [&deadline](long long at) { deadline = deadline < 0 || at < deadline ? at : deadline; };
        if (relay_winding_down(r)) {
            if (r->look_ms >= 0 && now >= r->look_ms) {
                look_at_unsent(r, now);
                if (r->moved) r->moved_ms = now, r->moved = false;
            }
            const long long quiet_at = r->moved_ms + relay_quiet_limit(r);
            if (now >= quiet_at) return relay_end::quiet;
            sooner(quiet_at);
            if (r->look_ms >= 0) sooner(r->look_ms);
        }
        if (r->options.silent && !r->frame_seen && !r->silence_told && r->first_line_ms > 0) {
            const long long silent_at = r->first_line_ms + r->options.silent_ms;
            if (now >= silent_at) {
                r->silence_told = true;
                r->options.silent(r->options.silent_context, lines_side);
            } else {
                sooner(silent_at);
            }
        }
        for (const relay_direction* d : {&r->to_frames, &r->to_texts}) {
            if (d->output != relay_output::open || d->waiting_count == 0) continue;
            const long long stall_at = d->waiting_since + r->options.limits.stall_ms;
            if (now >= stall_at) return relay_end::stalled;
            sooner(stall_at);
        }
        int timeout = deadline < 0 ? -1 : int(deadline - now);
        const bool settling = !relay_winding_down(r) && r->touched && (timeout < 0 || timeout > settle_ms);
        if (settling) timeout = settle_ms;
        const unsigned frames_want = relay_wants(r, frames_side);
        const unsigned lines_want = relay_wants(r, lines_side);
        unsigned frames_got = 0;
        unsigned lines_got = 0;
        const int ready = net_wait_pair(frames_side, frames_want, lines_side, lines_want, timeout, &frames_got,
                                        &lines_got, &r->wait_error);
        if (ready < 0) return relay_end::wait_failed;
        if (ready == 0) {
            if (settling && !relay_release_idle(r)) r->touched = false;  // held bytes keep their pages
            continue;
        }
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
        if (r->moved) {
            r->moved = false;
            now = system_monotonic_ms();
            r->moved_ms = now;
            for (relay_direction* d : {&r->to_frames, &r->to_texts}) {
                if (d->took || d->waiting_count == 0) d->waiting_since = now;
                d->took = false;
            }
            // What the system holds may have grown: it is looked at again.
            if (r->look_ms < 0) r->look_ms = now + look_step(r);
        }
    }
}

void relay_start_clocks(relay_state* r) {
    r->moved_ms = system_monotonic_ms();
    r->to_frames.waiting_since = r->to_texts.waiting_since = r->moved_ms;
    r->look_ms = 0;
}

relay_turn relay_next_turn(relay_state* r) {
    if (r->bad_frame_length != 0) return {true, relay_end::bad_frame, 0, false};
    if (r->out_of_memory) return {true, relay_end::out_of_memory, 0, false};
    if (r->tls_client) return {true, relay_end::tls_client, 0, false};
    if (relay_finished(r)) return {true, relay_end::finished, 0, false};
    const long long now = system_monotonic_ms();
    long long deadline = -1;
    const auto sooner = [&deadline](long long at) { deadline = deadline < 0 || at < deadline ? at : deadline; };
    if (relay_winding_down(r)) {
        if (r->look_ms >= 0 && now >= r->look_ms) {
            look_at_unsent(r, now);
            if (r->moved) r->moved_ms = now, r->moved = false;
        }
        const long long quiet_at = r->moved_ms + relay_quiet_limit(r);
        if (now >= quiet_at) return {true, relay_end::quiet, 0, false};
        sooner(quiet_at);
        if (r->look_ms >= 0) sooner(r->look_ms);
    }
    if (r->options.silent && !r->frame_seen && !r->silence_told && r->first_line_ms > 0) {
        const long long silent_at = r->first_line_ms + r->options.silent_ms;
        if (now >= silent_at) {
            r->silence_told = true;
            r->options.silent(r->options.silent_context, r->to_frames.source);
        } else {
            sooner(silent_at);
        }
    }
    for (const relay_direction* d : {&r->to_frames, &r->to_texts}) {
        if (d->output != relay_output::open || d->waiting_count == 0) continue;
        const long long stall_at = d->waiting_since + r->options.limits.stall_ms;
        if (now >= stall_at) return {true, relay_end::stalled, 0, false};
        sooner(stall_at);
    }
    int timeout = deadline < 0 ? -1 : int(deadline - now);
    const bool settling = !relay_winding_down(r) && r->touched && (timeout < 0 || timeout > settle_ms);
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
    if (r->moved) {
        r->moved = false;
        const long long now = system_monotonic_ms();
        r->moved_ms = now;
        for (relay_direction* d : {&r->to_frames, &r->to_texts}) {
            if (d->took || d->waiting_count == 0) d->waiting_since = now;
            d->took = false;
        }
        // What the system holds may have grown: it is looked at again.
        if (r->look_ms < 0) r->look_ms = now + look_step(r);
    }
}

void relay_settle(relay_state* r) {
    if (!relay_release_idle(r)) r->touched = false;  // held bytes keep their pages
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
        close_connection(s, {.shut_sending = toward(r, s)->output == relay_output::open,
                             .drop_unread = source_open(from(r, s))});
    }
}
