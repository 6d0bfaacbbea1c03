#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "link/server_target.h"
#include "platform/net.h"

namespace {

bool is_option(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

[[noreturn]] void wrong_argument(const char* arg) {
    std::printf("\nError: wrong argument (%s)\n", arg);
    std::exit(1);
}

// The port after a colon: its leading decimal digits as atoi reads them, modulo 65536.
uint16_t port_value(const char* text) { return uint16_t(std::atoi(text)); }

void read_bind_value(const char* value) {
    std::string host = value;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        proxy_settings.bind_port = port_value(host.c_str() + colon + 1);
        host.resize(colon);
    }
    proxy_settings.bind_address = resolve_host(host.c_str());
    char dotted[16];
    net_format_ipv4(proxy_settings.bind_address, dotted);
    std::printf("- bind local interface:    %s : %hu\n", proxy_settings.bind_address ? dotted : "ANY",
                proxy_settings.bind_port);
}

void read_server_value(const char* value) {
    char* host = server_target.host;
    std::snprintf(host, sizeof server_target.host, "%s", value);
    if (char* colon = std::strchr(host, ':')) {
        server_target.port = port_value(colon + 1);
        *colon = '\0';
    }
}

} // namespace

void read_command_line(int argc, const char* const* argv) {
    if (argc < 2) return;
    if (!is_option(argv[1])) wrong_argument(argv[1]);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!is_option(arg)) wrong_argument(arg);
        if (std::strlen(arg) != 2) wrong_argument(arg);
        switch (arg[1]) {
            case 'h':
            case '?':
            case 'v':
            case '-':
                std::exit(0);
            case 'l':
                proxy_settings.log_mode = 1;
                break;
            case 'o':
                proxy_settings.log_mode = -1;
                break;
            case 'b':
            case 's':
                // The value is the next argument; an option left without one is wrong.
                if (i + 1 >= argc) wrong_argument(arg);
                ++i;
                if (arg[1] == 'b') read_bind_value(argv[i]);
                else read_server_value(argv[i]);
                break;
            default:
                std::printf("\nError: wrong command-line argument (%s)\n", arg);
                std::exit(1);
        }
    }
}
