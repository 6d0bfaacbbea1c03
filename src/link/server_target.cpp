#include "link/server_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "link/host_template.h"
#include "link/ipv4_text.h"
#include "platform/system.h"

server_target_record server_target = {"", 6668, 0, {0, 0}};

namespace {

std::mutex target_lock;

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

} // namespace

uint8_t next_rotation_number(uint8_t n) {
    if (n == 0) return 2;
    if (n == 2) return 1;
    if (n == 1) return 3;
    return uint8_t(n + 1);
}

bool try_resolve_host(const char* name, uint32_t* address) {
    if (parse_ipv4_text(name, address) && *address != 0xffffffffu) return true;
    return net_lookup_ipv4(name, address);
}

uint32_t resolve_host(const char* name) {
    uint32_t address;
    if (try_resolve_host(name, &address)) return address;
    std::printf(unresolved_host_message, name);
    std::exit(1);
}

namespace {

// Forms the next default host when it is due, then prints the resolver line and resolves.
// The caller holds target_lock and decides what a failure costs.
server_step resolve_next_server(uint32_t* address) {
    server_target_record& t = server_target;
    if (t.host[0] == '\0' || has_family_prefix(host_template, t.host)) {
        t.rotation = next_rotation_number(t.rotation);
        format_default_host(host_template, t.rotation, t.host, sizeof t.host);
    }
    std::printf("- resolv hostname:         %s ... ", t.host);
    if (!try_resolve_host(t.host, address)) return server_step::unresolved;
    std::printf("ok\n");
    return is_local_loopback(*address) ? server_step::loopback : server_step::selected;
}

void set_server_address(uint32_t address) {
    server_target.address = {address, server_target.port};
    char dotted[16];
    net_format_ipv4(address, dotted);
    std::printf("- server:                  %s : %hu\n", dotted, server_target.port);
}

} // namespace

void select_server() {
    std::lock_guard<std::mutex> hold(target_lock);
    uint32_t address = 0;
    switch (resolve_next_server(&address)) {
        case server_step::unresolved:
            std::printf(unresolved_host_message, server_target.host);
            std::exit(1);
        case server_step::loopback: {
            char dotted[16];
            net_format_ipv4(address, dotted);
            std::printf(loopback_message, dotted);
            system_read_console_char();
            std::exit(1);
        }
        case server_step::selected:
            set_server_address(address);
            break;
    }
}

server_step select_server_for_relay() {
    std::lock_guard<std::mutex> hold(target_lock);
    const server_target_record& t = server_target;
    uint32_t address = 0;
    const server_step step = resolve_next_server(&address);
    if (step == server_step::unresolved) {
        std::printf("failed\n- the server %s:%hu cannot be resolved, I try the next\n", t.host, t.port);
    } else if (step == server_step::loopback) {
        std::printf("- the server %s:%hu resolves to 127.0.0.1 (check your hosts file), I try the next\n", t.host,
                    t.port);
    } else {
        set_server_address(address);
    }
    return step;
}

server_target_record read_server_target() {
    std::lock_guard<std::mutex> hold(target_lock);
    return server_target;
}
