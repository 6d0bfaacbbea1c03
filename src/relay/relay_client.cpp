#include "relay/relay_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fail/socket_error.h"
#include "link/server_target.h"
#include "log/traffic_log.h"
#include "platform/system.h"
#include "relay/relay_traffic.h"

namespace {

// A relay makes at most one connection attempt a second, and gives one up after 21 seconds
// without an answer, as a host that is down might otherwise hold it for minutes.
constexpr int attempt_spacing_ms = 1000;
constexpr int connect_limit_ms = 21000;

enum class link_outcome { connected, client_gone, no_resources };

// A relay's two connections, while the server's is being made.
struct relay_link {
    net_socket client;
    net_socket server;
};

// What ends a relay on a failure of its own (no descriptor, no memory, a failed wait); the
// other relays and the accept loop go on.
void say_relay_ended() { std::printf("- relay ended: %s\n", socket_error_reason()); }

// One attempt on a fresh socket: a socket whose attempt failed is in no state to try again.
net_wait_result attempt_connection(relay_link* r, net_endpoint to) {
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
net_wait_result pause_after(relay_link* r, long long began) {
    const long long left = began + attempt_spacing_ms - system_monotonic_ms();
    return net_wait_client_gone(r->client, left > 0 ? int(left) : 0);
}

link_outcome outcome_of(net_wait_result wait) {
    return wait == net_wait_result::peer_gone ? link_outcome::client_gone : link_outcome::no_resources;
}

// Connects to the current target, moving to the next server while that fails. A failover
// step whose host cannot be used counts as a failed attempt; the next step follows a second
// after it.
link_outcome connect_server(relay_link* r) {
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

// Relays the traffic until it ends; both connections are closed then.
void relay_connected(relay_link* link, const relay_config* config) {
    // A failed allocation is named by errno, not by a socket error left from connecting.
    net_set_last_error(0);
    relay_state r;
    if (!open_relay_state(&r, link->client, link->server, config->tables, config->log)) {
        say_relay_ended();
        return;
    }
    (void)net_set_nonblocking(link->client);
    (void)net_set_nonblocking(link->server);
    if (relay_traffic(&r) == relay_end::wait_failed) say_relay_ended();
    close_relay_sockets(&r);
    free_relay_state(&r);
    link->client = link->server = net_invalid_socket;
}

void end_relay(relay_link* link, log_target log) {
    if (link->server != net_invalid_socket) net_close(link->server);
    if (link->client != net_invalid_socket) net_close(link->client);
    std::printf("  disconnected\n");
    log_disconnection(log);
}

} // namespace

int relay_client(net_socket client, const relay_config* config) {
    relay_link link = {client, net_invalid_socket};
    const link_outcome outcome = connect_server(&link);
    if (outcome == link_outcome::connected) relay_connected(&link, config);
    else if (outcome == link_outcome::no_resources) say_relay_ended();
    end_relay(&link, config->log);
    return 0;
}
