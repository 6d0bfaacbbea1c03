#pragma once
// The gateway's settings: where it listens for framed connections and which IRC server it
// opens a plain connection to for each of them.
#include <string>

#include "platform/net.h"

struct gateway_settings_record {
    net_endpoint listen_at;  // framed side, lumet connects here
    net_endpoint irc_server; // plain side
};

// The process-wide record: written at start-up, read-only afterwards.
extern gateway_settings_record gateway_settings;

// 127.0.0.2 keeps the default off 127.0.0.1, which lumet refuses as a server.
constexpr const char* gateway_default_listen = "127.0.0.2:6668";
constexpr const char* gateway_default_irc = "127.0.0.1:6667";

// Reads HOST:PORT (or HOST alone, keeping *out's port): HOST dotted or a name to look up,
// PORT 1 to 65535, or also 0 with any_port (a listener on any free port). On failure says why
// in *error.
bool parse_host_port(const char* text, net_endpoint* out, std::string* error, bool any_port = false);

enum class gateway_command { run, help, version, wrong };

// Fills *out from the options; for wrong, *error says what is wrong.
gateway_command read_gateway_options(int argc, const char* const* argv, gateway_settings_record* out, std::string* error);

// The text -h prints.
std::string gateway_usage();

// "A.B.C.D:P"
std::string endpoint_text(net_endpoint e);
