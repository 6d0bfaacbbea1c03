#include "relay/rotation_connect.h"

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
        switch (attempt_connection(turn.target.address, w, &out.server, &out.error)) {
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
