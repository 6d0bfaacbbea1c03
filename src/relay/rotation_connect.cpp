#include "relay/rotation_connect.h"

#include <cstdio>
#include <new>

#include "fail/socket_error.h"
#include "link/proxy_connect.h"
#include "link/server_connect.h"
#include "platform/system.h"
#include "relay/relay_traffic.h"

namespace {

void finish(rotation_connect* c, rotation_result result) {
    c->result = result;
    c->stage = rotation_stage::done;
    end_connecting();
}

void drop_server(rotation_connect* c) {
    net_close(c->server);
    c->server = net_invalid_socket;
}

void drop_way(rotation_connect* c) {
    delete c->way;
    c->way = nullptr;
}

// The handshake's outcome, once it has one. True when the connect goes on with the next turn.
bool way_over(rotation_connect* c, proxy_step step) {
    const char* said = c->way->h.reason;
    if (step == proxy_step::open) {
        drop_way(c);
        report_attempt(c->turn.target, c->turn.first, attempt_outcome::connected, c->began);
        say_connected(c->turn.target, c->first_generation);
        finish(c, rotation_result::connected);
        return false;
    }
    drop_server(c);
    report_attempt(c->turn.target, c->turn.first,
                   step == proxy_step::host_failed ? attempt_outcome::failed_by_proxy : attempt_outcome::proxy_failed,
                   c->began, {}, said);
    drop_way(c);
    return true;
}

// Through LUMET_PROXY the attempt went to the proxy: once it stands, the handshake names the
// host, within what is left of the attempt's limit. True when the connect goes on with the
// next turn.
bool proxy_attempt_over(rotation_connect* c, connect_result result) {
    if (result == connect_result::server_failed) {
        // The proxy, not the host, did not answer: the host is kept.
        char said[proxy_said_size];
        std::snprintf(said, sizeof said, "it cannot be reached: %s", socket_error_reason(c->error));
        drop_server(c);
        report_attempt(c->turn.target, c->turn.first, attempt_outcome::proxy_failed, c->began, {}, said);
        return true;
    }
    c->way = new (std::nothrow) proxy_way;
    if (!c->way) {
        drop_server(c);
        report_attempt(c->turn.target, c->turn.first, attempt_outcome::abandoned, c->began);
        c->error = {};
        finish(c, rotation_result::no_resources);
        return false;
    }
    c->stage = rotation_stage::handshaking;
    const proxy_step step = proxy_way_begin(c->way, c->server, &server_proxy, c->turn.target.host, c->turn.target.port);
    return step != proxy_step::wait && way_over(c, step);
}

// A step of the handshake: the client's end or reset, then what the proxy sent, then the limit.
bool handshake_step(rotation_connect* c) {
    if (c->watch.client != net_invalid_socket) {
        const net_wait_result seen = net_wait_client_gone(c->watch.client, 0, c->watch.client_ended, &c->error);
        if (seen == net_wait_result::peer_ended) c->watch.client_ended = true;
        if (seen == net_wait_result::peer_gone || seen == net_wait_result::wait_failed) {
            drop_server(c);
            drop_way(c);
            report_attempt(c->turn.target, c->turn.first, attempt_outcome::abandoned, c->began);
            finish(c, seen == net_wait_result::peer_gone ? rotation_result::client_gone : rotation_result::no_resources);
            return false;
        }
    }
    proxy_step step = proxy_way_read(c->way, c->server);
    if (step == proxy_step::wait && system_monotonic_ms() >= c->attempt.deadline) step = proxy_way_timed_out(c->way);
    return step != proxy_step::wait && way_over(c, step);
}

// The attempt's outcome, reported to the rotation. True when the connect goes on with the
// next turn.
bool attempt_over(rotation_connect* c, connect_result result) {
    if (through_proxy() && (result == connect_result::connected || result == connect_result::server_failed))
        return proxy_attempt_over(c, result);
    if (result != connect_result::connected) {
        net_close(c->server);
        c->server = net_invalid_socket;
    }
    switch (result) {
        case connect_result::connected:
            report_attempt(c->turn.target, c->turn.first, attempt_outcome::connected, c->began);
            say_connected(c->turn.target, c->first_generation);
            finish(c, rotation_result::connected);
            return false;
        case connect_result::server_failed:
            report_attempt(c->turn.target, c->turn.first, attempt_outcome::failed, c->began);
            return true;
        case connect_result::local_failed:
            report_attempt(c->turn.target, c->turn.first, attempt_outcome::failed_here, c->began, c->error);
            finish(c, rotation_result::local_failure);
            return false;
        case connect_result::peer_gone:
            report_attempt(c->turn.target, c->turn.first, attempt_outcome::abandoned, c->began);
            finish(c, rotation_result::client_gone);
            return false;
        case connect_result::wait_failed:
        case connect_result::under_way:
            break;
    }
    report_attempt(c->turn.target, c->turn.first, attempt_outcome::abandoned, c->began);
    finish(c, rotation_result::no_resources);
    return false;
}

// One attempt on a fresh socket: a socket whose attempt failed is in no state to try again.
// True when the connect goes on with the next turn at once.
bool begin_attempt(rotation_connect* c, const server_turn& turn) {
    c->turn = turn;
    c->began = system_monotonic_ms();
    c->stage = rotation_stage::attempting;
    c->server = net_tcp_socket(&c->error);
    // No descriptor or buffer for a socket: the connect ends, saying why, and the host is kept.
    if (c->server == net_invalid_socket) return attempt_over(c, connect_result::wait_failed);
    relay_send_at_once(c->server);
    const net_endpoint to = through_proxy() ? proxy_endpoint() : turn.target.address;
    const connect_result started = start_attempt(&c->attempt, c->server, to,
                                                 server_connect_limit_ms, c->watch.client, c->watch.client_ended,
                                                 &c->error);
    if (started == connect_result::under_way) return false;
    return attempt_over(c, started);
}

// Takes turns until one is a wait or an attempt under way, or the connect ends.
void take_turns(rotation_connect* c) {
    for (;;) {
        const server_turn turn = take_server_turn();
        if (c->first_turn) c->first_generation = turn.target.generation;
        const bool first = c->first_turn;
        c->first_turn = false;
        if (c->watch.on_turn && !c->watch.on_turn(turn, first, c->watch.client_ended, c->watch.context))
            return finish(c, rotation_result::stopped);
        if (!turn.attempt) {
            c->stage = rotation_stage::waiting;
            c->until = system_monotonic_ms() + turn.wait_ms;
            return;
        }
        if (!begin_attempt(c, turn)) return;
    }
}

// Between turns: the client's end lets it look again at once (it waits on like the others,
// its lines kept for the server that answers), its reset ends the connect.
void wait_turn(rotation_connect* c, bool target_moved) {
    if (c->watch.client != net_invalid_socket) {
        const net_wait_result seen = net_wait_client_gone(c->watch.client, 0, c->watch.client_ended, &c->error);
        if (seen == net_wait_result::peer_gone) return finish(c, rotation_result::client_gone);
        if (seen == net_wait_result::wait_failed) return finish(c, rotation_result::no_resources);
        if (seen == net_wait_result::peer_ended) {
            c->watch.client_ended = true;
            target_moved = true;
        }
    }
    if (target_moved || system_monotonic_ms() >= c->until) take_turns(c);
}

} // namespace

void rotation_open(rotation_connect* c, const rotation_watch& watch) {
    *c = {};
    c->watch = watch;
    c->stage = rotation_stage::start;
    c->first_turn = true;
    c->result = rotation_result::no_resources;
    c->server = net_invalid_socket;
}

bool rotation_step(rotation_connect* c, unsigned, unsigned, bool target_moved) {
    // What the sockets were found ready for is looked at again, without waiting: the same
    // looks tell the outcome whatever woke the step.
    switch (c->stage) {
        case rotation_stage::start:
            begin_connecting();
            take_turns(c);
            break;
        case rotation_stage::waiting:
            wait_turn(c, target_moved);
            break;
        case rotation_stage::attempting: {
            const connect_result seen = look_at_attempt(&c->attempt, system_monotonic_ms(), &c->error);
            c->watch.client_ended = c->attempt.watch_ended;
            if (seen != connect_result::under_way && attempt_over(c, seen)) take_turns(c);
            break;
        }
        case rotation_stage::handshaking:
            if (handshake_step(c)) take_turns(c);
            break;
        case rotation_stage::done:
            break;
    }
    return c->stage == rotation_stage::done;
}

rotation_wait rotation_waits_for(const rotation_connect* c) {
    rotation_wait w = {net_invalid_socket, 0, c->watch.client, 0, -1};
    if (c->stage == rotation_stage::done) return {net_invalid_socket, 0, net_invalid_socket, 0, -1};
    if (c->watch.client != net_invalid_socket) w.client_want = watched_peer_wants(c->watch.client_ended);
    if (c->stage == rotation_stage::start) w.due_ms = 0;
    if (c->stage == rotation_stage::waiting) w.due_ms = c->until;
    if (c->stage == rotation_stage::attempting) {
        w.server = c->server;
        w.server_want = attempt_server_wants();
        w.due_ms = c->attempt.deadline;
    }
    if (c->stage == rotation_stage::handshaking) {
        w.server = c->server;
        w.server_want = net_readable;
        w.due_ms = c->attempt.deadline;
    }
    // Where the wait does not report all of it, the connect looks for itself this often.
    if (net_loop_look_ms > 0 && w.due_ms >= 0) {
        const long long look = system_monotonic_ms() + net_loop_look_ms;
        if (look < w.due_ms) w.due_ms = look;
    }
    return w;
}

void rotation_abandon(rotation_connect* c) {
    if (c->stage == rotation_stage::done) return;
    if (c->stage == rotation_stage::attempting || c->stage == rotation_stage::handshaking) {
        report_attempt(c->turn.target, c->turn.first, attempt_outcome::abandoned, c->began);
        drop_server(c);
        drop_way(c);
    }
    if (c->stage != rotation_stage::start) end_connecting();
    c->stage = rotation_stage::done;
}

rotation_outcome connect_through_rotation(rotation_watch* watch) {
    rotation_connect c;
    rotation_open(&c, *watch);
    // One connection: a wait over its two sockets, as the loop's for many.
    bool done = rotation_step(&c, 0, 0, false);
    while (!done) {
        const rotation_wait w = rotation_waits_for(&c);
        const long long left = w.due_ms < 0 ? -1 : w.due_ms - system_monotonic_ms();
        unsigned server_got = 0, client_got = 0;
        if (w.server_want == 0 && w.client_want == 0) {
            // Nothing to watch between turns: a plain sleep.
            system_sleep_ms(unsigned(left > 0 ? left : 0));
            done = rotation_step(&c, 0, 0, false);
            continue;
        }
        const int waited = net_wait_pair(w.server, w.server_want, w.client, w.client_want,
                                         left < 0 ? -1 : int(left), &server_got, &client_got, &c.error);
        if (waited < 0) {
            rotation_abandon(&c);
            c.result = rotation_result::no_resources;
            break;
        }
        done = rotation_step(&c, server_got, client_got, false);
    }
    watch->client_ended = c.watch.client_ended;
    rotation_outcome out = {c.result, c.server, {}, c.error};
    if (c.result == rotation_result::connected) out.target = c.turn.target;
    return out;
}
