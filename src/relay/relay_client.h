#pragma once
#include "platform/net.h"

// Relays one IRC client to the chat server until either side closes: client lines go out
// as frames, server frames come back as plain text. Owns and closes both sockets.
int relay_client(net_socket client);
