/*
 * Decides at the door whether a client may come in, first by the allow list and then by a count of
 * clients per address. The list and the limit are set at start-up, before clients are admitted.
 * From then on each admission may take a place in the shared count, which the client's leaving
 * gives back, and refusals go to the console at a limited rate.
 */
#include "app/client_admission.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/allow_list.h"
#include "app/service_config.h"
#include "console/console.h"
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

// Refusals are said at most once a second; the ones left unsaid are counted into the next.
constexpr long long refusal_spacing_ms = 1000;
long long last_refusal_ms = 0;
// Needed because last_refusal_ms starts at 0: a refusal while the clock still reads under a second
// would otherwise go unsaid.
bool refused_before = false;
unsigned long unsaid_refusals = 0;

// With refusals at 5000, 5300, 5900 and 6200 ms, the first is printed, the next two are counted,
// and the fourth is printed with "and 2 more".
void say_refused(net_endpoint peer, const char* why) {
    const long long now = system_monotonic_ms();
    if (refused_before && now - last_refusal_ms < refusal_spacing_ms) {
        ++unsaid_refusals;
        return;
    }
    char dotted[16];
    net_format_ipv4(peer.address, dotted);
    if (unsaid_refusals > 0)
        console_printf("- refused a client from %s : %hu: %s (and %lu more since the last such line)\n", dotted,
                       peer.port, why, unsaid_refusals);
    else
        console_printf("- refused a client from %s : %hu: %s\n", dotted, peer.port, why);
    refused_before = true;
    last_refusal_ms = now;
    unsaid_refusals = 0;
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
    // A listener on loopback keeps limit_per_address false, so admit_client and client_left then
    // leave the count alone.
    if (bind_address != 0 && is_loopback_address(bind_address)) return;
    limit_per_address = true;
    if (allowed.networks.empty())
        console_printf("  Any computer that can reach this one may use it; set LUMET_ALLOW (such as "
                       "192.168.1.0/24) to limit that\n");
    else
        console_printf("  Only clients from LUMET_ALLOW may use it: %s\n", allow_list_text(allowed).c_str());
}

bool admit_client(net_endpoint peer) {
    if (!is_allowed(allowed, peer.address)) {
        say_refused(peer, "not in LUMET_ALLOW");
        return false;
    }
    // Comes after the list check, so a client refused by the list takes no place. Each client
    // admitted here needs one client_left with the same address, or its place stays taken.
    if (limit_per_address && !take_place(peer.address)) {
        char why[64];
        std::snprintf(why, sizeof why, "%zu clients from that address are in already", clients_per_address);
        say_refused(peer, why);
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
