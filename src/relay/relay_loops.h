#pragma once
// The relay loops: a few threads, one for each processor up to relay_loops_most, each moving
// the traffic of many relays with the relay's own steps (relay_traffic.h) as their sockets
// become ready and their timers fall due. A relay whose server connection stands is handed to
// the loop with the fewest relays and stays there until it ends.
#include "platform/net.h"
#include "relay/relay_traffic.h"

// Loops at most, whatever the processors: up to this many relays each have a processor of
// their own, as a relay that chats beside one that streams answers later.
constexpr unsigned relay_loops_most = 16;

// Called on the relay's loop once it has ended, with why: the relay's sockets and state are
// the callee's again, to close and free, and the loop forgets them.
using relay_ended = void (*)(relay_state* r, relay_end end, void* context);

// Moves r (open, its sockets non-blocking) on a loop until it ends, then calls
// ended(r, end, context) there. The first relay starts the first loop. False when no loop
// could be had or the relay could not be taken on (*error says why): r is still the caller's.
bool relay_on_loop(relay_state* r, relay_ended ended, void* context, net_error* error);
