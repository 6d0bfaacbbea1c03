#include "relay/rotation_connect.h"

#include <cstdio>

#include "fail/socket_error.h"
#include "link/proxy_connect.h"
#include "link/server_connect.h"
#include "platform/system.h"
#include "relay/relay_traffic.h"

namespace {

// One attempt on a fresh socket: a socket whose attempt failed is in no state to try again.
connect_result attempt_connection(net_endpoint to, rotation_watch* w, net_socket* server, net_error* error) {
    *server = net_tcp_socket(error);
    // No descriptor or buffer for a socket: the connect ends, saying why, and the host is kept.
    if (*server == net_invalid_socket) return connect_result::wait_failed;
    relay_send_at_once(*server);
    const connect_result result =
        connect_watching(*server, to, server_connect_limit_ms, w->client, &w->client_ended, error);
    if (result != connect_result::connected) {
        net_close(*server);
        *server = net_invalid_socket;
    }
    return result;
}

// How an attempt through LUMET_PROXY came out, beyond what connect_result says.
enum class via_proxy { open, host_failed, proxy_failed, client_gone, wait_failed };

// On a connection to the proxy that stands: its handshake toward the target, within what is
// left of the attempt's limit. said gets the proxy's word on a failure.
via_proxy open_way(net_socket server, const server_target_record& target, long long began, rotation_watch* w,
                   char* said, size_t said_size, net_error* error) {
    proxy_way way;
    proxy_step step = proxy_way_begin(&way, server, &server_proxy, target.host, target.port);
    bool gone = false;
    const long long left = server_connect_limit_ms - (system_monotonic_ms() - began);
    const bool waited = step != proxy_step::wait ||
                        proxy_way_through(&way, server, left > 0 ? int(left) : 0, w->client, &w->client_ended, &gone,
                                          &step, error);
    std::snprintf(said, said_size, "%s", way.h.reason);
    if (!waited) return via_proxy::wait_failed;
    if (gone) return via_proxy::client_gone;
    if (step == proxy_step::open) return via_proxy::open;
    return step == proxy_step::host_failed ? via_proxy::host_failed : via_proxy::proxy_failed;
}

// Waits out a turn that is another's. false when the connect ends (out->result says why).
bool wait_turn(const server_turn& turn, rotation_watch* w, rotation_outcome* out) {
    if (w->client == net_invalid_socket) {
        system_sleep_ms(unsigned(turn.wait_ms));
        return true;
    }
    const net_wait_result seen = net_wait_client_gone(w->client, turn.wait_ms, w->client_ended, &out->error);
    if (seen == net_wait_result::peer_ended) w->client_ended = true;
    else if (seen == net_wait_result::peer_gone) out->result = rotation_result::client_gone;
    else if (seen == net_wait_result::wait_failed) out->result = rotation_result::no_resources;
    return seen != net_wait_result::peer_gone && seen != net_wait_result::wait_failed;
}

rotation_outcome take_turns(rotation_watch* w) {
    rotation_outcome out = {rotation_result::no_resources, net_invalid_socket, {}, {}};
    bool first_turn = true;
    uint32_t first_generation = 0;
    for (;;) {
        const server_turn turn = take_server_turn();
        if (first_turn) first_generation = turn.target.generation;
        if (w->on_turn && !w->on_turn(turn, first_turn, w->client_ended, w->context)) {
            out.result = rotation_result::stopped;
            return out;
        }
        first_turn = false;
        if (!turn.attempt) {
            if (!wait_turn(turn, w, &out)) return out;
            continue;
        }
        const long long began = system_monotonic_ms();
        const bool proxied = through_proxy();
        connect_result result = attempt_connection(proxied ? proxy_endpoint() : turn.target.address, w, &out.server,
                                                   &out.error);
        if (proxied && result == connect_result::server_failed) {
            // The proxy, not the host, did not answer: the host is kept.
            char said[proxy_said_size];
            std::snprintf(said, sizeof said, "it cannot be reached: %s", socket_error_reason(out.error));
            report_attempt(turn.target, turn.first, attempt_outcome::proxy_failed, began, {}, said);
            continue;
        }
        if (proxied && result == connect_result::connected) {
            char said[proxy_said_size];
            const via_proxy way = open_way(out.server, turn.target, began, w, said, sizeof said, &out.error);
            if (way != via_proxy::open) {
                net_close(out.server);
                out.server = net_invalid_socket;
            }
            if (way == via_proxy::host_failed) {
                report_attempt(turn.target, turn.first, attempt_outcome::failed_by_proxy, began, {}, said);
                continue;
            }
            if (way == via_proxy::proxy_failed) {
                report_attempt(turn.target, turn.first, attempt_outcome::proxy_failed, began, {}, said);
                continue;
            }
            if (way == via_proxy::client_gone) result = connect_result::peer_gone;
            if (way == via_proxy::wait_failed) result = connect_result::wait_failed;
        }
        switch (result) {
            case connect_result::connected:
                report_attempt(turn.target, turn.first, attempt_outcome::connected, began);
                say_connected(turn.target, first_generation);
                out.result = rotation_result::connected;
                out.target = turn.target;
                return out;
            case connect_result::server_failed:
                report_attempt(turn.target, turn.first, attempt_outcome::failed, began);
                continue;
            case connect_result::local_failed:
                report_attempt(turn.target, turn.first, attempt_outcome::failed_here, began, out.error);
                out.result = rotation_result::local_failure;
                return out;
            case connect_result::peer_gone:
                out.result = rotation_result::client_gone;
                break;
            case connect_result::wait_failed:
                out.result = rotation_result::no_resources;
                break;
        }
        report_attempt(turn.target, turn.first, attempt_outcome::abandoned, began);
        return out;
    }
}

} // namespace

rotation_outcome connect_through_rotation(rotation_watch* watch) {
    begin_connecting();
    const rotation_outcome out = take_turns(watch);
    end_connecting();
    return out;
}
