// lumet: relays IRC clients on a local port to the Orvix chat servers, framing and
// enciphering each line for the server and deciphering each frame for the client.
#include <cstdio>
#include <string>

#include "app/check.h"
#include "app/client_admission.h"
#include "app/command_line.h"
#include "app/hints.h"
#include "app/client_intake.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "console/console.h"
#include "frame/subkey_tables.h"
#include "link/server_target.h"
#include "log/traffic_log.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

// A stop from outside ends lumet once the log has written what was handed to it.
void before_stop() {
    finish_traffic_log();
    console_drain();
}

} // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: SIGUSR1 reopens the log and ends nothing, and a
    // stop (SIGINT, SIGTERM, SIGHUP) waits for the log's records.
    system_on_reopen_signal(reopen_traffic_log);
    system_on_stop_signal(before_stop);
    net_startup();
    system_ignore_broken_pipe();
    // A log grown to the file size limit is told as a write that fails, not a lumet gone.
    system_ignore_file_size_limit();
    system_unbuffer_stdout();
    hold_console_on_failed_start();
    const bool placeholder_hosts = load_service_config();
    load_allow_list();
    load_proxy_setting();
    proxy_settings.bind_address = resolve_host("127.0.0.1");
    proxy_settings.bind_port = default_port;
    // The usage banner opens the output (all but --version's), then what the options say.
    read_command_line(argc, argv);
    select_server({proxy_settings.bind_address, proxy_settings.bind_port}, placeholder_hosts ? no_server_hint : nullptr);
    if (proxy_settings.check) run_check(&subkey_tables);
    console_printf("- bind TCP port            %hu\n", proxy_settings.bind_port);
    open_traffic_log(proxy_settings.log_mode);
    const net_socket listener = create_listener(proxy_settings.bind_address, proxy_settings.bind_port);
    if (proxy_settings.bind_address != 0) {
        char dotted[16];
        net_format_ipv4(proxy_settings.bind_address, dotted);
        console_printf("\n- Connect your IRC clients to %s on port %hu\n", dotted, proxy_settings.bind_port);
    } else {
        console_printf("\n- Now the IRC clients can connect to this host on port %hu\n", proxy_settings.bind_port);
    }
    announce_sharing(proxy_settings.bind_address);
    console_printf("  This server accepts multiple clients simultaneously:\n\n");
    start_up_over();
    const std::string tables_named = subkey_tables_named();
    const relay_config relays = {&subkey_tables, proxy_settings.log_mode, relay_default_limits, client_left,
                                 tables_named.c_str(), say_client_came};
    accept_clients(listener, &relays);
}
