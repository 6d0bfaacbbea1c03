/*
 * Runs one connect to its end while another socket is watched, and sorts a failure into the
 * server's answer or this machine's trouble. connect_watching starts the attempt, then loops on
 * net_wait_connect with the time left until its deadline; failure classifies socket errors by
 * their code. A deadline passed or a peer's reset stores a code from the same table, so the caller
 * reads one kind of error.
 */
#include "link/server_connect.h"

#include "platform/system.h"

namespace {

// The socket error table's codes (Windows Sockets numbering, as net_error carries them).
constexpr int code_net_unreachable = 10051;
constexpr int code_net_reset = 10052;
constexpr int code_aborted = 10053;
constexpr int code_reset = 10054;
constexpr int code_timed_out = 10060;
constexpr int code_refused = 10061;
constexpr int code_host_down = 10064;
constexpr int code_host_unreachable = 10065;

connect_result failure(net_error error) {
    return is_server_answer(error) ? connect_result::server_failed : connect_result::local_failed;
}

} // namespace

bool is_server_answer(net_error error) {
    switch (error.code) {
        case code_net_unreachable:
        case code_net_reset:
        case code_aborted:
        case code_reset:
        case code_timed_out:
        case code_refused:
        case code_host_down:
        case code_host_unreachable:
            return true;
        default:
            return false;
    }
}

connect_result connect_watching(net_socket s, net_endpoint to, int limit_ms, net_socket watch, bool* watch_ended,
                                net_error* error) {
    const long long deadline = system_monotonic_ms() + limit_ms;
    const int started = net_start_connect(s, to, error);
    if (started > 0) return connect_result::connected;
    if (started < 0) return failure(*error);
    for (;;) {
        // At or past the deadline the wait is made with 0 ms, so an outcome already there is still
        // seen before the attempt counts as timed out.
        const long long left = deadline - system_monotonic_ms();
        net_connect_seen seen;
        if (!net_wait_connect(s, watch, *watch_ended, left > 0 ? int(left) : 0, &seen, error))
            return connect_result::wait_failed;
        // Tested before the peer's state: a connection that completes in the same wait as the
        // peer's reset is reported as connected.
        if (seen.outcome > 0) return connect_result::connected;
        if (seen.peer == net_wait_result::peer_gone) {
            *error = {code_reset, 0};
            return connect_result::peer_gone;
        }
        if (seen.outcome < 0) {
            *error = seen.why;
            return failure(seen.why);
        }
        // The peer's end is kept for when the connection stands, and no longer watched for.
        if (seen.peer == net_wait_result::peer_ended) *watch_ended = true;
        else if (left <= 0) {
            *error = {code_timed_out, 0};
            return connect_result::server_failed;
        }
    }
}
