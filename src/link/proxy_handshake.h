#pragma once
// The talk with a proxy that opens the way to a chat server: SOCKS5 (RFC 1928, with RFC 1929's
// user and password) or HTTP CONNECT (with Basic authorisation). A pure codec: it is given the
// proxy's bytes and says what to send and how it stands; the caller owns the socket and the
// time limit. Shared by the relays and --check.
#include <cstddef>
#include <cstdint>

#include "link/host_template.h"
#include "link/proxy_setting.h"

enum class proxy_verdict : uint8_t {
    send,          // send out[0, out_size), then go on with the proxy's answer
    need_more,     // the answer is not whole yet: read on, and give all unused bytes again
    done,          // the way stands: the bytes behind the answer are the server's
    host_failed,   // the proxy could not reach the host, or may not: the host's own failure
    proxy_failed,  // the proxy itself failed lumet: refused its credentials, or is no such proxy
};

// The longest HTTP answer head read before lumet gives up on it.
constexpr size_t proxy_head_max = 16384;

struct proxy_handshake {
    const proxy_setting* proxy;
    char host[host_name_max + 1];  // the chat server, a name or a dotted address, as the proxy gets it
    uint16_t port;
    uint8_t step;       // which answer is awaited (proxy_handshake.cpp)
    proxy_verdict verdict;  // once done or failed, the verdict every later call gives again
    uint8_t out[1280];  // what to send next: the longest is a CONNECT with Basic credentials
    size_t out_size;
    char reason[192];  // why, after a failure: the proxy's code and text
};

struct proxy_result {
    proxy_verdict verdict;
    size_t used;  // bytes of the given ones that were the proxy's answer
};

// Begins the handshake to host:port through proxy: send, with the first request in out, or
// host_failed when the host cannot be put to this proxy at all.
proxy_verdict proxy_begin(proxy_handshake* h, const proxy_setting* proxy, const char* host, uint16_t port);

// Takes the proxy's bytes not used yet (all of them, from the first not used): used says how
// many were its answer; after done the rest are the server's and go to the frame reader.
// Once done or failed it stays so and takes nothing more.
proxy_result proxy_take(proxy_handshake* h, const uint8_t* in, size_t size);

// Whether the request that names the host has been made: an answer that does not come after
// it is the host's silence, not the proxy's.
bool proxy_host_asked(const proxy_handshake* h);

// The proxy ended the connection before its answer was whole: always the proxy's failure.
// After a verdict it ends nothing more: that verdict stays.
proxy_verdict proxy_closed(proxy_handshake* h);
