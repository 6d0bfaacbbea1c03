#pragma once
// lumet's side of the accept loop: its listener's errors, who is let in, and a relay for each
// client let in.
#include <cstdint>

#include "platform/net.h"
#include "relay/relay_client.h"

// lumet's listener: a socket, option, bind or listen failure ends the process through the
// fatal reporter, the port in use with the hint that names it.
net_socket create_listener(uint32_t address, uint16_t port);

// A client let in, on its relay's loop: the console's line and the log's record of it.
void say_client_came(net_endpoint peer);

// Accepts IRC clients for ever, one relay each, working with config.
[[noreturn]] void accept_clients(net_socket listener, const relay_config* config);
