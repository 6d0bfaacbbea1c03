#pragma once
// The listener and its accept loop, for lumet and the gateway alike.
#include <cstdint>

#include "platform/net.h"
#include "relay/relay_client.h"

// A listening IPv4 TCP socket with address reuse and the longest queue the system takes; or
// net_invalid_socket with the failing call's error in *error: the socket, the option, the
// bind or the listen.
net_socket open_listener(net_endpoint at, net_error* error);

// lumet's listener: a socket, option, bind or listen failure ends the process through the
// fatal reporter, the port in use with the hint that names it.
net_socket create_listener(uint32_t address, uint16_t port);

// What the accept loop hands each accepted connection to: false when it could not be taken
// on, and the loop closes it.
using accept_handler = bool (*)(net_socket accepted, net_endpoint peer, void* context);

// What the accept loop does between clients (may be null): what is due now, returning the
// milliseconds it may wait for a client before it is called again (-1: as long as it takes).
using idle_handler = int (*)();

// Accepts for ever, handing each connection to serve, and calling tend before each wait for
// a client. After a failed accept it says so and goes on with the same listener a second
// later.
[[noreturn]] void accept_for_ever(net_socket listener, accept_handler serve, void* context, idle_handler tend);

// Runs relay_client(client) on a new detached thread; false if it could not be started. The
// client's place (client_admission) is given back through config->client_closed.
bool start_relay(net_socket client, uint32_t peer);

// Accepts IRC clients for ever, one relay each, working with config.
[[noreturn]] void accept_clients(net_socket listener, const relay_config* config);
