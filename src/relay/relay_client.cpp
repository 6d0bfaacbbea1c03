#include "relay/relay_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fail/socket_error.h"
#include "link/server_target.h"
#include "log/traffic_log.h"
#include "platform/system.h"
#include "relay/relay_steps.h"

namespace {

// A relay makes at most one connection attempt a second, and gives one up after 21 seconds
// without an answer, as a host that is down might otherwise hold it for minutes.
constexpr int attempt_spacing_ms = 1000;
constexpr int connect_limit_ms = 21000;

enum class link_outcome { connected, client_gone, no_resources };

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
net_wait_result pause_after(relay_state* r, long long began) {
    const long long left = began + attempt_spacing_ms - system_monotonic_ms();
    return net_wait_client_gone(r->client, left > 0 ? int(left) : 0);
}

link_outcome outcome_of(net_wait_result wait) {
    return wait == net_wait_result::peer_gone ? link_outcome::client_gone : link_outcome::no_resources;
}

// Connects to the current target, moving to the next server while that fails. A failover
// step whose host cannot be used counts as a failed attempt; the next step follows a second
// after it.
link_outcome connect_server(relay_state* r) {
    for (;;) {
        long long began = system_monotonic_ms();
        const server_target_record target = read_server_target();
        const net_wait_result result = attempt_connection(r, target.address);
        if (result == net_wait_result::connected) return link_outcome::connected;
        if (result != net_wait_result::connect_failed) return outcome_of(result);
        std::printf("- the server %s:%hu seems down, I try the next\n", target.host, target.port);
        for (;;) {
            const net_wait_result pause = pause_after(r, began);
            if (pause != net_wait_result::elapsed) return outcome_of(pause);
            began = system_monotonic_ms();
            if (select_server_for_relay() == server_step::selected) break;
        }
    }
}

// A client let go before its server connection stood: it sees the end of the stream, not a
// reset for the lines it sent that nobody read.
void let_client_go(net_socket client) {
    (void)net_shutdown_send(client);
    if (net_set_nonblocking(client)) {
        char unread[4096];
        while (net_try_recv(client, unread, sizeof unread) > 0) {
        }
    }
    net_close(client);
}

void end_relay(relay_state* r, bool connected) {
    free_relay_state(r);
    if (r->server != net_invalid_socket) net_close(r->server);
    if (connected) net_close(r->client);
    else let_client_go(r->client);
    std::printf("  disconnected\n");
    log_disconnection(r->log);
}

} // namespace

int relay_client(net_socket client, const relay_config* config) {
    relay_state r;
    std::memset(&r, 0, sizeof r);
    r.client = client;
    r.server = net_invalid_socket;
    r.log = config->log;
    const link_outcome link = connect_server(&r);
    if (link == link_outcome::connected) {
        // A failed allocation is named by errno, not by a socket error left from connecting.
        net_set_last_error(0);
        if (open_relay_state(&r, client, r.server, config->tables, config->log)) {
            (void)net_set_nonblocking(r.client);
            (void)net_set_nonblocking(r.server);
            relay_traffic(&r);
        } else {
            say_relay_ended();
        }
    } else if (link == link_outcome::no_resources) {
        say_relay_ended();
    }
    end_relay(&r, link == link_outcome::connected);
    return 0;
}
