#pragma once
// Who may use the listener: the clients LUMET_ALLOW lets in, and, on a listener other
// computers reach, at most clients_per_address at once from one address. The accept loop
// asks before anything is done for a client; a refused one is closed at once.
#include <cstdint>

#include "platform/net.h"

// Reads LUMET_ALLOW; a malformed list ends the process with a message naming the bad entry.
void load_allow_list();

// After the listener stands on bind_address: on an address other computers reach, one line
// says who may use lumet now, and the per-address limit applies from here on.
void announce_sharing(uint32_t bind_address);

// Whether the client at peer comes in. A refused one is named on the console, in one line a
// second at most however many come; the caller closes it. One that comes in holds its
// address's place until client_left.
bool admit_client(net_endpoint peer);
void client_left(uint32_t address);
