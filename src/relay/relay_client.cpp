#include "relay/relay_client.h"

#include <algorithm>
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

// Connects to the current target, moving to the next server while that fails. False when
// the IRC client has gone meanwhile: nobody is left to connect for.
bool connect_server(relay_state* r) {
    for (;;) {
        r->server = net_tcp_socket();
        if (r->server == net_invalid_socket) report_socket_error();
        const server_snapshot target = read_server_target();
        if (net_connect(r->server, target.address)) return true;
        // A socket whose attempt failed is in no state to try again: take a fresh one.
        net_close(r->server);
        r->server = net_invalid_socket;
        std::printf("- the server %s:%hu seems down, I try the next\n", target.host, target.port);
        if (net_peer_gone(r->client)) return false;
        select_server();
    }
}

void relay_traffic(relay_state* r) {
    for (;;) {
        bool server_ready = false;
        bool client_ready = false;
        if (!net_wait_readable(r->server, r->client, &server_ready, &client_ready)) report_socket_error();
        // The server goes first; the client waits for the next pass.
        if (server_ready) {
            if (!handle_server(r)) return;
        } else if (client_ready) {
            if (!handle_client(r)) return;
        }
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
    // A frame that breaks the format passes nothing (n stays 0).
    uint16_t n = 0;
    decode_server_frame(subkey_tables, r->incoming, r->expected, &n);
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
    const size_t total = encode_client_line(subkey_tables, r->outgoing, r->line_count);
    r->line_count = 0;
    return net_send(r->server, r->outgoing, total) == total;
}

int relay_client(net_socket client) {
    relay_state r = {client, net_invalid_socket, nullptr, nullptr, 0, 0, 0};
    if (connect_server(&r)) {
        r.outgoing = static_cast<uint8_t*>(std::malloc(relay_outgoing_size));
        if (!r.outgoing) report_socket_error();
        r.incoming = static_cast<uint8_t*>(std::malloc(relay_incoming_size));
        if (!r.incoming) report_socket_error();
        relay_traffic(&r);
    }
    end_relay(&r);
    return 0;
}
