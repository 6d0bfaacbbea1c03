// The two directions of a relay, each a record of its own moved by one pump over
// non-blocking calls.
#include "relay/relay_traffic.h"

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "frame/frame_codec.h"
#include "log/irc_text.h"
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
// Reads of what a peer still sends when its connection is closed, at most.
constexpr int drop_reads = 64;

bool source_open(const relay_direction* d) {
    return d->input == relay_input::open || d->input == relay_input::closing || d->input == relay_input::failing;
}

// A source's input changes: bytes stopped coming or will stop.
void set_input(relay_state* r, relay_direction* d, relay_input to) {
    if (!r->ended_first) r->ended_first = d;
    d->input = to;
    r->moved = true;
}

// The direction whose source, or whose sink, is s.
relay_direction* from(relay_state* r, net_socket s) { return r->to_frames.source == s ? &r->to_frames : &r->to_texts; }
relay_direction* toward(relay_state* r, net_socket s) { return r->to_frames.sink == s ? &r->to_frames : &r->to_texts; }
const relay_direction* from(const relay_state* r, net_socket s) { return from(const_cast<relay_state*>(r), s); }
const relay_direction* toward(const relay_state* r, net_socket s) { return toward(const_cast<relay_state*>(r), s); }

// What waits for the sink, in order; a piece that starts where the last one ends joins it.
void add_waiting(relay_direction* d, const uint8_t* data, size_t size) {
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

// Frames each complete line that fits into the frames for the sink. Once the source has
// ended, the bytes behind its last newline are its last line: they go too. A source that
// failed (a reset) abandoned that line: only its whole lines go.
void take_lines(relay_state* r, relay_direction* d) {
    bool no_room = false;
    while (d->in_start < d->in_end) {
        const uint8_t* line = d->in + d->in_start;
        size_t n = frame_line_length(line, d->in_end - d->in_start, frame_max_plain);
        if (n == 0 && d->input == relay_input::failed) d->in_start = d->in_end;
        if (n == 0 && d->input != relay_input::ended) break;
        if (n == 0) n = d->in_end - d->in_start;
        const size_t size = frame_size_for(n);
        if (d->out_size - d->out_end < size) {
            // Frames the sink has not taken yet (one piece: frames join up) move to the front.
            if (d->waiting_count > 0) {
                net_slice& held = d->waiting[d->waiting_first];
                std::memmove(d->out, held.data, held.size);
                held.data = d->out;
                d->out_end = held.size;
            } else {
                d->out_end = 0;
            }
            if (d->out_size - d->out_end < size) {
                no_room = true;
                break;
            }
        }
        uint8_t* frame = d->out + d->out_end;
        if (system_usable_pages(frame, size) < size) {
            no_room = true;
            break;
        }
        log_client_line(r->log, line, n, &r->log_rest_masked);
        std::memcpy(frame + frame_head_size, line, n);
        const size_t total = encode_client_line(*r->tables, frame, n);
        add_waiting(d, frame, total);
        d->out_end += total;
        d->in_start += n;
    }
    if (d->in_start == d->in_end) {
        d->in_start = d->in_end = 0;
    } else if (!no_room && d->in_start > 0) {
        // Only a partial line is left: it moves to the front and waits for its end.
        std::memmove(d->in, d->in + d->in_start, d->in_end - d->in_start);
        d->in_end -= d->in_start;
        d->in_start = 0;
    }
}

// The first text tells whether the tables are the server's; the bytes go on either way.
void check_first_text(relay_state* r, const uint8_t* text, size_t size) {
    r->text_checked = true;
    if (!looks_like_irc(text, size))
        console_printf("- the server's text does not decipher: check the subkey tables (LUMET_SUBKEYS)\n");
}

// Deciphers the frames received so far and queues their texts for the sink. A frame that
// the source's end cuts short carries nothing.
void take_texts(relay_state* r, relay_direction* d) {
    while (d->waiting_count < relay_max_waiting) {
        frame_found found;
        const frame_step step = frame_walk_next(*r->tables, d->in, d->in_end, &d->walk, &found);
        if (step == frame_need_more) break;
        if (step == frame_malformed && r->bad_frames == relay_bad_frame::end) {
            r->bad_frame_length = found.length;
            set_input(r, d, relay_input::failed);
            break;
        }
        // A frame that breaks the format passes nothing; the stream goes on after it.
        log_server_text(r->log, d->in + found.at, found.size);
        if (found.size == 0) continue;
        if (!r->text_checked) check_first_text(r, d->in + found.at, found.size);
        add_waiting(d, d->in + found.at, found.size);
    }
    if (!source_open(d)) d->in_end = d->walk.start;
    // The texts point into the bytes received: only once they are gone may those move.
    if (d->waiting_count == 0) d->in_end = frame_walk_make_room(d->in, d->in_end, d->in_size, &d->walk);
    d->in_start = d->walk.start;
}

// An IRC client with TLS on opens with a ClientHello, which is no line for the server: it is
// dropped before any of it is framed. A lone first byte that may begin one waits for the next.
bool opens_with_tls(relay_state* r, relay_direction* d) {
    if (d->in_end < 2 && d->in[0] == 0x16) return false;
    r->lines_checked = true;
    if (!looks_like_tls_hello(d->in, d->in_end)) return false;
    r->tls_client = true;
    drop_held(d);
    return true;
}

// A read found the side s failed (a reset, an error): nothing more is read from it and
// nothing more is sent to it. What its own direction holds still goes to the other side.
void fail_side(relay_state* r, net_socket s) {
    relay_direction* out = toward(r, s);
    set_input(r, from(r, s), relay_input::failed);
    if (out->output == relay_output::open) {
        out->output = relay_output::failed;
        drop_held(out);
    }
}

// A send found the sink failed: what waits for it is dropped. Bytes that it sent before it
// went may still wait to be read; they are, but its end is a failure however a read reports
// it (after a failed send, a reset reads as the end of the stream).
void fail_output(relay_state* r, relay_direction* d) {
    d->output = relay_output::failed;
    drop_held(d);
    relay_direction* back = from(r, d->sink);
    if (source_open(back)) set_input(r, back, relay_input::failing);
    r->moved = true;
}

// Sends what waits for the sink while it takes it; what waited for room is taken after it.
void drain(relay_state* r, relay_direction* d) {
    while (d->output == relay_output::open && d->waiting_count > 0) {
        const long got = net_try_send(d->sink, d->waiting + d->waiting_first, d->waiting_count, nullptr);
        if (got == net_would_block) break;
        if (got < 0) {
            fail_output(r, d);
            break;
        }
        r->moved = true;
        size_t left = size_t(got);
        while (d->waiting_count > 0 && left >= d->waiting[d->waiting_first].size) {
            left -= d->waiting[d->waiting_first].size;
            ++d->waiting_first;
            --d->waiting_count;
        }
        if (d->waiting_count > 0) {
            net_slice& part = d->waiting[d->waiting_first];
            part = {static_cast<const uint8_t*>(part.data) + left, part.size - left};
            break;
        }
        d->waiting_first = 0;
        d->out_end = 0;
        d->transform(r, d);
    }
}

// Once the source has ended and everything it sent has gone, the sink hears of the end and
// can still answer.
void pass_end_on(relay_state* r, relay_direction* d) {
    if (d->output != relay_output::open || source_open(d)) return;
    if (d->waiting_count > 0 || d->in_start != d->in_end) return;
    d->output = net_shutdown_send(d->sink, nullptr) ? relay_output::shut : relay_output::failed;
    r->moved = true;
}

// The source has sent its end or failed: what it sent before goes on as its last.
void end_input(relay_state* r, relay_direction* d, long got) {
    if (got == 0 && d->input != relay_input::failing) set_input(r, d, relay_input::ended);
    else fail_side(r, d->source);
    if (d->output == relay_output::open) d->transform(r, d);
}

} // namespace

bool open_relay_state(relay_state* r, net_socket lines_side, net_socket frames_side, const blowfish_tables* tables,
                      log_target log, relay_bad_frame bad_frames) {
    std::memset(r, 0, sizeof *r);
    r->tables = tables;
    r->log = log;
    r->bad_frames = bad_frames;
    r->quiet_limit_ms = relay_quiet_limit_ms;
    relay_direction& up = r->to_frames;
    relay_direction& down = r->to_texts;
    up.transform = take_lines;
    up.source = down.sink = lines_side;
    up.sink = down.source = frames_side;
    uint8_t* block = static_cast<uint8_t*>(system_map_pages(block_size));
    if (!block) return false;
    up.in = block;
    up.in_size = relay_lines_size;
    up.out = block + relay_lines_size;
    up.out_size = relay_frames_size;
    down.transform = take_texts;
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
    for (int turn = 0; turn < reads_per_turn && source_open(d); ++turn) {
        // With its sink gone, what the source still sends is read and dropped: a close with
        // bytes unread would reset the connection, and the peer lose what it was sent.
        const bool dropping = d->output == relay_output::failed;
        if (dropping) drop_held(d);
        // Only pages that traffic reaches are made usable (where the system reserves first).
        const size_t room = system_usable_pages(d->in + d->in_end, d->in_size - d->in_end);
        if (room == 0) break;
        const long got = net_try_recv(d->source, d->in + d->in_end, room, nullptr);
        if (got == net_would_block) break;
        if (got <= 0) {
            end_input(r, d, got);
            break;
        }
        // Bytes that go nowhere are no traffic: a peer that talks on to a side that has gone
        // does not keep the relay from its quiet limit.
        r->touched = true;
        if (dropping) continue;
        r->moved = true;
        d->in_end += size_t(got);
        if (d == &r->to_frames && r->refuse_tls && !r->lines_checked && opens_with_tls(r, d)) break;
        d->transform(r, d);
        drain(r, d);
        if (size_t(got) < room) break;
    }
    if (d->output == relay_output::failed) drop_held(d);
    drain(r, d);
    pass_end_on(r, d);
}

void relay_hung_up(relay_state* r, net_socket s) {
    relay_direction* d = from(r, s);
    if (d->input == relay_input::open) set_input(r, d, relay_input::closing);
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

relay_end relay_traffic(relay_state* r) {
    const net_socket frames_side = r->to_texts.source;
    const net_socket lines_side = r->to_frames.source;
    r->moved_ms = system_monotonic_ms();
    for (;;) {
        if (r->bad_frame_length != 0) return relay_end::bad_frame;
        if (r->tls_client) return relay_end::tls_client;
        if (relay_finished(r)) return relay_end::finished;
        int timeout = -1;
        if (relay_winding_down(r)) {
            const long long left = r->moved_ms + r->quiet_limit_ms - system_monotonic_ms();
            if (left <= 0) return relay_end::quiet;
            timeout = int(left);
        }
        const unsigned frames_want = relay_wants(r, frames_side);
        const unsigned lines_want = relay_wants(r, lines_side);
        const bool settling = timeout < 0 && r->touched;
        unsigned frames_got = 0;
        unsigned lines_got = 0;
        const int ready = net_wait_pair(frames_side, frames_want, lines_side, lines_want,
                                        settling ? settle_ms : timeout, &frames_got, &lines_got, &r->wait_error);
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
        if (frames_got & net_hung_up) relay_hung_up(r, frames_side);
        if (lines_got & net_hung_up) relay_hung_up(r, lines_side);
        if (r->moved) {
            r->moved = false;
            r->moved_ms = system_monotonic_ms();
        }
    }
}

void close_relay_sockets(relay_state* r) {
    uint8_t scrap[4096];
    for (const net_socket s : {r->to_texts.source, r->to_frames.source}) {
        if (s == net_invalid_socket) continue;
        if (toward(r, s)->output == relay_output::open) (void)net_shutdown_send(s, nullptr);
        if (source_open(from(r, s))) {
            for (int i = 0; i < drop_reads && net_try_recv(s, scrap, sizeof scrap, nullptr) > 0; ++i) {
            }
        }
        net_close(s);
    }
}
