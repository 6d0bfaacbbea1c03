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

connect_result start_attempt(connect_attempt* a, net_socket s, net_endpoint to, int limit_ms, net_socket watch,
                             bool watch_ended, net_error* error) {
    *a = {s, system_monotonic_ms() + limit_ms, watch, watch_ended};
    const int started = net_start_connect(s, to, error);
    if (started > 0) return connect_result::connected;
    if (started < 0) return failure(*error);
    return connect_result::under_way;
}

connect_result look_at_attempt(connect_attempt* a, long long now, net_error* error) {
    net_error why = {};
    const int outcome = net_connect_outcome(a->s, &why);
    net_wait_result peer = net_wait_result::elapsed;
    if (a->watch != net_invalid_socket) peer = net_wait_client_gone(a->watch, 0, a->watch_ended, error);
    if (peer == net_wait_result::wait_failed) return connect_result::wait_failed;
    if (outcome > 0) return connect_result::connected;
    if (peer == net_wait_result::peer_gone) {
        *error = {code_reset, 0};
        return connect_result::peer_gone;
    }
    if (outcome < 0) {
        *error = why;
        return failure(why);
    }
    // The peer's end is kept for when the connection stands, and no longer watched for.
    if (peer == net_wait_result::peer_ended) a->watch_ended = true;
    if (now >= a->deadline) {
        *error = {code_timed_out, 0};
        return connect_result::server_failed;
    }
    return connect_result::under_way;
}

unsigned attempt_server_wants() { return net_writable; }

// Its end until it has come, then its reset alone: its bytes stay for the relay.
unsigned watched_peer_wants(bool ended) { return ended ? net_broken : net_hung_up; }
