#include "link/proxy_connect.h"

#include <cstdio>
#include <cstring>

#include "fail/socket_error.h"
#include "link/server_connect.h"
#include "platform/system.h"

namespace {

proxy_step failed_with(proxy_way* w, proxy_step step, const char* reason) {
    std::snprintf(w->h.reason, sizeof w->h.reason, "%s", reason);
    return step;
}

proxy_step connection_failed(proxy_way* w, const char* what, net_error error) {
    char reason[sizeof w->h.reason];
    std::snprintf(reason, sizeof reason, "%s: %s", what, socket_error_reason(error));
    return failed_with(w, proxy_step::proxy_failed, reason);
}

proxy_step send_request(proxy_way* w, net_socket s) {
    net_error error = {};
    // A request is far below any send buffer, on a connection that has sent nothing else.
    const long sent = net_try_send_whole(s, w->h.out, w->h.out_size, &error);
    if (sent < 0) return connection_failed(w, "the connection to it failed", error);
    if (size_t(sent) != w->h.out_size) return failed_with(w, proxy_step::proxy_failed, "it takes no request");
    w->host_asked = proxy_host_asked(&w->h);
    return proxy_step::wait;
}

// Takes count bytes off the socket that a peek has shown are there.
bool consume(net_socket s, size_t count) {
    uint8_t drop[512];
    while (count > 0) {
        net_error error = {};
        const long n = net_try_recv(s, drop, count < sizeof drop ? count : sizeof drop, &error);
        if (n <= 0) return false;
        count -= size_t(n);
    }
    return true;
}

} // namespace

proxy_step proxy_way_begin(proxy_way* w, net_socket s, const proxy_setting* proxy, const char* host, uint16_t port) {
    w->held_size = 0;
    w->host_asked = false;
    if (proxy_begin(&w->h, proxy, host, port) != proxy_verdict::send) return proxy_step::host_failed;
    return send_request(w, s);
}

proxy_step proxy_way_read(proxy_way* w, net_socket s) {
    // The bytes are looked at before they are taken: what follows the proxy's last answer is
    // the server's and stays for the relay.
    net_error error = {};
    const long n = net_try_peek(s, w->held + w->held_size, sizeof w->held - w->held_size, &error);
    if (n == net_would_block) return proxy_step::wait;
    if (n < 0) return connection_failed(w, "the connection to it failed", error);
    if (n == 0) {
        proxy_closed(&w->h);
        return proxy_step::proxy_failed;
    }
    const size_t before = w->held_size;
    const proxy_result r = proxy_take(&w->h, w->held, before + size_t(n));
    switch (r.verdict) {
        case proxy_verdict::done:
            // The rest of the answer was in the peek; nothing of it may be the server's.
            if (r.used < before) return failed_with(w, proxy_step::proxy_failed, "it answered before it was asked");
            if (!consume(s, r.used - before))
                return failed_with(w, proxy_step::proxy_failed, "its answer went missing");
            return proxy_step::open;
        case proxy_verdict::host_failed: return proxy_step::host_failed;
        case proxy_verdict::proxy_failed: return proxy_step::proxy_failed;
        default: break;
    }
    // All that came is the proxy's: its answer is not over, or it has asked for more.
    if (!consume(s, size_t(n))) return failed_with(w, proxy_step::proxy_failed, "its answer went missing");
    w->held_size = before + size_t(n) - r.used;
    std::memmove(w->held, w->held + r.used, w->held_size);
    if (r.verdict == proxy_verdict::send) return send_request(w, s);
    return proxy_step::wait;
}

proxy_step proxy_way_timed_out(proxy_way* w) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "it gave no answer in %d s", server_connect_limit_ms / 1000);
    return failed_with(w, w->host_asked ? proxy_step::host_failed : proxy_step::proxy_failed, reason);
}
