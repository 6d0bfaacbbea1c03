#pragma once
// The socket layer the rest of lumet is written against. Every call that fails records the
// thread's last socket error as the matching code of the socket error table (10000 + the
// classic Berkeley number, 11001-11004 for the resolver), so the fatal reporter can name it.
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using net_socket = uintptr_t;
#else
using net_socket = int;
#endif
extern const net_socket net_invalid_socket;

// An IPv4 endpoint: the address in network byte order, the port in host order.
struct net_endpoint {
    uint32_t address;
    uint16_t port;
};

void net_startup();

int net_last_error();
void net_set_last_error(int code);

net_socket net_tcp_socket();
bool net_reuse_address(net_socket s);
bool net_bind(net_socket s, net_endpoint at);
bool net_listen(net_socket s, int backlog);
net_socket net_accept(net_socket s, net_endpoint* peer);
bool net_connect(net_socket s, net_endpoint to);
void net_close(net_socket s);

// recv: the count read, 0 at the end of the stream, -1 on failure.
long net_recv(net_socket s, void* buffer, size_t size);
// Like net_recv, but leaves the bytes waiting.
long net_peek(net_socket s, void* buffer, size_t size);
// Sends all size bytes; never raises SIGPIPE. Returns the count sent (size unless it failed).
size_t net_send(net_socket s, const void* data, size_t size);

// Waits without time limit until a or b has data to read (or has closed).
// Returns false if the wait itself failed.
bool net_wait_readable(net_socket a, net_socket b, bool* a_ready, bool* b_ready);

// How a bounded wait ended.
enum class net_wait_result {
    elapsed,         // the time ran out with nothing to report
    connected,       // the connection stands
    connect_failed,  // the attempt failed, or found no answer in time (10060, timed out)
    peer_gone,       // the watched connection's peer closed or reset it
    wait_failed,     // the wait itself failed; the socket error says why
};

// Waits up to timeout_ms for the peer of s to close, half-close or reset the connection,
// and takes none of the bytes it sent: those stay queued for whoever reads s later.
// peer_gone as soon as it has, elapsed while it is still there, or wait_failed.
net_wait_result net_wait_client_gone(net_socket s, int timeout_ms);

// Connects s to `to` with a limit: an attempt with no outcome after timeout_ms fails as
// timed out. Meanwhile watches `watch` as net_wait_client_gone does and gives up with
// peer_gone when its peer goes. connected, connect_failed, peer_gone or wait_failed;
// s is a blocking socket again afterwards.
net_wait_result net_connect_within(net_socket s, net_endpoint to, int timeout_ms, net_socket watch);

// The platform's host lookup; false (with a resolver code recorded) when it finds nothing.
bool net_lookup_ipv4(const char* name, uint32_t* address);

// Dotted form of an address in network byte order; out holds at least 16 bytes.
void net_format_ipv4(uint32_t address, char* out);
