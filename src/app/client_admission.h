#pragma once
// Who may use the listener: the clients LUMET_ALLOW lets in (and 127.0.0.1 always), and, on a
// listener other computers reach, at most clients_per_address at once from one address. The
// accept loop asks before anything is done for a client; a refused one is told why and
// closed, and the accept loop never waits for it.
#include <cstdint>

#include "platform/net.h"

// Reads LUMET_ALLOW; a malformed list ends the process with a message naming the bad entry.
void load_allow_list();

// After the listener stands on bind_address: on an address other computers reach, one line
// says who may use lumet now, and the per-address limit applies from here on.
void announce_sharing(uint32_t bind_address);

// Whether the client on s at peer comes in. A refused one gets one ERROR line saying why,
// sent without waiting, then the end of lumet's stream; the socket is then admission's own,
// and tend_refusals closes it. Each refusal is named on the console, in one line a second at
// most however many come. One that comes in holds its address's place until client_left.
bool admit_client(net_socket s, net_endpoint peer);
void client_left(uint32_t address);

// For the accept loop, between clients: says the refusals left unsaid once their second is
// over (without waiting for another client to come), and closes the refused clients whose
// moment has come. The milliseconds until it has more to do, or -1 when nothing waits.
int tend_refusals();
