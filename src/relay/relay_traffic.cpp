// The two directions of a relay, each moving on its own over non-blocking calls.
#include <cstdio>
#include <cstring>

#include "fail/socket_error.h"
#include "frame/frame_codec.h"
#include "log/irc_text.h"
#include "log/traffic_log.h"
#include "platform/system.h"
#include "relay/relay_steps.h"

namespace {

constexpr size_t block_size = relay_lines_size + relay_frames_size + relay_texts_size;
// How long a relay goes on passing one side's traffic after the other side has ended.
constexpr long long drain_limit_ms = 5000;
// A relay that has been quiet this long after traffic hands back the buffer pages it touched.
// Not at once: a chatting client would pay a page fault for every line, and every release
// interrupts the processors that run the other relays.
constexpr int settle_ms = 20;

// Reads per readiness, at most: a side that streams without pause must not keep the other
// side waiting.
constexpr int reads_per_turn = 16;

// Frames every complete client line that fits into the frames for the server.
void take_lines(relay_state* r) {
    for (;;) {
        const size_t n = frame_line_length(r->lines + r->line_start, r->line_end - r->line_start, frame_max_plain);
        if (n == 0) break;
        const size_t size = frame_size_for(n);
        if (relay_frames_size - r->frames_end < size) {
            // Frames the server has not taken yet move to the front to make room.
            std::memmove(r->frames, r->frames + r->frames_sent, r->frames_end - r->frames_sent);
            r->frames_end -= r->frames_sent;
            r->frames_sent = 0;
            if (relay_frames_size - r->frames_end < size) return;
        }
        const uint8_t* line = r->lines + r->line_start;
        log_client_line(r->log, line, n, &r->log_rest_masked);
        std::memcpy(r->frames + r->frames_end + frame_head_size, line, n);
        r->frames_end += encode_client_line(*r->tables, r->frames + r->frames_end, n);
        r->line_start += n;
    }
    // Only a partial line is left: it moves to the front and waits for its end.
    if (r->line_start > 0) {
        std::memmove(r->lines, r->lines + r->line_start, r->line_end - r->line_start);
        r->line_end -= r->line_start;
        r->line_start = 0;
    }
}

// Once the client has ended its stream and its last frames are out, the server hears of it
// and can still answer.
void pass_on_client_end(relay_state* r) {
    if (!r->client_ended || r->client_failed || r->server_shut || r->server_ended) return;
    if (r->frames_sent != r->frames_end) return;
    r->server_shut = true;
    if (!net_shutdown_send(r->server)) r->server_ended = true;
}

// The first text tells whether the tables are the server's; the bytes go on either way.
void check_first_text(relay_state* r, const uint8_t* text, size_t size) {
    r->text_checked = true;
    if (!looks_like_irc(text, size))
        std::printf("- the server's text does not decipher: check the subkey tables (LUMET_SUBKEYS)\n");
}

void add_waiting(relay_state* r, const uint8_t* text, size_t size) {
    if (r->waiting_first + r->waiting_count == relay_max_texts) {
        std::memmove(r->waiting, r->waiting + r->waiting_first, r->waiting_count * sizeof r->waiting[0]);
        r->waiting_first = 0;
    }
    r->waiting[r->waiting_first + r->waiting_count++] = {text, size};
}

// Deciphers the frames received so far and queues their texts for the client.
void take_texts(relay_state* r) {
    while (r->waiting_count < relay_max_texts) {
        size_t at = 0;
        size_t size = 0;
        const frame_step step = frame_walk_next(*r->tables, r->texts, &r->walk, &at, &size);
        if (step == frame_need_more) return;
        // A frame that breaks the format passes nothing; the stream goes on after it.
        log_server_text(r->log, r->texts + at, size);
        if (size == 0) continue;
        if (!r->text_checked) check_first_text(r, r->texts + at, size);
        add_waiting(r, r->texts + at, size);
    }
}

// Room for more server bytes: what the client has taken frees the buffer up to the frame
// being received, which then moves to the front.
size_t text_room(relay_state* r) {
    frame_walk& w = r->walk;
    if (r->waiting_count == 0) {
        if (w.start == w.end) w = {0, 0, 0};
        else if (w.start + frame_walk_need(r->texts, w) > relay_texts_size) frame_walk_restart(r->texts, &w);
    }
    return relay_texts_size - w.end;
}

} // namespace

bool open_relay_state(relay_state* r, net_socket client, net_socket server, const blowfish_tables* tables,
                      log_target log) {
    std::memset(r, 0, sizeof *r);
    r->client = client;
    r->server = server;
    r->tables = tables;
    r->log = log;
    uint8_t* block = static_cast<uint8_t*>(system_map_pages(block_size));
    if (!block) return false;
    r->lines = block;
    r->frames = block + relay_lines_size;
    r->texts = r->frames + relay_frames_size;
    return true;
}

void free_relay_state(relay_state* r) {
    system_unmap_pages(r->lines, block_size);
    r->lines = r->frames = r->texts = nullptr;
}

unsigned relay_server_wants(const relay_state* r) {
    if (r->server_ended) return 0;
    unsigned want = 0;
    const bool room = r->walk.end < relay_texts_size || r->waiting_count == 0;
    if (room && !r->client_failed) want |= net_readable;
    if (r->frames_sent != r->frames_end) want |= net_writable;
    return want;
}

unsigned relay_client_wants(const relay_state* r) {
    if (r->client_failed) return 0;
    unsigned want = 0;
    if (!r->client_ended && !r->server_ended && r->line_end < relay_lines_size) want |= net_readable;
    if (r->waiting_count > 0) want |= net_writable;
    return want;
}

bool handle_server(relay_state* r) {
    // Texts still waiting go first: they hold the room that the next read needs.
    if (r->waiting_count > 0) flush_to_client(r);
    for (int turn = 0; turn < reads_per_turn && !r->server_ended; ++turn) {
        const size_t room = text_room(r);
        if (room == 0) break;
        const long got = net_try_recv(r->server, r->texts + r->walk.end, room);
        if (got == net_would_block) break;
        if (got <= 0) {
            r->server_ended = true;
            break;
        }
        r->walk.end += size_t(got);
        r->touched = true;
        take_texts(r);
        flush_to_client(r);
        if (size_t(got) < room) break;
    }
    return !relay_finished(r);
}

bool handle_client(relay_state* r) {
    if (r->frames_sent != r->frames_end) flush_to_server(r);
    for (int turn = 0; turn < reads_per_turn && !r->client_ended; ++turn) {
        const size_t room = relay_lines_size - r->line_end;
        if (room == 0) break;
        const long got = net_try_recv(r->client, r->lines + r->line_end, room);
        if (got == net_would_block) break;
        if (got <= 0) {
            // The end of the stream is passed on; a reset ends the client's side at once.
            r->client_ended = true;
            r->client_failed = got < 0;
            break;
        }
        r->line_end += size_t(got);
        take_lines(r);
        r->touched = true;
        flush_to_server(r);
        if (size_t(got) < room) break;
    }
    pass_on_client_end(r);
    return !relay_finished(r);
}

bool flush_to_server(relay_state* r) {
    while (!r->server_ended && r->frames_sent != r->frames_end) {
        const net_slice pending = {r->frames + r->frames_sent, r->frames_end - r->frames_sent};
        const long got = net_try_send(r->server, &pending, 1);
        if (got == net_would_block) break;
        if (got < 0) {
            r->server_ended = true;
            break;
        }
        r->frames_sent += size_t(got);
        if (r->frames_sent != r->frames_end) break;
        r->frames_sent = r->frames_end = 0;
        // Lines that waited for room in the frames go out now.
        take_lines(r);
    }
    pass_on_client_end(r);
    return !relay_finished(r);
}

bool flush_to_client(relay_state* r) {
    while (!r->client_failed && r->waiting_count > 0) {
        const long got = net_try_send(r->client, r->waiting + r->waiting_first, r->waiting_count);
        if (got == net_would_block) break;
        if (got < 0) {
            r->client_ended = r->client_failed = true;
            r->waiting_count = 0;
            break;
        }
        size_t left = size_t(got);
        while (r->waiting_count > 0 && left >= r->waiting[r->waiting_first].size) {
            left -= r->waiting[r->waiting_first].size;
            ++r->waiting_first;
            --r->waiting_count;
        }
        if (r->waiting_count == 0) {
            r->waiting_first = 0;
            // Frames that waited for room in the queue are deciphered now.
            take_texts(r);
            continue;
        }
        net_slice& part = r->waiting[r->waiting_first];
        part = {static_cast<const uint8_t*>(part.data) + left, part.size - left};
        break;
    }
    return !relay_finished(r);
}

bool relay_release_idle(relay_state* r) {
    if (r->line_start != r->line_end || r->frames_sent != r->frames_end || r->walk.start != r->walk.end ||
        r->waiting_count != 0)
        return false;
    r->line_start = r->line_end = 0;
    r->frames_sent = r->frames_end = 0;
    r->walk = {0, 0, 0};
    system_release_pages(r->lines, block_size);
    r->touched = false;
    return true;
}

bool relay_finished(const relay_state* r) {
    if (r->server_ended) return r->waiting_count == 0 || r->client_failed;
    if (r->client_failed) return r->frames_sent == r->frames_end;
    return false;
}

void relay_traffic(relay_state* r) {
    long long deadline = -1;
    while (!relay_finished(r)) {
        int timeout = -1;
        if (r->client_ended || r->server_ended) {
            const long long now = system_monotonic_ms();
            if (deadline < 0) deadline = now + drain_limit_ms;
            if (now >= deadline) return;
            timeout = int(deadline - now);
        }
        const unsigned server_want = relay_server_wants(r);
        const unsigned client_want = relay_client_wants(r);
        if (!server_want && !client_want) return;
        const bool settling = timeout < 0 && r->touched;
        unsigned server_got = 0;
        unsigned client_got = 0;
        const int ready = net_wait_pair(r->server, server_want, r->client, client_want, settling ? settle_ms : timeout,
                                        &server_got, &client_got);
        if (ready < 0) {
            std::printf("- relay ended: %s\n", socket_error_reason());
            return;
        }
        if (ready == 0 && settling) {
            if (!relay_release_idle(r)) r->touched = false;  // held bytes keep their pages
            continue;
        }
        // The server goes first, then the client in the same pass: neither starves the other.
        if (server_got & net_readable) handle_server(r);
        if (client_got & net_readable) handle_client(r);
        if (server_got & net_writable) flush_to_server(r);
        if (client_got & net_writable) flush_to_client(r);
    }
}
