#include "link/server_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "console/console.h"
#include "fail/socket_error.h"
#include "link/host_template.h"
#include "link/ipv4_text.h"
#include "link/proxy_setting.h"
#include "log/terminal_text.h"
#include "platform/system.h"

server_target_record server_target = {"", 6668, 0, {0, 0}};

namespace {

// A host name as the console shows it: escaped on a terminal, as it may be anything.
struct shown_host {
    char text[terminal_escape_growth * sizeof server_target_record::host];
};
const char* shown(const char* host, shown_host* room) { return console_text(host, room->text, sizeof room->text); }

std::mutex target_lock;

// The proxy's words, under target_lock: for the host given up at said_generation, and for its
// own last failure.
char host_said[proxy_said_size] = "";
uint32_t said_generation = 0;
char proxy_said[proxy_said_size] = "";

// One lookup or first attempt of a new host a second, however many relays wait.
constexpr int step_spacing_ms = 1000;
// How often a waiting relay looks at the target again: every look_again_ms while few wait,
// and less often for more, up to once a second, so that all of them together look about
// look_rate times a second.
constexpr int look_again_ms = 50;
constexpr int look_rate = 400;

// Up to 20 relays stay at 50 ms, 100 look every 250 ms, and from 400 on the wait stays at 1000 ms.
int look_again_after(uint32_t connecting) {
    const long long ms = 1000LL * connecting / look_rate;
    return ms < look_again_ms ? look_again_ms : ms > 1000 ? 1000 : int(ms);
}

constexpr const char* loopback_message =
    "\nError: the server's IP is a local IP (%s), check your hosts file (probably you\n"
    "       have used zandor_proxy and forgot to remove the server's entry):\n\n"
    " Windows 95/98/Me          c:\\windows\\hosts\n"
    " Windows NT/2000           c:\\winnt\\system32\\drivers\\etc\\hosts\n"
    " Windows XP                c:\\windows\\system32\\drivers\\etc\\hosts\n"
    " Unix/Linux                /etc/hosts\n\nPress ENTER to exit\n";

bool is_local_loopback(uint32_t address) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

// What no one chat server answers at: the broadcast address, or a multicast group.
const char* group_address_kind(uint32_t address) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    if (address == 0xffffffffu) return "a broadcast";
    if (b[0] >= 224 && b[0] <= 239) return "a multicast";
    return nullptr;
}

// Forms the next default host when the host is empty or of the default family; any other
// host stays, to be resolved again.
// True when it formed one.
bool form_next_host(server_target_record& t) {
    // A host outside the family keeps its name, so giving it up leads to a fresh lookup of the
    // same host.
    if (t.host[0] != '\0' && !has_family_prefix(host_template, t.host)) return false;
    // With the default template and rotation 0, successive calls form orvix02, orvix01, orvix03
    // and so on.
    t.rotation = next_rotation_number(t.rotation);
    format_default_host(host_template, t.rotation, t.host, sizeof t.host);
    return true;
}

bool is_address_text(const char* host) {
    uint32_t address;
    return parse_ipv4_text(host, &address) && address != 0xffffffffu;
}

void announce_server(const server_target_record& t) {
    char dotted[16];
    net_format_ipv4(t.address.address, dotted);
    if (!through_proxy()) {
        console_printf("- server:                  %s : %hu\n", dotted, t.port);
        return;
    }
    // The proxy resolves a name; an address goes to it as one.
    shown_host room;
    const char* host = is_address_text(t.host) ? dotted : shown(t.host, &room);
    console_printf("- server:                  %s : %hu via %s\n", host, t.port, proxy_shown(server_proxy).c_str());
}

// Gives up the current address, at is_at (the address judged or tried; 0 when the name did
// not resolve): the host's next address follows, and after its last the next host. The caller
// holds target_lock.
void give_up_host(host_failure why, long long step_began, uint32_t is_at = 0, const char* said = "") {
    server_target_record& t = server_target;
    std::memcpy(t.given_up_host, t.host, sizeof t.host);
    t.given_up_port = t.port;
    t.given_up_why = why;
    std::snprintf(host_said, sizeof host_said, "%s", said);
    said_generation = t.generation + 1;
    if (why == host_failure::unresolved) t.given_up_at[0] = '\0';
    else address_after_name(t.host, is_at, t.given_up_at);
    if (why != host_failure::unresolved && t.address_index + 1 < t.address_count) {
        ++t.address_index;
    } else {
        form_next_host(t);
        t.address_count = t.address_index = 0;
    }
    ++t.generation;
    t.resolved = false;
    t.answering = false;
    t.following = 0;
    t.busy = false;
    t.next_step_at = step_began + step_spacing_ms;
}

// A lookup for the host of one generation, run without the lock; or, for a host whose
// addresses are known, the judgment of the next of them.
struct lookup_job {
    uint32_t generation;
    long long began;
    char host[host_name_max + 1];
    uint16_t port;
    bool next_address;  // address is the host's next one: nothing is looked up
    uint32_t address;
};

void run_lookup(lookup_job* job) {
    uint32_t found[host_addresses_max];
    size_t count = 1;
    // Through a proxy a name is the proxy's to resolve: it stands as it is.
    const bool by_name = through_proxy() && !job->next_address && !is_address_text(job->host);
    if (job->next_address) found[0] = job->address;
    else if (by_name) found[0] = 0;
    else count = try_resolve_host_all(job->host, found, host_addresses_max);
    const uint32_t address = count > 0 ? found[0] : 0;
    host_failure why = host_failure::none;
    if (count == 0) why = host_failure::unresolved;
    else if (by_name) why = host_failure::none;
    else if (is_local_loopback(address)) why = host_failure::loopback;
    else if (group_address_kind(address)) why = host_failure::group;
    else if (is_own_listener({address, job->port}, server_target.listener)) why = host_failure::itself;

    std::lock_guard<std::mutex> hold(target_lock);
    server_target_record& t = server_target;
    if (t.generation != job->generation) return;  // given up meanwhile: the result is for nobody
    shown_host room;
    if (!job->next_address) {
        // Through a proxy nothing is looked up: an address is only judged.
        if (!through_proxy())
            console_printf("- resolv hostname:         %s ... %s\n", shown(job->host, &room),
                           why == host_failure::unresolved ? "failed" : "ok");
        std::memcpy(t.addresses, found, count * sizeof found[0]);
        t.address_count = uint8_t(count);
        t.address_index = 0;
    }
    char dotted[16];
    net_format_ipv4(address, dotted);
    switch (why) {
        case host_failure::none:
            t.address = {address, t.port};
            t.resolved = true;
            t.busy = false;
            announce_server(t);
            return;
        case host_failure::unresolved:
            console_printf("- the server %s:%hu cannot be resolved, I try the next\n", shown(t.host, &room), t.port);
            break;
        case host_failure::loopback:
            console_printf("- the server %s:%hu resolves to 127.0.0.1 (check your hosts file), I try the next\n",
                           shown(t.host, &room), t.port);
            break;
        case host_failure::group:
            console_printf("- the server %s:%hu resolves to %s, %s address, I try the next\n", shown(t.host, &room),
                           t.port, dotted, group_address_kind(address));
            break;
        default:
            if (address == 0)
                console_printf("- the server %s:%hu resolves to 0.0.0.0, which is this machine, I try the next\n",
                               shown(t.host, &room), t.port);
            else
                console_printf("- the server %s:%hu resolves to %s, this proxy's own listener, I try the next\n",
                               shown(t.host, &room), t.port, dotted);
            break;
    }
    give_up_host(why, job->began, address);
}

// Told once a lookup's answer is in the record, on the lookup's thread.
std::atomic<void (*)()> target_moved_hook{nullptr};

// Name lookups run on a few threads of their own, started as lookups come and kept: a lookup
// may take seconds, and no relay loop waits for one. A lookup is for the current host alone
// (one at a time, but for one given up meanwhile that has not come back yet).
constexpr unsigned lookup_threads_most = 2;

struct lookup_pool {
    std::mutex lock;
    std::condition_variable work;
    std::deque<lookup_job> jobs;
    unsigned threads = 0;
    unsigned idle = 0;
};
lookup_pool lookups;

void lookup_thread(void*) {
    std::unique_lock<std::mutex> hold(lookups.lock);
    for (;;) {
        ++lookups.idle;
        lookups.work.wait(hold, [] { return !lookups.jobs.empty(); });
        --lookups.idle;
        lookup_job job = lookups.jobs.front();
        lookups.jobs.pop_front();
        hold.unlock();
        run_lookup(&job);
        if (void (*hook)() = target_moved_hook.load()) hook();
        hold.lock();
    }
}

// False when no thread runs for lookups and none could start.
bool queue_lookup(const lookup_job& job) {
    const std::lock_guard<std::mutex> hold(lookups.lock);
    lookups.jobs.push_back(job);
    if (lookups.idle == 0 && lookups.threads < lookup_threads_most && system_start_thread(lookup_thread, nullptr))
        ++lookups.threads;
    if (lookups.threads == 0) {
        lookups.jobs.pop_back();
        return false;
    }
    lookups.work.notify_one();
    return true;
}

// A name lookup goes to the lookup threads. An address needs none, nor does a host's next
// address, nor a lookup that cannot have one: those are judged at once.
void start_lookup(const lookup_job& job) {
    uint32_t address;
    if (!job.next_address && !through_proxy() && (!parse_ipv4_text(job.host, &address) || address == 0xffffffffu)) {
        if (queue_lookup(job)) return;
        // No thread to look the name up on: the host is kept, and looked up again a second later.
        std::lock_guard<std::mutex> hold(target_lock);
        server_target_record& t = server_target;
        shown_host room;
        console_printf("- no thread could start to look up %s, I try again in a second (the system is out of "
                       "threads or memory)\n",
                       shown(job.host, &room));
        if (t.generation != job.generation) return;
        t.busy = false;
        t.next_step_at = job.began + step_spacing_ms;
        return;
    }
    lookup_job inline_job = job;
    run_lookup(&inline_job);
}

} // namespace

uint8_t next_rotation_number(uint8_t n) {
    if (n == 0) return 2;
    if (n == 2) return 1;
    if (n == 1) return 3;
    // The cast wraps 255 to 0, so host 00 is formed as well, and 2 follows it.
    return uint8_t(n + 1);
}

bool try_resolve_host(const char* name, uint32_t* address) { return try_resolve_host_all(name, address, 1) > 0; }

size_t try_resolve_host_all(const char* name, uint32_t* addresses, size_t room) {
    if (parse_ipv4_text(name, addresses) && *addresses != 0xffffffffu) return 1;
    return net_lookup_ipv4(name, addresses, room, nullptr);
}

const char* address_after_name(const char* host, uint32_t address, char* out) {
    uint32_t given;
    out[0] = '\0';
    // Through a proxy lumet never learns a name's address.
    if (through_proxy() || (parse_ipv4_text(host, &given) && given != 0xffffffffu)) return out;
    char dotted[16];
    net_format_ipv4(address, dotted);
    std::snprintf(out, address_after_name_size, " (%s)", dotted);
    return out;
}

uint32_t resolve_host(const char* name) {
    uint32_t address;
    if (try_resolve_host(name, &address)) return address;
    shown_host room;
    console_printf(unresolved_host_message, shown(name, &room));
    std::exit(1);
}

bool is_own_listener(net_endpoint server, net_endpoint bind) {
    if (server.address == 0) return true;
    if (server.port != bind.port) return false;
    if (server.address == bind.address) return true;
    if (bind.address != 0) return false;
    const uint8_t first_byte = reinterpret_cast<const uint8_t*>(&server.address)[0];
    return first_byte == 127 || net_is_local_address(server.address);
}

bool through_proxy() { return server_proxy.kind != proxy_kind::none; }

std::string given_up_said(uint32_t generation) {
    std::lock_guard<std::mutex> hold(target_lock);
    return generation == said_generation ? host_said : "";
}

std::string proxy_failure_said() {
    std::lock_guard<std::mutex> hold(target_lock);
    return proxy_said;
}

net_endpoint proxy_endpoint() { return {server_proxy.address, server_proxy.port}; }

namespace {

// Start-up's part for the proxy: its own name resolved, as it is lumet's to reach.
void select_proxy(net_endpoint listener) {
    proxy_setting& p = server_proxy;
    const bool named = !is_address_text(p.host);
    if (named) console_printf("- resolv proxy hostname:   %s ... ", p.host);
    if (!try_resolve_host(p.host, &p.address)) {
        console_printf("\nError: Unable to resolv the proxy's hostname (%s) in LUMET_PROXY\n", p.host);
        std::exit(1);
    }
    if (named) console_printf("ok\n");
    char dotted[16];
    net_format_ipv4(p.address, dotted);
    const std::string at = named ? std::string(" (") + dotted + ")" : std::string();
    console_printf("- proxy:                   %s%s\n", proxy_shown(p).c_str(), at.c_str());
    if (is_own_listener(proxy_endpoint(), listener)) {
        console_printf("\nError: LUMET_PROXY %s is this lumet itself: give the proxy's own address and port\n",
                       proxy_shown(p).c_str());
        std::exit(1);
    }
}

} // namespace

void select_server(net_endpoint listener, const char* default_host_hint) {
    std::lock_guard<std::mutex> hold(target_lock);
    server_target_record& t = server_target;
    t.listener = listener;
    const bool formed = form_next_host(t);
    shown_host room;
    if (through_proxy()) {
        select_proxy(listener);
        // A name is the proxy's to resolve; an address is judged as one below.
        if (!is_address_text(t.host)) {
            t.addresses[0] = 0;
            t.address_count = 1;
            t.address_index = 0;
            t.address = {0, t.port};
            t.resolved = true;
            announce_server(t);
            return;
        }
    }
    if (!through_proxy()) console_printf("- resolv hostname:         %s ... ", shown(t.host, &room));
    const size_t count = try_resolve_host_all(t.host, t.addresses, host_addresses_max);
    const uint32_t address = t.addresses[0];
    t.address_count = uint8_t(count);
    t.address_index = 0;
    if (count == 0) {
        console_printf(unresolved_host_message, shown(t.host, &room));
        if (formed && default_host_hint) console_printf("%s", default_host_hint);
        std::exit(1);
    }
    if (!through_proxy()) console_printf("ok\n");
    char dotted[16];
    net_format_ipv4(address, dotted);
    if (is_local_loopback(address)) {
        console_printf(loopback_message, dotted);
        console_drain();  // the prompt is out before the wait for Enter
        system_read_console_char();
        std::exit(1);
    }
    if (const char* kind = group_address_kind(address)) {
        console_printf("\nError: the server %s : %hu is %s address, not a chat server's\n", dotted, t.port, kind);
        std::exit(1);
    }
    t.address = {address, t.port};
    t.resolved = true;
    announce_server(t);
    if (is_own_listener(t.address, listener)) {
        console_printf("\nError: the server %s : %hu is this proxy itself\n", dotted, t.port);
        std::exit(1);
    }
}

server_turn take_server_turn() {
    std::unique_lock<std::mutex> hold(target_lock);
    server_target_record& t = server_target;
    const long long now = system_monotonic_ms();
    server_turn turn = {false, false, look_again_after(t.connecting), t};
    if (t.resolved && t.answering) {
        if (t.following > 0 && now - t.answered_at >= step_spacing_ms) return turn;
        if (t.following++ == 0) t.answered_at = now;
        turn.attempt = true;
        return turn;
    }
    if (t.busy || now < t.next_step_at) {
        if (!t.busy && t.next_step_at - now < turn.wait_ms) turn.wait_ms = int(t.next_step_at - now);
        return turn;
    }
    t.busy = true;
    if (t.resolved) {
        turn.attempt = turn.first = true;
        return turn;
    }
    const bool next_address = t.address_index < t.address_count;
    lookup_job job = {t.generation, now, "", t.port, next_address, next_address ? t.addresses[t.address_index] : 0};
    std::memcpy(job.host, t.host, sizeof job.host);
    hold.unlock();
    start_lookup(job);
    turn.wait_ms = 0;  // an address is resolved at once: look again without waiting
    return turn;
}

void report_attempt(const server_target_record& tried, bool first, attempt_outcome outcome, long long began,
                    net_error why, const char* said) {
    std::lock_guard<std::mutex> hold(target_lock);
    server_target_record& t = server_target;
    const bool current = tried.generation == t.generation;
    shown_host room;
    char at[address_after_name_size];
    switch (outcome) {
        case attempt_outcome::connected:
            if (current && !first) --t.following;
            if (current) {
                t.answering = true;
                t.answered_at = system_monotonic_ms();
            }
            if (current && first) t.busy = false;
            break;
        case attempt_outcome::failed:
            console_printf("- the server %s:%hu%s seems down, I try the next\n", shown(tried.host, &room), tried.port,
                           address_after_name(tried.host, tried.address.address, at));
            if (current) give_up_host(host_failure::down, began, tried.address.address);
            break;
        case attempt_outcome::failed_by_proxy:
            console_printf("- the server %s:%hu cannot be reached through the proxy (%s), I try the next\n",
                           shown(tried.host, &room), tried.port, said);
            if (current) give_up_host(host_failure::by_proxy, began, tried.address.address, said);
            break;
        case attempt_outcome::proxy_failed: {
            ++t.proxy_failures;
            std::snprintf(proxy_said, sizeof proxy_said, "%s", said);
            const long long now = system_monotonic_ms();
            if (t.proxy_told_at == 0 || now - t.proxy_told_at >= step_spacing_ms) {
                t.proxy_told_at = now;
                console_printf("- the proxy %s failed: %s; the server %s:%hu is kept, I try again in a second\n",
                               proxy_shown(server_proxy).c_str(), said, shown(tried.host, &room), tried.port);
            }
            if (current && !first) --t.following;
            if (current) {
                // Like a first attempt that failed: the next is a second later, whoever makes it.
                t.busy = false;
                t.answering = false;
                t.next_step_at = began + step_spacing_ms;
            }
            break;
        }
        case attempt_outcome::failed_here:
            console_printf("- no connection to the server %s:%hu from this machine (%s), the server is kept\n",
                           shown(tried.host, &room), tried.port, socket_error_reason(why));
            [[fallthrough]];
        case attempt_outcome::abandoned:
            if (current && !first) --t.following;
            if (current && first) t.busy = false;
            break;
    }
}

// Counts hosts given up, not this relay's own connects: since 3 and generation 5 print "after 3
// attempts".
void say_connected(const server_target_record& target, uint32_t since) {
    if (target.generation == since) return;
    shown_host room;
    console_printf("- connected to %s:%hu after %u attempts\n", shown(target.host, &room), target.port,
                   unsigned(target.generation - since) + 1);
}

void on_target_moved(void (*hook)()) { target_moved_hook = hook; }

// Each call needs one end_connecting. The count is unsigned, so an extra end at 0 would wrap and
// stretch the waits from look_again_after to a full second.
void begin_connecting() {
    std::lock_guard<std::mutex> hold(target_lock);
    ++server_target.connecting;
}

void end_connecting() {
    std::lock_guard<std::mutex> hold(target_lock);
    --server_target.connecting;
}
