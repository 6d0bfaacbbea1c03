#pragma once
// The connect through the shared rotation, taken by each relay and by --check: turns on the
// current target (take_server_turn), one attempt on a fresh socket when the turn is this one's,
// each attempt reported to the rotation (report_attempt, say_connected).
#include <cstdint>

#include "link/proxy_connect.h"
#include "link/server_connect.h"
#include "link/server_target.h"
#include "platform/net.h"

enum class rotation_result {
    connected,      // server is the connection, standing and non-blocking
    stopped,        // the caller's on_turn said no more
    client_gone,    // the watched client reset meanwhile
    local_failure,  // this machine could not make an attempt (error says why): the host is kept
    no_resources,   // no socket, or a wait failed (error says why)
};

// Who the connect is for. client is watched meanwhile without taking its bytes (may be
// net_invalid_socket: the waits between turns are then plain sleeps); client_ended says its
// end has been seen, and it waits on like the others, its lines kept for the server that
// answers. on_turn (may be null) sees each turn before it is taken, with first_turn on the
// first; false stops the connect.
struct rotation_watch {
    net_socket client;
    bool client_ended;
    bool (*on_turn)(const server_turn& turn, bool first_turn, bool client_ended, void* context);
    void* context;
};

struct rotation_outcome {
    rotation_result result;
    net_socket server;            // when connected; else net_invalid_socket
    server_target_record target;  // the host it stands on, when connected
    net_error error;              // why, on a failure of this machine's
};

// The connect as states, for a loop that waits on many relays' sockets at once: a turn to
// take, a wait for the next one (another relay tries the host, or the pace holds), an
// attempt under way on its socket; then its outcome.
// handshaking: through LUMET_PROXY, the proxy's connection stands and its handshake is under
// way, within the attempt's limit.
enum class rotation_stage { start, waiting, attempting, handshaking, done };

struct rotation_connect {
    rotation_watch watch;
    rotation_stage stage;
    bool first_turn;
    uint32_t first_generation;
    long long until;           // waiting: when to look at the target again (monotonic ms)
    server_turn turn;          // attempting: the turn the attempt is for; connected: the host it stands on
    long long began;           // attempting: when it began
    connect_attempt attempt;   // attempting, and its deadline while handshaking
    proxy_way* way;            // handshaking: held only meanwhile
    // done: how (server and error as in rotation_outcome); attempting: server is the attempt's
    rotation_result result;
    net_socket server;
    net_error error;
};

// A connect for watch, not begun yet: its first step takes the first turn.
void rotation_open(rotation_connect* c, const rotation_watch& watch);

// One step, when the attempt's socket or the client was found ready (server_got, client_got;
// 0: nothing), when the time asked for has come, or when the target has moved (a lookup's
// answer: a waiting connect looks again at once). True once done: c->result says how, and the
// connect no longer counts among those that wait. The first step begins the connect.
bool rotation_step(rotation_connect* c, unsigned server_got, unsigned client_got, bool target_moved);

// What the connect waits for now, until it is done: its attempt's socket (net_invalid_socket
// between attempts) and the client, each with what to watch it for, and when to be stepped
// though nothing is seen (monotonic ms).
struct rotation_wait {
    net_socket server;
    unsigned server_want;
    net_socket client;
    unsigned client_want;
    long long due_ms;
};
rotation_wait rotation_waits_for(const rotation_connect* c);

// Ends a connect that is not done (its relay is let go): the attempt under way is dropped and
// the connect counts no more among those that wait.
void rotation_abandon(rotation_connect* c);

// The same connect, whole, on the caller's thread with a wait of its own (--check: one
// connection). A server's failure gives the host up and the next turn follows; anything
// else ends the connect.
rotation_outcome connect_through_rotation(rotation_watch* watch);
