#include "gateway/gateway_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "console/console.h"
#include "fail/socket_error.h"
#include "gateway/gateway_settings.h"
#include "link/server_connect.h"
#include "platform/system.h"
#include "relay/relay_loops.h"
#include "relay/relay_traffic.h"

blowfish_tables gateway_tables;

namespace {

// Why a link ended, in words for the console; bad_frame_text holds them for a bad frame.
const char* end_reason(const relay_state* r, relay_end end, char* bad_frame_text, size_t size) {
    switch (end) {
        case relay_end::wait_failed:
            return socket_error_reason(r->wait_error);
        case relay_end::bad_frame:
            // Past a frame that breaks the format, nothing says where the next one starts.
            std::snprintf(bad_frame_text, size, "bad frame (frame length %zu)", r->bad_frame_length);
            return bad_frame_text;
        case relay_end::out_of_memory:
            return "out of memory";
        case relay_end::stalled:
            return r->to_frames.waiting_count > 0 ? "lumet side took nothing" : "IRC server took nothing";
        case relay_end::finished:
        case relay_end::quiet:
        case relay_end::tls_client:  // lumet's own check: the gateway leaves refuse_tls off
            break;
    }
    const relay_direction* first = r->ended_first;
    const bool from_lumet = first == &r->to_texts;
    if (first && first->input == relay_input::failed) return from_lumet ? "lumet side failed" : "IRC server failed";
    return from_lumet ? "lumet side left" : "IRC server left";
}

// A link on its relay loop, from the hand-over to its end.
struct gateway_run {
    relay_state r;
    std::string who;
};

void link_over(relay_state* r, relay_end end, void* context) {
    gateway_run* run = static_cast<gateway_run*>(context);
    char bad_frame_text[64];
    const char* why = end_reason(r, end, bad_frame_text, sizeof bad_frame_text);
    close_relay_sockets(r);
    free_relay_state(r);
    console_printf("closed %s: %s\n", run->who.c_str(), why);
    delete run;
}

// A link while its IRC connection is being made, on its loop.
struct gateway_connecting {
    net_socket framed;
    net_socket irc;
    std::string who;
    bool started;
    connect_attempt attempt;
};

relay_phase_turn waiting_for(const gateway_connecting* c) {
    long long due = c->attempt.deadline;
    // Where the wait does not report all of it, the link looks for itself this often.
    if (net_loop_look_ms > 0) due = std::min(due, system_monotonic_ms() + net_loop_look_ms);
    return {relay_phase_next::wait, c->irc, attempt_server_wants(), c->framed,
            watched_peer_wants(c->attempt.watch_ended), due, nullptr, nullptr, nullptr};
}

relay_phase_turn link_closed(gateway_connecting* c) {
    if (c->irc != net_invalid_socket) net_close(c->irc);
    net_close(c->framed);
    delete c;
    return {relay_phase_next::over, 0, 0, 0, 0, -1, nullptr, nullptr, nullptr};
}

// The link's relay once its IRC connection stands. The gateway is the chat server's side: the
// IRC server's lines become frames for lumet, lumet's frames become plain text for the IRC
// server.
relay_phase_turn link_connected(gateway_connecting* c) {
    gateway_run* run = new (std::nothrow) gateway_run{};
    // Past a frame from lumet that breaks the format nothing is sure; lumet's text is whatever
    // its client sent.
    const relay_options options = {{relay_default_limits.quiet_ms, relay_default_limits.quiet_ms,
                                     relay_default_limits.stall_ms},
                                   true, nullptr, false, nullptr, nullptr, 0};
    if (!run || !open_relay_state(&run->r, c->irc, c->framed, &gateway_tables, log_target::none, options)) {
        console_printf("closed %s: out of memory\n", c->who.c_str());
        delete run;
        return link_closed(c);
    }
    run->who = c->who;
    delete c;
    return {relay_phase_next::relay, 0, 0, 0, 0, -1, &run->r, link_over, run};
}

// lumet's end while connecting is read again by the relay; only its reset gives up.
relay_phase_turn step_link(void* phase, unsigned, unsigned, bool) {
    gateway_connecting* c = static_cast<gateway_connecting*>(phase);
    const std::string irc_text = endpoint_text(gateway_settings.irc_server);
    net_error error = {};
    connect_result got;
    if (!c->started) {
        c->started = true;
        c->irc = net_tcp_socket(&error);
        if (c->irc != net_invalid_socket) relay_send_at_once(c->irc);
        got = c->irc == net_invalid_socket ? connect_result::local_failed
                                           : start_attempt(&c->attempt, c->irc, gateway_settings.irc_server,
                                                           server_connect_limit_ms, c->framed, false, &error);
    } else {
        got = look_at_attempt(&c->attempt, system_monotonic_ms(), &error);
    }
    if (got == connect_result::under_way) return waiting_for(c);
    if (got == connect_result::connected) return link_connected(c);
    if (got == connect_result::peer_gone)
        console_printf("closed %s: lumet side failed while the IRC server %s was being reached\n", c->who.c_str(),
                       irc_text.c_str());
    else if (got == connect_result::local_failed || got == connect_result::wait_failed)
        console_printf("closed %s: no connection to the IRC server %s from this machine (%s)\n", c->who.c_str(),
                       irc_text.c_str(), socket_error_reason(error));
    else
        console_printf("closed %s: IRC server %s unreachable (%s)\n", c->who.c_str(), irc_text.c_str(),
                       socket_error_reason(error));
    return link_closed(c);
}

} // namespace

void run_gateway_link(net_socket framed, net_endpoint peer) {
    const std::string who = endpoint_text(peer);
    const std::string irc_text = endpoint_text(gateway_settings.irc_server);
    console_printf("connection from %s -> IRC server %s\n", who.c_str(), irc_text.c_str());
    relay_send_at_once(framed);
    net_error error = {};
    gateway_connecting* c = new (std::nothrow) gateway_connecting{framed, net_invalid_socket, who, false, {}};
    if (c && net_set_nonblocking(framed, &error) && relay_phase_on_loop(step_link, c, &error)) return;
    if (!c) error = {10055, 0};  // WSAENOBUFS
    delete c;
    net_close(framed);
    console_printf("closed %s: %s\n", who.c_str(), socket_error_reason(error));
}
