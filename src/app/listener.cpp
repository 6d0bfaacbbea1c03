#include "app/listener.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/client_admission.h"
#include "app/hints.h"
#include "app/settings.h"
#include "console/console.h"
#include "fail/socket_error.h"
#include "log/traffic_log.h"
#include "platform/system.h"
#include "relay/relay_client.h"

namespace {

// What the relays work with, handed to each: set before the first relay starts.
const relay_config* relays = nullptr;

struct relay_start {
    net_socket client;
    uint32_t peer;
};

void relay_thread(void* arg) {
    const relay_start start = *static_cast<relay_start*>(arg);
    delete static_cast<relay_start*>(arg);
    relay_client(start.client, start.peer, relays);
}

bool serve_client(net_socket client, net_endpoint peer, void*) {
    // A refused client is admission's to close, after its ERROR line.
    if (!admit_client(client, peer)) return true;
    char dotted[16];
    net_format_ipv4(peer.address, dotted);
    console_printf("  connection from   %s : %hu\n", dotted, peer.port);
    log_connection(proxy_settings.log_mode, dotted, peer.port);
    if (start_relay(client, peer.address)) return true;
    client_left(peer.address);
    return false;
}

} // namespace

net_socket open_listener(net_endpoint at, net_error* error) {
    const net_socket s = net_tcp_socket(error);
    if (s == net_invalid_socket) return s;
    // A crowd arriving at once must not find the queue full; no peer sees its length. The
    // listen can fail after a bind that worked: another program that also reuses addresses
    // bound the same port and listened first. Going on then would only fail every accept.
    if (net_claim_address(s, error) && net_bind(s, at, error) && net_listen(s, net_max_backlog, error)) return s;
    net_close(s);
    return net_invalid_socket;
}

net_socket create_listener(uint32_t address, uint16_t port) {
    net_error error = {};
    const net_socket s = open_listener({address, port}, &error);
    if (s == net_invalid_socket) {
        const std::string hint = error.code == net_address_in_use ? port_in_use_hint(address, port) : "";
        report_socket_error(error, hint.empty() ? nullptr : hint.c_str());
    }
    return s;
}

void accept_for_ever(net_socket listener, accept_handler serve, void* context, idle_handler tend) {
    for (;;) {
        // What is due between clients is done without waiting for the next one to come.
        const int wait_ms = tend ? tend() : -1;
        unsigned listener_got = 0, none_got = 0;
        if (wait_ms >= 0 &&
            net_wait_pair(listener, net_readable, net_invalid_socket, 0, wait_ms, &listener_got, &none_got, nullptr) == 0)
            continue;
        net_endpoint peer;
        const net_socket accepted = net_accept(listener, &peer, nullptr);
        if (accepted == net_invalid_socket) {
            // The listener is kept: while it is closed another program could take the port
            // and read the next client's password. A client that arrives meanwhile waits in
            // the backlog until descriptors are there again.
            console_printf("- accept() failed, continue within one second\n");
            system_sleep_ms(1000);
            continue;
        }
        if (!serve(accepted, peer, context)) net_close(accepted);
    }
}

bool start_relay(net_socket client, uint32_t peer) {
    relay_start* start = new (std::nothrow) relay_start{client, peer};
    if (start && system_start_thread(relay_thread, start)) return true;
    delete start;
    return false;
}

void accept_clients(net_socket listener, const relay_config* config) {
    relays = config;
    accept_for_ever(listener, serve_client, nullptr, tend_refusals);
}
