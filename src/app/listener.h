#pragma once
#include <cstdint>

#include "platform/net.h"
#include "relay/relay_client.h"

// A listening IPv4 TCP socket with address reuse; socket, option and bind failures end the
// process through the fatal reporter.
net_socket create_listener(uint32_t address, uint16_t port);

// Runs relay_client(client) on a new detached thread; false if it could not be started. The
// client's place (client_admission) is given back when the relay ends.
bool start_relay(net_socket client, uint32_t peer);

// Accepts IRC clients for ever, one relay each, working with config. After a failed accept
// it goes on with the same listener a second later.
[[noreturn]] void accept_clients(net_socket listener, const relay_config* config);
