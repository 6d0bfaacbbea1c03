#pragma once
// One framed connection from lumet and the plain IRC connection opened for it.
#include "frame/subkey_tables.h"
#include "platform/net.h"

// The tables the gateway deciphers and enciphers with: lumet's rules (LUMET_SUBKEYS or the
// built-in ones). Set once before the first connection, read-only afterwards.
extern blowfish_tables gateway_tables;

// Hands one accepted framed connection to a relay loop at once: there it is connected to the
// IRC server, and the two are relayed until either side ends, or a frame from lumet breaks
// the format, and both are closed.
void run_gateway_link(net_socket framed, net_endpoint peer);
