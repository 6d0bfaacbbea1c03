/*
 * Turns command-line text into the gateway's two endpoints, and endpoints back into text for
 * messages. The defaults must be in the record before the options are read, because a missing port
 * is taken from the endpoint being replaced. Failures go back to the caller as text; nothing here
 * prints or exits.
 */
#include "gateway/gateway_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/ipv4_text.h"
#include "platform/net.h"

gateway_settings_record gateway_settings;

// Appending piece by piece: "x" + std::string(...) trips a false -Wrestrict of GCC 12 at -O3.
static std::string quoted(const char* text) {
    std::string q = "\"";
    q += text;
    q += '"';
    return q;
}

// *out is written only after both port and host have been accepted, so a failure leaves it as it
// was. With port 6667 in *out, "localhost" gives port 6667 and "localhost:7000" gives 7000.
bool parse_host_port(const char* text, net_endpoint* out, std::string* error, bool any_port) {
    std::string host = text;
    uint16_t port = out->port;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const char* digits = host.c_str() + colon + 1;
        if (any_port && std::strcmp(digits, "0") == 0) {
            port = 0;
        } else if (!read_port(digits, &port)) {
            *error = quoted(text) + (any_port ? ": the port must be a number from 1 to 65535, or 0 for any free one"
                                              : ": the port must be a number from 1 to 65535");
            return false;
        }
        // digits points into host's own buffer, so the cut has to wait until the port has been
        // read.
        host.resize(colon);
    }
    if (host.empty()) {
        *error = quoted(text) + ": no host";
        return false;
    }
    uint32_t address = 0;
    // The lookup runs only when the text is not a dotted address; it asks for one address, and a
    // count of 0 is the failure.
    if (!parse_ipv4_text(host.c_str(), &address) && net_lookup_ipv4(host.c_str(), &address, 1, nullptr) == 0) {
        *error = "\"" + host + "\": unknown host";
        return false;
    }
    *out = {address, port};
    return true;
}

gateway_command read_gateway_options(int argc, const char* const* argv, gateway_settings_record* out, std::string* error) {
    // Options take effect in order, and help or version ends the reading at once, leaving later
    // arguments unchecked.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) return gateway_command::help;
        if (!std::strcmp(arg, "--version")) return gateway_command::version;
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
        // The next argument is the value whatever it looks like: in "-l -h", "-h" is read as a
        // host.
        ++i;
        std::string why;
        // A repeated option builds on the earlier one: "-i localhost:7000 -i localhost" keeps port
        // 7000.
        if (!parse_host_port(argv[i], is_listen ? &out->listen_at : &out->irc_server, &why, is_listen)) {
            *error = std::string(arg) + " " + why;
            return gateway_command::wrong;
        }
    }
    return gateway_command::run;
}

std::string gateway_usage() {
    char text[1024];
    // The arguments must follow the order of the three %s; snprintf cuts the text after 1023
    // characters.
    std::snprintf(text, sizeof text,
                 "lumet-gateway: the chat-server side of lumet in front of a plain IRC server.\n"
                 "It accepts lumet's framed, enciphered connections and opens one plain TCP\n"
                 "connection to the IRC server for each.\n"
                 "\n"
                 "usage: lumet-gateway [-l HOST:PORT] [-i HOST:PORT]\n"
                 "  -l, --listen HOST:PORT  where lumet connects (default %s);\n"
                 "                          port 0 takes any free port, and the gateway says which\n"
                 "  -i, --irc HOST:PORT     the IRC server (default %s)\n"
                 "  -h, --help              this text\n"
                 "      --version           the version\n"
                 "\n"
                 "Point lumet at it with: lumet -s %s\n"
                 "The subkey tables come from the file LUMET_SUBKEYS names, as for lumet.\n",
                 gateway_default_listen, gateway_default_irc, gateway_default_listen);
    return text;
}

std::string endpoint_text(net_endpoint e) {
    // The longest dotted form has 15 characters, plus the terminator.
    char dotted[16];
    net_format_ipv4(e.address, dotted);
    return std::string(dotted) + ":" + std::to_string(e.port);
}
