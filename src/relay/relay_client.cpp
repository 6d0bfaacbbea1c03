#include "relay/relay_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "console/console.h"
#include "fail/socket_error.h"
#include "irc/irc_judge.h"
#include "link/connection_close.h"
#include "link/proxy_setting.h"
#include "link/server_target.h"
#include "log/terminal_text.h"
#include "log/traffic_log.h"
#include "platform/system.h"
#include "relay/relay_loops.h"
#include "relay/relay_traffic.h"
#include "relay/rotation_connect.h"

namespace {

// A client that waits hears why at most this often.
constexpr long long notice_spacing_ms = 10000;

// A relay's two connections, while the server's is being made.
struct relay_link {
    net_socket client;
    net_socket server;
    net_error error;  // why the connect phase failed on a failure of its own
    server_target_record target;  // the host the server connection stands on
};

// What ends a relay on a failure of its own (no descriptor, no memory, a failed wait); the
// other relays and the accept loop go on.
void say_relay_ended(net_error error) { console_printf("- relay ended: %s\n", socket_error_reason(error)); }

// What the connect phase knows of its client, kept here and not in the relay's record.
struct client_watch {
    net_socket client;
    uint32_t seen_generation;     // the host last seen; a newer one means a host was given up
    bool notice_due;              // a host was given up and the client has not been told
    uint32_t seen_proxy_failures; // the proxy's failures last seen; more means it failed again
    bool proxy_notice_due;        // the proxy failed and the client has not been told
    long long last_notice;        // when the client was last told; 0: never
};

// The IRC client hears why it waits, in a line of the server's own kind: of the host given up
// last (the target's record holds it until the next is given up). It never waits for the
// client: a notice that the client's socket cannot take whole now is left out, so no line is
// cut and a client that does not read holds up nobody.
void tell_client(net_socket client, const server_target_record& given_up) {
    const std::string why = given_up.given_up_why == host_failure::down         ? "does not answer"
                            : given_up.given_up_why == host_failure::unresolved ? "cannot be resolved"
                            : given_up.given_up_why == host_failure::group      ? "is a broadcast or multicast address"
                            : given_up.given_up_why == host_failure::by_proxy
                                ? std::string("cannot be reached through the proxy ") + proxy_shown(server_proxy) +
                                      " (" + given_up_said(given_up.generation) + ")"
                                : "is this machine itself";
    char line[256 + sizeof given_up.given_up_host + sizeof given_up.given_up_at + proxy_said_size];
    const int n = std::snprintf(line, sizeof line,
                                ":lumet NOTICE * :*** lumet: the chat server %s:%hu%s %s, trying the next\r\n",
                                given_up.given_up_host, given_up.given_up_port, given_up.given_up_at, why.c_str());
    if (n <= 0 || size_t(n) >= sizeof line) return;
    (void)net_try_send_whole(client, line, size_t(n), nullptr);
}

// The client hears that the proxy, not the chat server, is what fails; the host is kept.
void tell_client_proxy_failed(net_socket client) {
    const std::string line = std::string(":lumet NOTICE * :*** lumet: the proxy ") + proxy_shown(server_proxy) +
                             " failed: " + proxy_failure_said() + "; trying again\r\n";
    (void)net_try_send_whole(client, line.data(), line.size(), nullptr);
}

// Notes a host given up since the relay last looked, and tells the client when it is due. A
// client that has ended its stream hears of each host given up: that is also how a client
// that has closed for good is found out, as its system answers the notice with a reset.
bool follow_target(const server_turn& turn, bool first_turn, bool client_ended, void* context) {
    client_watch* w = static_cast<client_watch*>(context);
    const server_target_record& target = turn.target;
    if (first_turn) {
        w->seen_generation = target.generation;
        w->seen_proxy_failures = target.proxy_failures;
    }
    if (target.generation != w->seen_generation) {
        w->seen_generation = target.generation;
        w->notice_due = true;
    }
    if (target.proxy_failures != w->seen_proxy_failures) {
        w->seen_proxy_failures = target.proxy_failures;
        w->proxy_notice_due = true;
    }
    const long long now = system_monotonic_ms();
    if (w->proxy_notice_due && (client_ended || w->last_notice == 0 || now - w->last_notice >= notice_spacing_ms)) {
        tell_client_proxy_failed(w->client);
        w->proxy_notice_due = false;
        w->last_notice = now;
    }
    if (w->notice_due && (client_ended || w->last_notice == 0 || now - w->last_notice >= notice_spacing_ms)) {
        tell_client(w->client, target);
        w->notice_due = false;
        w->last_notice = now;
    }
    return true;
}

// The first line tells whether the tables are the server's; the bytes go on either way.
bool check_first_line(const uint8_t* text, size_t size) {
    const irc_start verdict = judge_irc_start(text, size);
    if (verdict == irc_start::not_irc)
        console_printf("- the server's text does not decipher: check the subkey tables (LUMET_SUBKEYS)\n");
    return verdict != irc_start::unsure;
}

// A server that cannot read the client's frames (its tables are not lumet's) waits for the end
// of a line that never ends, and says nothing: the console and the client hear so once. The
// client is told in a notice of the server's own kind, sent as the waiting notices are: whole
// or not at all, between texts, as no text has come.
// What a relay keeps of the host its server connection stands on, for the silent server's
// note: a relay at rest holds this much, not the whole record.
struct standing_server {
    char host[host_name_max + 1];
    uint16_t port;
    net_endpoint address;
    const char* tables_named;  // relay_config's
};

void say_server_silent(const void* context, net_socket client) {
    const standing_server& t = *static_cast<const standing_server*>(context);
    char at[address_after_name_size];
    address_after_name(t.host, t.address.address, at);
    // The tables' file name may be long: the words around it are never cut.
    const std::string why = "has said nothing in the " + std::to_string(relay_silent_ms / 1000) +
                            " s since the client's first line: its subkey tables are probably not " +
                            t.tables_named + ", so it cannot read the client's lines; run lumet --check";
    char room[terminal_escape_growth * sizeof t.host];
    console_printf("- the chat server %s:%hu%s %s\n", console_text(t.host, room, sizeof room), t.port, at, why.c_str());
    const std::string line = ":lumet NOTICE * :*** lumet: the chat server " + std::string(t.host) + ":" +
                             std::to_string(t.port) + at + " " + why + "\r\n";
    (void)net_try_send_whole(client, line.data(), line.size(), nullptr);
}

void end_relay(relay_link* link, uint32_t peer, const relay_config* config);

// A relay on its loop, from the hand-over to its end.
struct relay_run {
    relay_state r;
    standing_server server;
    uint32_t peer;
    const relay_config* config;
};

// A relay's one record for its whole life: its connect phase's, then in the same place its
// traffic's. A crowd that connects at once leaves no holes the size of a phase's record.
union relay_record {
    relay_record() {}
    ~relay_record() {}
    relay_run run;
    alignas(relay_run) unsigned char connecting[sizeof(relay_run)];  // a relay_connecting, made in place
};

// On the relay's loop, once it has ended: why, where it is not the peers' doing, then the close.
void relay_over(relay_state* r, relay_end end, void* context) {
    relay_run* run = static_cast<relay_run*>(context);
    if (end == relay_end::wait_failed) say_relay_ended(r->wait_error);
    if (end == relay_end::out_of_memory) console_printf("- relay ended: out of memory\n");
    if (end == relay_end::tls_client)
        console_printf("- the IRC client uses TLS, closed: connect it without TLS (lumet speaks plain IRC to it)\n");
    close_relay_sockets(r);
    free_relay_state(r);
    relay_link closed = {net_invalid_socket, net_invalid_socket, {}, {}};
    end_relay(&closed, run->peer, run->config);
    run->~relay_run();
    delete reinterpret_cast<relay_record*>(run);
}

// The relay's traffic in its record, once its server connection stands: null when it could
// not be had (said why), and the sockets are still link's.
relay_run* open_run(relay_record* record, const relay_link* link, uint32_t peer, const relay_config* config) {
    relay_run* run = new (&record->run) relay_run{};
    std::memcpy(run->server.host, link->target.host, sizeof run->server.host);
    run->server.port = link->target.port;
    run->server.address = link->target.address;
    run->server.tables_named = config->tables_named;
    run->peer = peer;
    run->config = config;
    const relay_options options = {config->limits, false, check_first_line, true,
                                   config->tables_named ? say_server_silent : nullptr, &run->server, relay_silent_ms};
    // Both sockets are non-blocking: the client's since the relay began, the server's since its connect.
    if (open_relay_state(&run->r, link->client, link->server, config->tables, config->log, options)) return run;
    console_printf("- relay ended: out of memory\n");
    run->~relay_run();
    return nullptr;
}

void end_relay(relay_link* link, uint32_t peer, const relay_config* config) {
    if (link->server != net_invalid_socket) net_close(link->server);
    // A client let go before its server connection stood: it sees the end of the stream, not
    // a reset for the lines it sent that nobody read.
    if (link->client != net_invalid_socket) close_connection(link->client, {.shut_sending = true, .drop_unread = true});
    if (config->client_closed) config->client_closed(peer);
    console_printf("  disconnected\n");
    log_disconnection(config->log);
}

// A relay in its connect phase, on its loop. What it knows of its client is kept here, not
// in the relay's record.
struct relay_connecting {
    rotation_connect rotation;
    client_watch notices;
    net_socket client;
    uint32_t peer;
    uint16_t peer_port;
    bool begun;  // its first step on the loop has said whose it is and set its socket up
    const relay_config* config;
};
static_assert(sizeof(relay_connecting) <= sizeof(relay_run), "a relay at rest holds no more for its connect phase");
static_assert(alignof(relay_connecting) <= alignof(relay_run));

relay_record* record_of(relay_connecting* c) { return reinterpret_cast<relay_record*>(c); }

void tell_client_came(const relay_config* config, net_endpoint peer) {
    if (config->client_came) config->client_came(peer);
}

// The relay's first step, on its loop: whose it is, said before anything else of it, and its
// client's socket made ready. This is done here and not where the client was accepted, so
// that a crowd arriving at once finds the accept loop taking connections and nothing else.
// False when the relay has ended (said why, all it held closed and freed).
bool begin_on_loop(relay_connecting* c) {
    c->begun = true;
    tell_client_came(c->config, {c->peer, c->peer_port});
    relay_link link = {c->client, net_invalid_socket, {}, {}};
    // From the start: nothing the connect phase sends the client may wait on it.
    if (net_set_nonblocking(c->client, &link.error)) {
        relay_send_at_once(c->client);
        return true;
    }
    const uint32_t peer = c->peer;
    const relay_config* config = c->config;
    relay_record* record = record_of(c);
    c->~relay_connecting();
    delete record;
    say_relay_ended(link.error);
    end_relay(&link, peer, config);
    return false;
}

// Connects to the current target, moving on with the shared rotation while that fails. The
// relay takes turns with the others: one tries a host first while the rest wait for its
// outcome, each watching its own client. A client that has ended its stream (a half-close, or
// a close not known yet) waits on like the others, its lines kept for the server that
// answers; its reset, or a failure on this machine's side, lets it go.
relay_phase_turn step_connecting(void* phase, unsigned server_got, unsigned client_got, bool target_moved) {
    relay_connecting* c = static_cast<relay_connecting*>(phase);
    if (!c->begun && !begin_on_loop(c)) return {relay_phase_next::over, 0, 0, 0, 0, -1, nullptr, nullptr, nullptr};
    if (!rotation_step(&c->rotation, server_got, client_got, target_moved)) {
        const rotation_wait w = rotation_waits_for(&c->rotation);
        return {relay_phase_next::wait, w.server, w.server_want, w.client, w.client_want, w.due_ms, nullptr, nullptr,
                nullptr};
    }
    const rotation_connect& got = c->rotation;
    relay_link link = {c->client, got.server, got.error, {}};
    const uint32_t peer = c->peer;
    const relay_config* config = c->config;
    const rotation_result result = got.result;
    if (result == rotation_result::connected) link.target = got.turn.target;
    relay_record* record = record_of(c);
    c->~relay_connecting();
    // The connection stands, through LUMET_PROXY's handshake too (a stage of the rotation's
    // connect, whose failures are the rotation's): the traffic goes on on this loop.
    if (result == rotation_result::connected) {
        if (relay_run* run = open_run(record, &link, peer, config))
            return {relay_phase_next::relay, 0, 0, 0, 0, -1, &run->r, relay_over, run};
    }
    delete record;
    if (result == rotation_result::no_resources) say_relay_ended(link.error);
    end_relay(&link, peer, config);
    return {relay_phase_next::over, 0, 0, 0, 0, -1, nullptr, nullptr, nullptr};
}

} // namespace

void relay_client(net_socket client, net_endpoint peer, const relay_config* config) {
    relay_link link = {client, net_invalid_socket, {}, {}};
    relay_record* record = new (std::nothrow) relay_record;
    if (!record) {
        tell_client_came(config, peer);
        console_printf("- relay ended: out of memory\n");
        end_relay(&link, peer.address, config);
        return;
    }
    relay_connecting* c = new (record->connecting) relay_connecting{};
    c->client = client;
    c->peer = peer.address;
    c->peer_port = peer.port;
    c->config = config;
    c->notices = {client, 0, false, 0, false, 0};
    rotation_open(&c->rotation, {client, false, follow_target, &c->notices});
    if (relay_phase_on_loop(step_connecting, c, &link.error)) return;
    c->~relay_connecting();
    delete record;
    tell_client_came(config, peer);
    say_relay_ended(link.error);
    end_relay(&link, peer.address, config);
}
