#pragma once
// A connection attempt to a server, made while the peer it is for is watched: lumet's relay
// connects for its IRC client, the gateway for lumet's connection.
#include "platform/net.h"

// An attempt with no outcome after this long fails as timed out: a host that is down might
// otherwise hold it for minutes.
constexpr int server_connect_limit_ms = 21000;

enum class connect_result {
    connected,      // the connection stands (s is non-blocking)
    server_failed,  // the server's answer: refused, unreachable, reset or no answer in time
    local_failed,   // this machine could not make the attempt (no local port, address,
                    // buffer, descriptor...): it says nothing about the server
    peer_gone,      // the watched peer reset its connection meanwhile
    wait_failed,    // the wait itself failed
    under_way,      // no outcome yet
};

// Whether a failed connect is the server's answer rather than this machine's own trouble.
bool is_server_answer(net_error error);

// A connect under way, stepped by whoever waits on its socket: a relay loop, or --check's own.
// Meanwhile the peer it is for (watch, which may be net_invalid_socket) is watched without
// taking its bytes: its end sets watch_ended and the attempt goes on, its reset gives up.
struct connect_attempt {
    net_socket s;
    long long deadline;  // monotonic ms: no outcome by then is a time-out
    net_socket watch;
    bool watch_ended;
};

// Starts connecting s (a fresh socket) to `to` within limit_ms: under_way, or at once
// connected or a failure (*error says why).
connect_result start_attempt(connect_attempt* a, net_socket s, net_endpoint to, int limit_ms, net_socket watch,
                             bool watch_ended, net_error* error);

// Looks at the attempt now, without waiting: when its socket or its peer was found ready, or
// its time has come. A connection that stands wins over the peer's reset, so what the peer
// sent before it went is still relayed. under_way while there is no outcome and time is left.
// *error says why whenever it is not connected or under way.
connect_result look_at_attempt(connect_attempt* a, long long now, net_error* error);

// What the attempt's two sockets are to be watched for while it is under way.
unsigned attempt_server_wants();
unsigned watched_peer_wants(bool ended);
