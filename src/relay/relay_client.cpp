#include "relay/relay_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/settings.h"
#include "fail/socket_error.h"
#include "frame/frame_codec.h"
#include "link/server_target.h"
#include "log/traffic_log.h"
#include "relay/relay_steps.h"

namespace {

// A line is closed off here even without a newline: a longer one could not be framed.
constexpr size_t line_limit = frame_max_plain;

// IRC lines are at most 512 bytes. Peeking further would copy the whole queue of waiting
// lines once for every line taken; a longer line just takes more passes.
constexpr size_t peek_window = 512;

// A plain length beyond the ciphertext breaks the format. Such a frame passes nothing: cut
// to the ciphertext it would carry pad bytes, or bytes never deciphered, and a text without
// its end that runs into the next one.
bool plain_length_fits(const uint8_t* body, size_t length) {
    return length >= 2 && (size_t(body[length - 2]) | size_t(body[length - 1]) << 8) <= length - 2;
}

// A relay makes at most one connection attempt a second, and gives one up after 21 seconds
// without an answer, as a host that is down might otherwise hold it for minutes.
constexpr int attempt_spacing_ms = 1000;
constexpr int connect_limit_ms = 21000;

enum class link_outcome { connected, client_gone, no_resources };

using relay_clock = std::chrono::steady_clock;

// What ends a relay on a failure of its own (no descriptor, no memory, a failed wait); the
// other relays and the accept loop go on.
void say_relay_ended() { std::printf("- relay ended: %s\n", socket_error_reason()); }

// One attempt on a fresh socket: a socket whose attempt failed is in no state to try again.
net_wait_result attempt_connection(relay_state* r, net_endpoint to) {
    r->server = net_tcp_socket();
    if (r->server == net_invalid_socket) return net_wait_result::wait_failed;
    const net_wait_result result = net_connect_within(r->server, to, connect_limit_ms, r->client);
    if (result != net_wait_result::connected) {
        const int error = net_last_error();
        net_close(r->server);
        net_set_last_error(error);
        r->server = net_invalid_socket;
    }
    return result;
}

// Waits out the rest of the second since began, or until the client goes.
net_wait_result pause_after(relay_state* r, relay_clock::time_point began) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        began + std::chrono::milliseconds(attempt_spacing_ms) - relay_clock::now());
    return net_wait_client_gone(r->client, left.count() > 0 ? int(left.count()) : 0);
}

link_outcome outcome_of(net_wait_result wait) {
    return wait == net_wait_result::peer_gone ? link_outcome::client_gone : link_outcome::no_resources;
}

// Connects to the current target, moving to the next server while that fails. A failover
// step whose host cannot be used counts as a failed attempt; the next step follows a second
// after it.
link_outcome connect_server(relay_state* r) {
    for (;;) {
        relay_clock::time_point began = relay_clock::now();
        const server_snapshot target = read_server_target();
        const net_wait_result result = attempt_connection(r, target.address);
        if (result == net_wait_result::connected) return link_outcome::connected;
        if (result != net_wait_result::connect_failed) return outcome_of(result);
        std::printf("- the server %s:%hu seems down, I try the next\n", target.host, target.port);
        for (;;) {
            const net_wait_result pause = pause_after(r, began);
            if (pause != net_wait_result::elapsed) return outcome_of(pause);
            began = relay_clock::now();
            if (select_server_for_relay() == server_step::selected) break;
        }
    }
}

void relay_traffic(relay_state* r) {
    for (;;) {
        bool server_ready = false;
        bool client_ready = false;
        if (!net_wait_readable(r->server, r->client, &server_ready, &client_ready)) {
            say_relay_ended();
            return;
        }
        // The server goes first, then the client in the same pass.
        if (server_ready && !handle_server(r)) return;
        if (client_ready && !handle_client(r)) return;
    }
}

void end_relay(relay_state* r) {
    std::free(r->outgoing);
    std::free(r->incoming);
    if (r->server != net_invalid_socket) net_close(r->server);
    net_close(r->client);
    std::printf("  disconnected\n");
    log_disconnection(proxy_settings.log_mode);
}

} // namespace

// One read from the server: a frame length byte pair, or body bytes. False ends the relay.
bool handle_server(relay_state* r) {
    if (r->expected == 0) {
        const long got = net_recv(r->server, r->incoming + r->position, 2 - r->position);
        if (got <= 0) return false;
        r->position += size_t(got);
        if (r->position == 2) {
            r->expected = uint16_t(r->incoming[0] << 8 | r->incoming[1]);
            r->position = 0;
        }
        return true;
    }
    const long got = net_recv(r->server, r->incoming + r->position, r->expected - r->position);
    if (got <= 0) return false;
    r->position += size_t(got);
    if (r->position < r->expected) return true;
    const bool fits = plain_length_fits(r->incoming, r->expected);
    const uint16_t n = fits ? decode_server_frame(r->incoming, r->expected) : 0;
    log_server_text(proxy_settings.log_mode, r->incoming, n);
    r->expected = 0;
    r->position = 0;
    return n == 0 || net_send(r->client, r->incoming, n) == n;
}

// One read from the client: the waiting bytes up to and including the next newline, never
// beyond it, so no byte of the next line is taken early. False ends the relay.
bool handle_client(relay_state* r) {
    uint8_t* line = r->outgoing + frame_head_size;
    const size_t room = std::min(line_limit - r->line_count, peek_window);
    const long seen = net_peek(r->client, line + r->line_count, room);
    if (seen <= 0) return false;
    const void* newline = std::memchr(line + r->line_count, '\n', size_t(seen));
    const size_t take = newline ? size_t(static_cast<const uint8_t*>(newline) - (line + r->line_count)) + 1
                                : size_t(seen);
    const long got = net_recv(r->client, line + r->line_count, take);
    if (got <= 0) return false;
    r->line_count += size_t(got);
    if (r->line_count < line_limit && line[r->line_count - 1] != '\n') return true;
    log_client_line(proxy_settings.log_mode, line, r->line_count);
    const size_t total = encode_client_line(r->outgoing, r->line_count);
    r->line_count = 0;
    return net_send(r->server, r->outgoing, total) == total;
}

int relay_client(net_socket client) {
    relay_state r = {client, net_invalid_socket, nullptr, nullptr, 0, 0, 0};
    const link_outcome link = connect_server(&r);
    if (link == link_outcome::connected) {
        // A failed allocation is named by errno, not by a socket error left from connecting.
        net_set_last_error(0);
        r.outgoing = static_cast<uint8_t*>(std::malloc(relay_outgoing_size));
        r.incoming = static_cast<uint8_t*>(std::malloc(relay_incoming_size));
        if (r.outgoing && r.incoming) relay_traffic(&r);
        else say_relay_ended();
    } else if (link == link_outcome::no_resources) {
        say_relay_ended();
    }
    end_relay(&r);
    return 0;
}
