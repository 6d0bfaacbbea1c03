#include "app/client_admission.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/allow_list.h"
#include "app/service_config.h"
#include "console/console.h"
#include "link/connection_close.h"
#include "platform/system.h"

namespace {

allow_list allowed;
// Set once at start-up, before the first client.
bool limit_per_address = false;

// Clients in per address, while the limit applies.
std::mutex count_lock;
// Holds just the addresses with at least one client in, as client_left erases an entry that falls
// to zero.
std::unordered_map<uint32_t, size_t> clients_in;

enum class refusal { not_listed, address_full };

// The accept loop alone refuses and tends today; the lock keeps that from mattering.
std::mutex refusal_lock;

// Refusals are said at most once a second. The ones left unsaid are counted into the next
// line, which names the last of them; it comes when the second is over, as the accept loop
// tends, or with the next refusal after it.
constexpr long long refusal_spacing_ms = 1000;
long long last_refusal_ms = 0;
bool refused_before = false;
unsigned long unsaid_refusals = 0;
net_endpoint last_unsaid = {};
refusal last_unsaid_why = refusal::not_listed;

// A refused client's socket is kept a moment after its ERROR line and the end of lumet's
// stream, what it sends read and dropped: closed with its lines unread, it would be reset, and
// a reset can take the ERROR line from a client that has not read it yet. A flood keeps at
// most closing_most of them; the oldest is closed early to make room.
struct closing_client {
    net_socket s;
    long long close_at;
};
constexpr size_t closing_most = 64;
constexpr long long closing_ms = 1000;
std::deque<closing_client> closing;

void say_refused(net_endpoint peer, refusal why, unsigned long more, long long now) {
    char dotted[16];
    net_format_ipv4(peer.address, dotted);
    char reason[64];
    if (why == refusal::not_listed) std::snprintf(reason, sizeof reason, "not in LUMET_ALLOW");
    else std::snprintf(reason, sizeof reason, "%zu clients from that address are in already", clients_per_address);
    if (more > 0)
        console_printf("- refused a client from %s : %hu: %s (and %lu more since the last such line)\n", dotted,
                       peer.port, reason, more);
    else
        console_printf("- refused a client from %s : %hu: %s\n", dotted, peer.port, reason);
    refused_before = true;
    last_refusal_ms = now;
    unsaid_refusals = 0;
}

void note_refusal(net_endpoint peer, refusal why) {
    const long long now = system_monotonic_ms();
    if (refused_before && now - last_refusal_ms < refusal_spacing_ms) {
        ++unsaid_refusals;
        last_unsaid = peer;
        last_unsaid_why = why;
        return;
    }
    say_refused(peer, why, unsaid_refusals, now);
}

// What the refused client's IRC client shows: why, and what to do.
int client_line(net_endpoint peer, refusal why, char* line, size_t size) {
    char dotted[16];
    net_format_ipv4(peer.address, dotted);
    if (why == refusal::not_listed)
        return std::snprintf(line, size,
                             "ERROR :Closing link: lumet: %s is not in LUMET_ALLOW; add it there where lumet runs\r\n",
                             dotted);
    return std::snprintf(line, size, "ERROR :Closing link: lumet: %zu clients from %s are in already; close one first\r\n",
                         clients_per_address, dotted);
}

// Its stream was ended with the ERROR line.
void finish_closing(net_socket s) { close_connection(s, {.shut_sending = false, .drop_unread = true}); }

void refuse(net_socket s, net_endpoint peer, refusal why) {
    std::lock_guard<std::mutex> hold(refusal_lock);
    note_refusal(peer, why);
    char line[160];
    const int n = client_line(peer, why, line, sizeof line);
    // A new socket holds nothing yet: the short line goes in whole at once, never waiting on
    // the client, or (a client already gone) not at all.
    if (n <= 0 || size_t(n) >= sizeof line || !net_set_nonblocking(s, nullptr)) {
        net_close(s);
        return;
    }
    (void)net_try_send_whole(s, line, size_t(n), nullptr);
    (void)net_shutdown_send(s, nullptr);
    if (closing.size() >= closing_most) {
        finish_closing(closing.front().s);
        closing.pop_front();
    }
    closing.push_back({s, system_monotonic_ms() + closing_ms});
}

bool take_place(uint32_t address) {
    std::lock_guard<std::mutex> hold(count_lock);
    // A new address starts at 0 here, below the limit, so it is counted at once.
    size_t& in = clients_in[address];
    if (in >= clients_per_address) return false;
    ++in;
    return true;
}

} // namespace

void load_allow_list() {
    const char* text = std::getenv("LUMET_ALLOW");
    if (!text || !*text) return;
    std::string error;
    if (!parse_allow_list(text, &allowed, &error)) config_error("LUMET_ALLOW: " + error);
}

void announce_sharing(uint32_t bind_address) {
    if (bind_address != 0 && is_loopback_address(bind_address)) return;
    limit_per_address = true;
    if (allowed.networks.empty())
        console_printf("  Any computer that can reach this one may use it; set LUMET_ALLOW (such as "
                       "192.168.1.0/24) to limit that\n");
    else
        console_printf("  Only clients from 127.0.0.1 and LUMET_ALLOW may use it: %s\n",
                       allow_list_text(allowed).c_str());
}

bool admit_client(net_socket s, net_endpoint peer) {
    if (!lets_in(allowed, peer.address)) {
        refuse(s, peer, refusal::not_listed);
        return false;
    }
    if (limit_per_address && !take_place(peer.address)) {
        refuse(s, peer, refusal::address_full);
        return false;
    }
    return true;
}

void client_left(uint32_t address) {
    if (!limit_per_address) return;
    std::lock_guard<std::mutex> hold(count_lock);
    const auto at = clients_in.find(address);
    if (at != clients_in.end() && --at->second == 0) clients_in.erase(at);
}

int tend_refusals() {
    std::lock_guard<std::mutex> hold(refusal_lock);
    const long long now = system_monotonic_ms();
    long long next = -1;
    if (unsaid_refusals > 0) {
        const long long due = last_refusal_ms + refusal_spacing_ms;
        if (now >= due) say_refused(last_unsaid, last_unsaid_why, unsaid_refusals - 1, now);
        else next = due;
    }
    while (!closing.empty() && closing.front().close_at <= now) {
        finish_closing(closing.front().s);
        closing.pop_front();
    }
    if (!closing.empty() && (next < 0 || closing.front().close_at < next)) next = closing.front().close_at;
    return next < 0 ? -1 : int(next - now);
}
