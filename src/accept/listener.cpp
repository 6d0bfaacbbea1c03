#include "accept/listener.h"

#include <new>

#include "console/console.h"
#include "platform/system.h"

namespace {

struct handed_over {
    net_socket accepted;
    net_endpoint peer;
    connection_runner run;
};

void connection_thread(void* arg) {
    const handed_over h = *static_cast<handed_over*>(arg);
    delete static_cast<handed_over*>(arg);
    h.run(h.accepted, h.peer);
}

} // namespace

net_socket open_listener(net_endpoint at, net_error* error) {
    const net_socket s = net_tcp_socket(error);
    if (s == net_invalid_socket) return s;
    // A crowd arriving at once must not find the queue full; no peer sees its length. The
    // listen can fail after a bind that worked: another program that also reuses addresses
    // bound the same port and listened first. Going on then would only fail every accept.
    if (net_allow_rebind_at_once(s, error) && net_bind(s, at, error) && net_listen(s, net_max_backlog, error)) return s;
    net_close(s);
    return net_invalid_socket;
}

void accept_for_ever(net_socket listener, accept_handler serve, void* context, idle_handler tend) {
    for (;;) {
        // What is due between clients is done without waiting for the next one to come.
        const int wait_ms = tend ? tend() : -1;
        unsigned listener_got = 0, none_got = 0;
        if (wait_ms >= 0 &&
            net_wait_pair(listener, net_readable, net_invalid_socket, 0, wait_ms, &listener_got, &none_got, nullptr) == 0)
            continue;
        net_endpoint peer;
        const net_socket accepted = net_accept(listener, &peer, nullptr);
        if (accepted == net_invalid_socket) {
            // The listener is kept: while it is closed another program could take the port
            // and read the next client's password. A client that arrives meanwhile waits in
            // the backlog until descriptors are there again.
            console_printf("- accept() failed, continue within one second\n");
            system_sleep_ms(1000);
            continue;
        }
        if (!serve(accepted, peer, context)) net_close(accepted);
    }
}

bool hand_over(net_socket accepted, net_endpoint peer, connection_runner run) {
    handed_over* h = new (std::nothrow) handed_over{accepted, peer, run};
    if (h && system_start_thread(connection_thread, h)) return true;
    delete h;
    return false;
}
