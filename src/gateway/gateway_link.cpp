#include "gateway/gateway_link.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "console/console.h"
#include "fail/socket_error.h"
#include "gateway/gateway_settings.h"
#include "link/server_connect.h"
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

} // namespace

void run_gateway_link(net_socket framed, net_endpoint peer) {
    const std::string who = endpoint_text(peer);
    const std::string irc_text = endpoint_text(gateway_settings.irc_server);
    console_printf("connection from %s -> IRC server %s\n", who.c_str(), irc_text.c_str());
    relay_send_at_once(framed);
    net_error error = {};
    const net_socket irc = net_tcp_socket(&error);
    if (irc != net_invalid_socket) relay_send_at_once(irc);
    // lumet's end while connecting is read again by the relay; only its reset gives up.
    bool framed_ended = false;
    const connect_result connected =
        irc == net_invalid_socket
            ? connect_result::local_failed
            : connect_watching(irc, gateway_settings.irc_server, server_connect_limit_ms, framed, &framed_ended, &error);
    if (connected != connect_result::connected) {
        if (connected == connect_result::peer_gone)
            console_printf("closed %s: lumet side failed while the IRC server %s was being reached\n", who.c_str(),
                           irc_text.c_str());
        else if (connected == connect_result::local_failed)
            console_printf("closed %s: no connection to the IRC server %s from this machine (%s)\n", who.c_str(),
                           irc_text.c_str(), socket_error_reason(error));
        else
            console_printf("closed %s: IRC server %s unreachable (%s)\n", who.c_str(), irc_text.c_str(),
                           socket_error_reason(error));
        if (irc != net_invalid_socket) net_close(irc);
        net_close(framed);
        return;
    }
    // The gateway is the chat server's side: the IRC server's lines become frames for lumet,
    // lumet's frames become plain text for the IRC server.
    gateway_run* run = new (std::nothrow) gateway_run{};
    // Past a frame from lumet that breaks the format nothing is sure; lumet's text is whatever
    // its client sent.
    const relay_options options = {{relay_default_limits.quiet_ms, relay_default_limits.quiet_ms,
                                     relay_default_limits.stall_ms},
                                   true, nullptr, false, nullptr, nullptr, 0};
    if (!run || !open_relay_state(&run->r, irc, framed, &gateway_tables, log_target::none, options)) {
        console_printf("closed %s: out of memory\n", who.c_str());
        delete run;
        net_close(irc);
        net_close(framed);
        return;
    }
    run->who = who;
    (void)net_set_nonblocking(framed, nullptr);  // the IRC side is non-blocking since its connect
    // The link goes on on a relay loop, and this thread ends.
    if (relay_on_loop(&run->r, link_over, run, &error)) return;
    free_relay_state(&run->r);
    delete run;
    net_close(irc);
    net_close(framed);
    console_printf("closed %s: %s\n", who.c_str(), socket_error_reason(error));
}
