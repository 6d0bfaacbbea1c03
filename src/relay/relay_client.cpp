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
