#pragma once
// A connect attempt driven to its outcome as a loop drives it: a wait over its two sockets for
// what the attempt asks, then a look, until it is no longer under way.
#include "link/server_connect.h"
#include "platform/net.h"
#include "platform/system.h"

inline connect_result drive_attempt(net_socket s, net_endpoint to, int limit_ms, net_socket watch, bool* watch_ended,
                                    net_error* error) {
    connect_attempt a;
    connect_result got = start_attempt(&a, s, to, limit_ms, watch, *watch_ended, error);
    while (got == connect_result::under_way) {
        const long long left = a.deadline - system_monotonic_ms();
        unsigned s_got = 0, watch_got = 0;
        if (net_wait_pair(s, attempt_server_wants(), watch,
                          watch == net_invalid_socket ? 0 : watched_peer_wants(a.watch_ended), left > 0 ? int(left) : 0,
                          &s_got, &watch_got, error) < 0)
            return connect_result::wait_failed;
        got = look_at_attempt(&a, system_monotonic_ms(), error);
    }
    *watch_ended = a.watch_ended;
    return got;
}
