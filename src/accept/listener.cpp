#include "accept/listener.h"

#include "console/console.h"
#include "platform/system.h"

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

namespace {

// A connection waits in the listener's queue now.
bool queued(net_socket listener) {
    unsigned listener_got = 0, none_got = 0;
    return net_wait_pair(listener, net_readable, net_invalid_socket, 0, 0, &listener_got, &none_got, nullptr) == 1 &&
           (listener_got & net_readable);
}

} // namespace

void accept_for_ever(net_socket listener, accept_handler serve, void* context, idle_handler tend) {
    for (;;) {
        // What is due between clients is done without waiting for the next one to come.
        const int wait_ms = tend ? tend() : -1;
        unsigned listener_got = 0, none_got = 0;
        if (wait_ms >= 0 &&
            net_wait_pair(listener, net_readable, net_invalid_socket, 0, wait_ms, &listener_got, &none_got, nullptr) == 0)
            continue;
        // Every connection queued by now is taken in this turn: a crowd that arrives at once
        // does not wait for the queue to overflow.
        do {
            net_endpoint peer;
            const net_socket accepted = net_accept(listener, &peer, nullptr);
            if (accepted == net_invalid_socket) {
                // The listener is kept: while it is closed another program could take the port
                // and read the next client's password. A client that arrives meanwhile waits in
                // the backlog until descriptors are there again.
                console_printf("- accept() failed, continue within one second\n");
                system_sleep_ms(1000);
                break;
            }
            if (!serve(accepted, peer, context)) net_close(accepted);
        } while (queued(listener));
    }
}
