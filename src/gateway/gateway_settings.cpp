#include "gateway/gateway_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/ipv4_text.h"

gateway_settings_record gateway_settings;

namespace {

bool parse_port(const char* text, uint16_t* port) {
    if (!*text) return false;
    unsigned long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + unsigned(*p - '0');
        if (v > 65535) return false;
    }
    *port = uint16_t(v);
    return true;
}

} // namespace

// Appending piece by piece: "x" + std::string(...) trips a false -Wrestrict of GCC 12 at -O3.
static std::string quoted(const char* text) {
    std::string q = "\"";
    q += text;
    q += '"';
    return q;
}

bool parse_host_port(const char* text, net_endpoint* out, std::string* error) {
    std::string host = text;
    uint16_t port = out->port;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        if (!parse_port(host.c_str() + colon + 1, &port)) {
            *error = quoted(text) + ": the port must be a number from 0 to 65535";
            return false;
        }
        host.resize(colon);
    }
    if (host.empty()) {
        *error = quoted(text) + ": no host";
        return false;
    }
    uint32_t address = 0;
    if (!parse_ipv4_text(host.c_str(), &address) && !net_lookup_ipv4(host.c_str(), &address, nullptr)) {
        *error = "\"" + host + "\": unknown host";
        return false;
    }
    *out = {address, port};
    return true;
}

gateway_command read_gateway_options(int argc, const char* const* argv, gateway_settings_record* out, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) return gateway_command::help;
        const bool is_listen = !std::strcmp(arg, "-l") || !std::strcmp(arg, "--listen");
        const bool is_irc = !std::strcmp(arg, "-i") || !std::strcmp(arg, "--irc");
        if (!is_listen && !is_irc) {
            *error = "unknown option " + quoted(arg) + " (-h shows the options)";
            return gateway_command::wrong;
        }
        if (i + 1 >= argc) {
            *error = std::string(arg) + " needs a value, HOST:PORT";
            return gateway_command::wrong;
        }
        ++i;
        std::string why;
        if (!parse_host_port(argv[i], is_listen ? &out->listen_at : &out->irc_server, &why)) {
            *error = std::string(arg) + " " + why;
            return gateway_command::wrong;
        }
    }
    return gateway_command::run;
}

void print_gateway_usage(FILE* out) {
    std::fprintf(out,
                 "lumet-gateway: the chat-server side of lumet in front of a plain IRC server.\n"
                 "It accepts lumet's framed, enciphered connections and opens one plain TCP\n"
                 "connection to the IRC server for each.\n"
                 "\n"
                 "usage: lumet-gateway [-l HOST:PORT] [-i HOST:PORT]\n"
                 "  -l, --listen HOST:PORT  where lumet connects (default %s)\n"
                 "  -i, --irc HOST:PORT     the IRC server (default %s)\n"
                 "  -h, --help              this text\n"
                 "\n"
                 "Point lumet at it with: lumet -s %s\n"
                 "The subkey tables come from the file LUMET_SUBKEYS names, as for lumet.\n",
                 gateway_default_listen, gateway_default_irc, gateway_default_listen);
}

std::string endpoint_text(net_endpoint e) {
    char dotted[16];
    net_format_ipv4(e.address, dotted);
    return std::string(dotted) + ":" + std::to_string(e.port);
}
