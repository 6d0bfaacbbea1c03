#pragma once
// The socket layer the rest of lumet is written against. Every call that can fail hands its
// failure back with its result, in *error (which may be null when the caller needs no
// reason): the matching code of the socket error table (10000 + the classic Berkeley number,
// 11001-11004 for the resolver), so the reporter can name it, and on POSIX the errno behind
// it, which names a failure the table has no row for (code 0).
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
// How many descriptors the process may hold (Windows sets no such limit: a large number).
size_t net_descriptor_limit();

// Why a socket call failed.
struct net_error {
    int code;  // the socket error table's code; 0 when the table has no row for it
    int sys;   // the errno behind it (POSIX); 0 where the code is the platform's own
};

// The socket error code a failure with errno err is recorded as: its row's code, or 0 when
// the table has no row for it. Windows Sockets report codes of their own, never an errno,
// so there it is always 0.
int net_error_code(int err);

// The code of an address and port that another socket holds (WSAEADDRINUSE).
constexpr int net_address_in_use = 10048;

net_socket net_tcp_socket(net_error* error);
// A listener's address: bound again at once after a restart (SO_REUSEADDR on POSIX,
// SO_EXCLUSIVEADDRUSE on Windows, where reuse would let another socket share it). On POSIX
// another socket that reuses addresses too may still bind the same port while neither
// listens; whichever listens second fails then, in net_listen, with the address in use.
bool net_allow_rebind_at_once(net_socket s, net_error* error);
bool net_bind(net_socket s, net_endpoint at, net_error* error);
// False when the socket cannot take connections: on POSIX also when another socket bound to
// the same port listens already (net_address_in_use).
bool net_listen(net_socket s, int backlog, net_error* error);
net_socket net_accept(net_socket s, net_endpoint* peer, net_error* error);
void net_close(net_socket s);

// Sends all size bytes, waiting where it must; never raises SIGPIPE. Returns the count sent
// (size unless it failed).
size_t net_send(net_socket s, const void* data, size_t size, net_error* error);

// The non-blocking calls the relay moves its traffic with. They never wait; where nothing
// can be done now they return net_would_block.
constexpr long net_would_block = -2;

// Sends what is written at once, without holding a small piece back until the peer has
// acknowledged the last one (TCP_NODELAY).
bool net_set_no_delay(net_socket s, net_error* error);

// Puts the socket in non-blocking mode for good (the calls below need it on Windows).
bool net_set_nonblocking(net_socket s, net_error* error);

// recv that does not wait: the count read, 0 at the end of the stream, -1 on failure, or
// net_would_block.
long net_try_recv(net_socket s, void* buffer, size_t size, net_error* error);

// The same, but the bytes stay queued: the next read takes them again.
long net_try_peek(net_socket s, void* buffer, size_t size, net_error* error);

// One piece of a gathered send.
struct net_slice {
    const void* data;
    size_t size;
};

// Sends as much of the slices, in order, as the socket takes now, in one call; never raises
// SIGPIPE. The count sent, -1 on failure, or net_would_block.
long net_try_send(net_socket s, const net_slice* slices, size_t count, net_error* error);

// Bytes sent on s that its peer has not acknowledged yet: what the system still holds for it.
// 0 where the platform does not say (Windows).
long net_unsent(net_socket s);

// Ends the sending side only: the peer reads the end of the stream, and can still answer.
bool net_shutdown_send(net_socket s, net_error* error);

// What net_wait_pair waits for, and reports, per socket.
constexpr unsigned net_readable = 1;
constexpr unsigned net_writable = 2;
constexpr unsigned net_hung_up = 4;  // the peer has ended its stream, or reset (also behind unread bytes)
// With net_hung_up: the connection takes nothing more (a reset, or the peer gone both ways).
// Where the wait cannot tell (Windows), the send that follows finds out.
constexpr unsigned net_broken = 8;
// Whether a hang-up without net_broken is known to be the peer's end, not a reset behind
// bytes not read yet: false where the wait cannot tell.
extern const bool net_hang_up_tells_reset;

// Waits until a or b is ready for what is asked of it, or timeout_ms passes (-1: no limit).
// A peer's hang-up or a failed connection is reported as net_hung_up whenever a socket is
// asked anything; what can be done then (a read, a send) finds out which. 1 when something
// is ready, 0 at the time limit, -1 when the wait itself failed. A socket asked nothing is
// left out and may be net_invalid_socket.
int net_wait_pair(net_socket a, unsigned a_want, net_socket b, unsigned b_want, int timeout_ms, unsigned* a_got,
                  unsigned* b_got, net_error* error);

// The largest listen backlog the system takes.
extern const int net_max_backlog;

// How a wait on a watched connection ended.
enum class net_wait_result {
    elapsed,      // the time ran out with nothing to report
    peer_ended,   // the watched connection's peer sent the end of its stream
    peer_gone,    // the watched connection's peer reset it
    wait_failed,  // the wait itself failed; *error says why
};

// Waits up to timeout_ms for the peer of s to end its stream (a close or a half-close) or to
// reset the connection, and takes none of the bytes it sent: those stay queued for whoever
// reads s later. peer_ended as soon as the end has come, unless ended says it came before:
// then only a reset ends the wait. peer_gone once the peer has reset, elapsed while it is
// still there, or wait_failed.
net_wait_result net_wait_client_gone(net_socket s, int timeout_ms, bool ended, net_error* error);

// Makes s non-blocking and starts connecting it to `to`: 1 when the connection stands at
// once, 0 while it is under way, -1 when it failed (*error says why).
int net_start_connect(net_socket s, net_endpoint to, net_error* error);

// The outcome of the connect under way on s, without waiting: 1 the connection stands, -1 it
// failed (*why says why), 0 none yet.
int net_connect_outcome(net_socket s, net_error* why);

// Sends all size bytes now, or none when the socket may not take them whole at once (what it
// was sent before still waits in it): size, net_would_block, or -1 on failure. For a short
// message, well below any send buffer; never waits, never raises SIGPIPE.
long net_try_send_whole(net_socket s, const void* data, size_t size, net_error* error);

// The port s is bound to (the one the system chose, for a bind to port 0); 0 if unknown.
uint16_t net_local_port(net_socket s);

// The platform's host lookup (gethostbyname's): the name's addresses in the order the system
// resolver gives them, room of them at most, into addresses; their count, or 0 (with a
// resolver code recorded) when it finds nothing.
size_t net_lookup_ipv4(const char* name, uint32_t* addresses, size_t room, net_error* error);

// True when address belongs to this machine (a socket can be bound to it).
bool net_is_local_address(uint32_t address);

// Dotted form of an address in network byte order; out holds at least 16 bytes.
void net_format_ipv4(uint32_t address, char* out);

// A readiness wait over many sockets for one thread, the relay loops': epoll on Linux, WSAPoll
// on Windows. Who is watched for what is the caller's. A socket watched for nothing is left
// out, as in net_wait_pair.
struct net_loop;

// What one socket was found ready for, as net_wait_pair reports it, with the key it is
// watched under.
struct net_loop_event {
    void* key;
    unsigned got;
};

// A loop watching nothing yet; null when the system has none to give (*error says why).
net_loop* net_loop_open(net_error* error);

// Closes a loop whose sockets are all forgotten.
void net_loop_close(net_loop* loop);

// From now on s is watched for want (net_readable, net_writable, net_hung_up; net_broken
// alone: only a reset, or the connection gone both ways; 0: nothing, and it is left out),
// reported under key (never null). From any thread: the wait under way takes it in at once.
// False when the system refuses.
bool net_loop_watch(net_loop* loop, net_socket s, unsigned want, void* key, net_error* error);

// s is watched no more, from any thread; before it is closed. The wait under way may still
// report it once.
void net_loop_forget(net_loop* loop, net_socket s);

// Waits until a watched socket is ready or timeout_ms passes (-1: no limit): the count of
// events put in events (room at most; 0 at the time limit), or -1 when the wait itself
// failed. From one thread only.
int net_loop_wait(net_loop* loop, int timeout_ms, net_loop_event* events, int room, net_error* error);

// Makes loop wakeable by net_loop_wake, from its own thread or before it waits: a descriptor
// more on Linux, so only the loops that are woken pay it. False when the system refuses.
bool net_loop_make_wakeable(net_loop* loop, net_error* error);

// Ends the wait under way on a wakeable loop, or the next one, at once; from any thread. The
// wake itself is no event.
void net_loop_wake(net_loop* loop);

// 0 where the loop's wait reports a connect's outcome and a watched peer's end or reset as
// they come (Linux); else how often whoever waits on them looks for itself (Windows, whose
// wait reports no failed connect, and a hang-up only to a read).
extern const int net_loop_look_ms;
