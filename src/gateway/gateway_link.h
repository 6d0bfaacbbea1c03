#pragma once
// One framed connection from lumet and the plain IRC connection opened for it.
#include "frame/subkey_tables.h"
#include "platform/net.h"

// The tables the gateway deciphers and enciphers with: lumet's rules (LUMET_SUBKEYS or the
// built-in ones). Set once before the first connection, read-only afterwards.
extern blowfish_tables gateway_tables;

// Connects one accepted framed connection to the IRC server, on the caller's thread, then
// hands the two to a relay loop, which relays them until either side ends, or a frame from
// lumet breaks the format, and closes both.
void run_gateway_link(net_socket framed, net_endpoint peer);
