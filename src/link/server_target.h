#pragma once
// Which chat server the relays connect to, and the rotation over the default hosts that the
// waiting relays share.
#include <cstdint>
#include <string>

#include "link/host_template.h"
#include "platform/net.h"

// Why a host was given up.
// group: broadcast, multicast; by_proxy: the proxy could not reach it (given_up_said says how).
enum class host_failure : uint8_t { none, down, unresolved, loopback, itself, group, by_proxy };

// What a proxy said, as lines and notices quote it.
constexpr size_t proxy_said_size = 192;

constexpr size_t address_after_name_size = 20;  // " (255.255.255.255)"

// A name's addresses that the rotation tries, at most (the resolver's first ones).
constexpr size_t host_addresses_max = 64;

struct server_target_record {
    char host[host_name_max + 1];  // as given with -s, or formed from the host template
    uint16_t port;           // changed only by -s H:P
    uint8_t rotation;        // number of the default host last formed; 0 before any
    net_endpoint address;    // where relays connect, while resolved
    net_endpoint listener = {0, 0};  // the proxy's own listener, which no server may be; set at start-up
    // The host's addresses in the resolver's order, once looked up: each is one attempt of the
    // rotation, and the next host comes only after the last of them.
    uint32_t addresses[host_addresses_max] = {};
    uint8_t address_count = 0;  // 0: not looked up yet
    uint8_t address_index = 0;  // the one in address, or to be tried next

    // Failover. A host is given up once, by the first failure seen on it; a failure on a host
    // given up already moves nothing.
    uint32_t generation = 0;  // moves on each time a host is given up
    bool resolved = false;   // address is the host's
    bool answering = false;  // an attempt on the host got through: the others follow at once
    uint32_t following = 0;  // attempts under way that followed an answer, on this host
    long long answered_at = 0;  // the host's last answer, or when the first of them began (monotonic ms)
    bool busy = false;       // the host's lookup, or the attempt that tries it first, is under way
    long long next_step_at = 0;  // no lookup or first attempt before this (monotonic ms)
    uint32_t connecting = 0;  // relays between begin_connecting and end_connecting
    char given_up_host[host_name_max + 1] = "";  // the host given up last, and why, for the clients that wait
    uint16_t given_up_port = 0;
    char given_up_at[address_after_name_size] = "";  // its address_after_name; "" when it did not resolve
    host_failure given_up_why = host_failure::none;

    // Through LUMET_PROXY: the proxy's own failures keep the host. Each one counts, so the
    // clients that wait hear of it (proxy_failure_said); the console hears at most one a second.
    uint32_t proxy_failures = 0;
    long long proxy_told_at = 0;  // the console's last line of them (monotonic ms)
};

// What the proxy said, kept out of the record, which every waiting relay copies at each turn:
// of the host given up at generation (by_proxy; "" once another has been given up since), and
// of its own last failure.
std::string given_up_said(uint32_t generation);
std::string proxy_failure_said();

// Guarded by one lock. A relay holds it only to read or change the record, never during a
// lookup or a connect; start-up's select_server holds it through its lookup and, for a host
// at 127.0.0.1, the wait for Enter before the process ends.
extern server_target_record server_target;

// The default host number that follows n: 0 -> 2 -> 1 -> 3 -> 4 ... 255 -> 0.
uint8_t next_rotation_number(uint8_t n);

// resolve_host without the ending: false when the name is neither an address nor found.
bool try_resolve_host(const char* name, uint32_t* address);

// All of the name's addresses, room at most, in the resolver's order (an address text is its
// one); 0 when it is neither an address nor found.
size_t try_resolve_host_all(const char* name, uint32_t* addresses, size_t room);

// An address as a line shows it after its host: " (10.0.0.5)" after a name, nothing after a
// host given as an address. out has room for address_after_name_size bytes.
const char* address_after_name(const char* host, uint32_t address, char* out);

// What resolve_host prints, with the name, before it ends the process.
constexpr const char* unresolved_host_message = "\nError: Unable to resolv hostname (%s)\n";

// Turns a dotted address (inet_addr forms) or a host name into an IPv4 address; ends the
// process with the resolver message when it is neither.
uint32_t resolve_host(const char* name);

// True when a relay to server would come back to a listener at bind: a server at 0.0.0.0,
// at the bind address and port, or, with a listener on every interface (bind address 0),
// at a 127.x.x.x or other address of this machine on the bind port.
bool is_own_listener(net_endpoint server, net_endpoint bind);

// At start-up, with the proxy's own listener: moves to the first default host when the host
// is empty or of the default family, resolves and announces the server. Through LUMET_PROXY
// a name is not resolved here (the proxy does it) and the line shows it with the proxy; the
// proxy's own name is resolved instead, and a proxy that does not resolve, or is lumet's own
// listener, ends the process. A name that does not
// resolve, resolves to 127.0.0.1, a broadcast or multicast address, or is the listener
// itself ends the process. A default host that does not resolve has default_host_hint (if
// any) printed after its error.
void select_server(net_endpoint listener, const char* default_host_hint = nullptr);

// A relay wants its server connection from begin_connecting until end_connecting. The more
// there are, the less often each looks at the target while it waits (it watches its client
// all the while): a crowd costs about as much as a few.
void begin_connecting();
void end_connecting();

// What a relay that wants its server connection does now.
struct server_turn {
    bool attempt;                 // connect to target.address now; else wait, at most wait_ms
    bool first;                   // the attempt tries the host first: report_attempt frees it
    int wait_ms;
    server_target_record target;  // a copy, taken under the lock
};

// A turn for a relay: an attempt on a host that answers, the first attempt on a host once the
// pace allows and no other relay tries it, or a wait for another relay's outcome or the next
// step. A host that answered but has let attempts wait for a second since is tried by those
// only: the others wait for their outcome as for a first attempt. The first waiter on a host
// not yet resolved starts its lookup, which runs on one of a few lookup threads; its result is
// taken only if the host is still the current one.
server_turn take_server_turn();

// hook is called on the lookup's thread each time a lookup's answer has been taken (or found
// to be for nobody), so that the relays that wait look at the target again at once.
void on_target_moved(void (*hook)());

enum class attempt_outcome {
    connected,
    failed,       // the server's answer: the host is given up
    failed_by_proxy,  // the proxy's answer that it cannot reach the host (said): given up too
    proxy_failed,     // the proxy itself failed (said): the host is kept, tried again a second later
    failed_here,  // this machine could not make the attempt: the host is kept
    abandoned,    // the relay stopped waiting for it
};

// The outcome of an attempt on tried (the turn's copy) that began at began (monotonic ms). A
// failure prints one line (with why, for failed_here), and a failed one gives the address up if
// it is still the current one: the host's next address, or after its last the next host, is
// tried a second after began.
void report_attempt(const server_target_record& tried, bool first, attempt_outcome outcome, long long began,
                    net_error why = {}, const char* said = "");

// Whether server connections go through LUMET_PROXY, and where it is.
bool through_proxy();
net_endpoint proxy_endpoint();

// A connection to target (the turn's copy) stands for a relay that began to wait for one when
// the target's generation was since: if hosts were given up meanwhile, one line says so.
void say_connected(const server_target_record& target, uint32_t since);
