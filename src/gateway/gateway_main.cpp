// lumet-gateway: stands where an Orvix chat server would, in front of a plain IRC server,
// so lumet can be run and tried against any IRC server on this machine.
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "fail/socket_error.h"
#include "frame/subkey_tables.h"
#include "gateway/gateway_link.h"
#include "gateway/gateway_settings.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

[[noreturn]] void gateway_error(const std::string& why) {
    std::printf("\nError: %s\n", why.c_str());
    std::exit(1);
}

// The same rules as lumet, so both ends hold the same tables.
void load_gateway_tables() {
    const char* path = std::getenv("LUMET_SUBKEYS");
    std::string error;
    if (!path || !*path) gateway_tables = default_subkey_tables();
    else if (!load_subkey_file(path, &gateway_tables, &error)) gateway_error("LUMET_SUBKEYS: " + error);
}

net_socket open_listener(net_endpoint at) {
    net_error error = {};
    const net_socket s = net_tcp_socket(&error);
    // Address reuse lets a restarted gateway take its port back at once.
    if (s == net_invalid_socket || !net_reuse_address(s, &error) || !net_bind(s, at, &error) ||
        !net_listen(s, 16, &error)) {
        gateway_error("cannot listen on " + endpoint_text(at) + ": " + socket_error_reason(error));
    }
    return s;
}

struct accepted {
    net_socket framed;
    net_endpoint peer;
};

void link_thread(void* arg) {
    const accepted a = *static_cast<accepted*>(arg);
    delete static_cast<accepted*>(arg);
    run_gateway_link(a.framed, a.peer);
}

[[noreturn]] void accept_links(net_socket listener) {
    for (;;) {
        net_endpoint peer{};
        net_error error = {};
        const net_socket framed = net_accept(listener, &peer, &error);
        if (framed == net_invalid_socket) {
            // Usually out of descriptors: give the open links a moment to end.
            std::printf("- accept failed (%s), trying again\n", socket_error_reason(error));
            system_sleep_ms(200);
            continue;
        }
        accepted* a = new accepted{framed, peer};
        if (!system_start_thread(link_thread, a)) {
            std::printf("- no thread for %s, closed\n", endpoint_text(peer).c_str());
            delete a;
            net_close(framed);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    net_startup();
    system_unbuffer_stdout();
    std::string error;
    if (!parse_host_port(gateway_default_listen, &gateway_settings.listen_at, &error) ||
        !parse_host_port(gateway_default_irc, &gateway_settings.irc_server, &error)) {
        gateway_error(error);
    }
    switch (read_gateway_options(argc, argv, &gateway_settings, &error)) {
        case gateway_command::help:
            print_gateway_usage(stdout);
            return 0;
        case gateway_command::wrong:
            gateway_error(error);
        case gateway_command::run:
            break;
    }
    load_gateway_tables();
    const net_socket listener = open_listener(gateway_settings.listen_at);
    std::printf("gateway listening on %s, IRC server %s\n", endpoint_text(gateway_settings.listen_at).c_str(),
                endpoint_text(gateway_settings.irc_server).c_str());
    accept_links(listener);
}
