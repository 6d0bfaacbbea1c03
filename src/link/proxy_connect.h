#pragma once
// The handshake with the proxy on a connection to it that stands: the codec's requests sent,
// its answers read as they come. Only the proxy's own bytes are taken from the socket; the
// server's, even when they come in the same segment as the proxy's last answer, stay queued
// for the relay's frame reader.
#include <cstddef>
#include <cstdint>

#include "link/proxy_handshake.h"
#include "platform/net.h"

enum class proxy_step {
    wait,          // wait until the socket is readable, then proxy_way_read
    open,          // the way to the server stands
    host_failed,   // the proxy could not reach the host: reason says why
    proxy_failed,  // the proxy failed lumet: reason says why
};

struct proxy_way {
    proxy_handshake h;
    uint8_t held[proxy_head_max + 64];  // the answer's bytes taken so far
    size_t held_size;
    bool host_asked;  // the request naming the host has gone out: a silence now is the host's
};

// Begins on s (connected, non-blocking) toward host:port through proxy: the first request sent.
proxy_step proxy_way_begin(proxy_way* w, net_socket s, const proxy_setting* proxy, const char* host, uint16_t port);

// Takes what has come on s; after a failure w->h.reason says why.
proxy_step proxy_way_read(proxy_way* w, net_socket s);

// No whole answer came in time: the proxy's failure before it was asked for the host, the
// host's after (the proxy may still be waiting on it).
proxy_step proxy_way_timed_out(proxy_way* w);
