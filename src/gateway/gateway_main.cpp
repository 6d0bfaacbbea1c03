// lumet-gateway: stands where an Orvix chat server would, in front of a plain IRC server,
// so lumet can be run and tried against any IRC server on this machine.
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "accept/listener.h"
#include "console/console.h"
#include "fail/socket_error.h"
#include "frame/subkey_tables.h"
#include "gateway/gateway_link.h"
#include "gateway/gateway_settings.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

[[noreturn]] void gateway_error(const std::string& why) {
    console_printf("\nError: %s\n", why.c_str());
    std::exit(1);  // after the console has caught up
}

// The same rules as lumet, so both ends hold the same tables.
void load_gateway_tables() {
    const char* path = std::getenv("LUMET_SUBKEYS");
    std::string error;
    if (!path || !*path) gateway_tables = default_subkey_tables();
    else if (!load_subkey_file(path, &gateway_tables, &error)) gateway_error("LUMET_SUBKEYS: " + error);
}

bool serve_link(net_socket framed, net_endpoint peer, void*) {
    run_gateway_link(framed, peer);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    net_startup();
    // A reader of standard output that has gone must not end the links.
    system_ignore_broken_pipe();
    system_unbuffer_stdout();
    std::string error;
    if (!parse_host_port(gateway_default_listen, &gateway_settings.listen_at, &error) ||
        !parse_host_port(gateway_default_irc, &gateway_settings.irc_server, &error)) {
        gateway_error(error);
    }
    switch (read_gateway_options(argc, argv, &gateway_settings, &error)) {
        case gateway_command::help: {
            const std::string usage = gateway_usage();
            console_write(usage.data(), usage.size());
            return 0;
        }
        case gateway_command::version:
            console_printf("lumet-gateway %s\n", LUMET_VERSION);
            return 0;
        case gateway_command::wrong:
            gateway_error(error);
        case gateway_command::run:
            break;
    }
    load_gateway_tables();
    net_error why = {};
    const net_socket listener = open_listener(gateway_settings.listen_at, &why);
    if (listener == net_invalid_socket)
        gateway_error("cannot listen on " + endpoint_text(gateway_settings.listen_at) + ": " + socket_error_reason(why));
    // The port it really got, for a listener on port 0.
    net_endpoint listening = gateway_settings.listen_at;
    listening.port = net_local_port(listener);
    console_printf("gateway listening on %s, IRC server %s\n", endpoint_text(listening).c_str(),
                   endpoint_text(gateway_settings.irc_server).c_str());
    accept_for_ever(listener, serve_link, nullptr, nullptr);
}
