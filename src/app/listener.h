#pragma once
#include <cstdint>

#include "platform/net.h"
#include "relay/relay_client.h"

// A listening IPv4 TCP socket with address reuse; socket, option and bind failures end the
// process through the fatal reporter.
net_socket create_listener(uint32_t address, uint16_t port);

// True when a relay to server would come back to a listener at bind: a server at 0.0.0.0,
// at the bind address and port, or, with a listener on every interface (bind address 0),
// at a 127.x.x.x or other address of this machine on the bind port.
bool is_own_listener(net_endpoint server, net_endpoint bind);

// At start-up: ends the process with a message when the selected server is this proxy's
// own listener, which would relay every client to itself.
void refuse_relay_to_itself();

// Runs relay_client(client) on a new detached thread; false if it could not be started.
bool start_relay(net_socket client);

// Accepts IRC clients for ever, one relay each, working with config. After a failed accept
// it goes on with the same listener a second later.
[[noreturn]] void accept_clients(net_socket listener, const relay_config* config);
