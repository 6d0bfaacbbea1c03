#pragma once
// The relay loops: a few threads, one for each processor up to relay_loops_most, each moving
// many relays as their sockets become ready and their timers fall due: first a relay's connect
// phase (its own steps, below), then its traffic (the relay's steps, relay_traffic.h). An
// accepted connection is handed to the loop with the fewest relays and stays there until it
// ends.
#include "platform/net.h"
#include "relay/relay_traffic.h"

// Loops at most, whatever the processors: up to this many relays each have a processor of
// their own, as a relay that chats beside one that streams answers later.
constexpr unsigned relay_loops_most = 16;

// Called on the relay's loop once it has ended, with why: the relay's sockets and state are
// the callee's again, to close and free, and the loop forgets them.
using relay_ended = void (*)(relay_state* r, relay_end end, void* context);

// What a connect phase does after a step.
enum class relay_phase_next {
    wait,   // wait for what it asks
    relay,  // its connection stands: the traffic begins on the same loop
    over,   // it has ended, and closed and freed all it held
};

struct relay_phase_turn {
    relay_phase_next next;
    // wait: the phase's two sockets (the server's, while a connect is under way, and the peer's
    // it is for; net_invalid_socket for none), what each is watched for, and when the phase is
    // stepped though nothing is seen (monotonic ms; -1: never).
    net_socket server;
    unsigned server_want;
    net_socket client;
    unsigned client_want;
    long long due_ms;
    // relay: the traffic, open, its sockets non-blocking; ended(traffic, end, context) once it
    // ends. The phase's sockets are the traffic's now. Between the connect and this, a step of
    // the phase's own may still talk to the server (a handshake) and hand the traffic what it
    // read behind the answer (relay_traffic.h's relay_take_early).
    relay_state* traffic;
    relay_ended ended;
    void* context;
};

// A phase's step, on its loop: first with nothing seen, then with what its sockets were found
// ready for (0: nothing; its time came), or with target_moved when the chat server's target has
// moved since (a lookup's answer, for a phase that waits for its turn on it). A socket it
// closes is one it no longer names in its turn; its next socket may have the same number.
using relay_phase_step = relay_phase_turn (*)(void* phase, unsigned server_got, unsigned client_got,
                                              bool target_moved);

// Hands a connect phase to the loop with the fewest relays (the first one starts the first
// loop); its first step comes there. False when no loop could be had (*error says why): the
// phase is still the caller's.
bool relay_phase_on_loop(relay_phase_step step, void* phase, net_error* error);

// Wakes every loop's phases that wait on the target: from the thread that moved it.
void relay_loops_target_moved();
