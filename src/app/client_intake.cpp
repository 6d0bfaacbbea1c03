#include "app/client_intake.h"

#include <cstdint>
#include <string>

#include "accept/listener.h"
#include "app/client_admission.h"
#include "app/hints.h"
#include "app/settings.h"
#include "console/console.h"
#include "fail/socket_error.h"
#include "log/traffic_log.h"

namespace {

// What the relays work with, handed to each: set before the first relay starts.
const relay_config* relays = nullptr;

bool serve_client(net_socket client, net_endpoint peer, void*) {
    // A refused client is admission's to close, after its ERROR line.
    if (!admit_client(client, peer)) return true;
    // Handed to a relay loop at once, where its line is said (relays->client_came): in a burst
    // each line here woke the console's writer, which took this thread's processor from it
    // while the queue filled. The client's place (client_admission) is given back through
    // relays->client_closed.
    relay_client(client, peer, relays);
    return true;
}

} // namespace

void say_client_came(net_endpoint peer) {
    char dotted[16];
    net_format_ipv4(peer.address, dotted);
    console_printf("  connection from   %s : %hu\n", dotted, peer.port);
    log_connection(proxy_settings.log_mode, dotted, peer.port);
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

void accept_clients(net_socket listener, const relay_config* config) {
    relays = config;
    accept_for_ever(listener, serve_client, nullptr, tend_refusals);
}
