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
};

// Whether a failed connect is the server's answer rather than this machine's own trouble.
bool is_server_answer(net_error error);

// Connects s to `to` within limit_ms. Meanwhile the peer of watch (which may be
// net_invalid_socket) is watched without taking its bytes: its end sets *watch_ended and the
// attempt goes on, its reset gives up. A connection that stands wins over both, so what the
// peer sent before it went is still relayed. *error says why whenever it is not connected.
connect_result connect_watching(net_socket s, net_endpoint to, int limit_ms, net_socket watch, bool* watch_ended,
                                net_error* error);
