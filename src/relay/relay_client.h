#pragma once
#include <cstdint>

#include "frame/subkey_tables.h"
#include "log/traffic_log.h"
#include "platform/net.h"
#include "relay/relay_traffic.h"

// What every relay works with, set once at start-up and read-only afterwards.
struct relay_config {
    const blowfish_tables* tables;  // the chat service's subkey tables
    log_target log;
    relay_limits limits;  // relay_default_limits (shorter in tests)
    // Told the client's address once its socket is closed, before "disconnected" is said:
    // whoever reads that line and comes back finds the client gone. May be null.
    void (*client_closed)(uint32_t address);
    // The subkey tables in force as a line names them, for a server that never answers
    // ("lumet's built-in ones (LUMET_SUBKEYS is unset)").
    const char* tables_named;
    // Told on the relay's loop before anything else is said of the relay: whose it is (the
    // console's and the log's line of a new client). The accept loop only hands the client
    // over. May be null.
    void (*client_came)(net_endpoint peer);
};

// Relays one IRC client to the chat server until either side closes: client lines go out
// as frames, server frames come back as plain text. The relay is handed at once to a relay
// loop (relay_loops.h), which makes its server connection and then moves its traffic; this
// never waits. Owns and closes both sockets; peer is the client's, handed to config->client_came
// and (its address) to config->client_closed.
void relay_client(net_socket client, net_endpoint peer, const relay_config* config);
