#pragma once
// Which chat server the relays connect to, and the rotation over the default hosts.
#include <cstdint>

#include "platform/net.h"

struct server_target_record {
    char host[128];          // as given with -s, or formed from the host template
    uint16_t port;           // changed only by -s H:P
    uint8_t rotation;        // number of the default host last formed; 0 before any
    net_endpoint address;    // where relays connect; set by select_server
};

// Guarded by one lock: select_server holds it for its whole run, relays only to copy.
extern server_target_record server_target;

// The default host number that follows n: 0 -> 2 -> 1 -> 3 -> 4 ... 255 -> 0.
uint8_t next_rotation_number(uint8_t n);

// resolve_host without the ending: false when the name is neither an address nor found.
bool try_resolve_host(const char* name, uint32_t* address);

// What resolve_host prints, with the name, before it ends the process.
constexpr const char* unresolved_host_message = "\nError: Unable to resolv hostname (%s)\n";

// Turns a dotted address (inet_addr forms) or a host name into an IPv4 address; ends the
// process with the resolver message when it is neither.
uint32_t resolve_host(const char* name);

// Moves to the next default host when the host is empty or of the default family,
// resolves and announces the server, and refuses one at 127.0.0.1. For start-up: a name
// that does not resolve, or resolves to 127.0.0.1, ends the process.
void select_server();

// The same step for a relay whose server did not answer. A host that does not resolve, or
// resolves to 127.0.0.1, counts as one more server down: one line says so, the address is
// left as it was, and the result tells the relay to try the next.
enum class server_step { selected, unresolved, loopback };
server_step select_server_for_relay();

// A relay's copy of the target, taken under the lock.
server_target_record read_server_target();
