#include "relay/relay_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/settings.h"
#include "fail/socket_error.h"
#include "link/server_target.h"
#include "log/traffic_log.h"
#include "platform/system.h"
#include "relay/relay_steps.h"

namespace {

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

// How long a relay goes on passing one side's traffic after the other side has ended.
constexpr long long drain_limit_ms = 5000;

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
        unsigned server_got = 0;
        unsigned client_got = 0;
        const int ready = net_wait_pair(r->server, server_want, r->client, client_want, timeout, &server_got, &client_got);
        if (ready < 0) {
            std::printf("- relay stopped: %s\n", socket_error_reason());
            return;
        }
        // The server goes first, then the client in the same pass: neither starves the other.
        if (server_got & net_readable) handle_server(r);
        if (client_got & net_readable) handle_client(r);
        if (server_got & net_writable) flush_to_server(r);
        if (client_got & net_writable) flush_to_client(r);
    }
}

void end_relay(relay_state* r) {
    free_relay_state(r);
    if (r->server != net_invalid_socket) net_close(r->server);
    net_close(r->client);
    std::printf("  disconnected\n");
    log_disconnection(r->log_mode);
}

} // namespace

int relay_client(net_socket client) {
    relay_state r;
    std::memset(&r, 0, sizeof r);
    r.client = client;
    r.server = net_invalid_socket;
    r.log_mode = proxy_settings.log_mode;
    if (connect_server(&r)) {
        if (!open_relay_state(&r, client, r.server, &subkey_tables, proxy_settings.log_mode)) report_socket_error();
        (void)net_set_nonblocking(r.client);
        (void)net_set_nonblocking(r.server);
        relay_traffic(&r);
    }
    end_relay(&r);
    return 0;
}
