#pragma once
// Plain blocking loopback sockets for the tests, with time limits on every wait.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A listening socket on ip; *port 0 picks a free one and returns it in *port. -1 on failure.
int listen_on(const char* ip, uint16_t* port, int backlog = 128);
// A listener on ip whose accept queue is full: the kernel drops further SYNs, so a connection
// attempt to it gets no answer at all. *port as for listen_on. *fillers gets the connections
// that fill it; close them with the listener. -1 on failure.
int listen_unanswering(const char* ip, uint16_t* port, std::vector<int>* fillers);
// A free port on ip (bound and released; fine for tests that pass it on at once). 0 on failure.
uint16_t free_port(const char* ip = "127.0.0.1");
// Connects, retrying for up to timeout_ms while nothing listens yet; -1 on failure.
int connect_to(const char* ip, uint16_t port, int timeout_ms = 5000);
// One attempt from the local address source (such as 127.0.0.3) to ip:port, from
// source_port when given (outside the system's range for its own choices); -1 on failure.
int connect_from(const char* source, const char* ip, uint16_t port, uint16_t source_port = 0);
// A non-blocking socket whose connection attempt is on its way (it is writable once the
// attempt is over); -1 when it failed at once.
int connect_start(const char* ip, uint16_t port);
// One attempt, which must succeed within timeout_ms; the socket is blocking. -1 on failure.
int connect_once(const char* ip, uint16_t port, int timeout_ms = 5000);
// True once something accepts connections at ip:port within timeout_ms.
bool wait_for_listener(const char* ip, uint16_t port, int timeout_ms = 5000);
// Accepts one connection within timeout_ms; -1 on time-out.
int accept_within(int listener, int timeout_ms = 5000);

bool send_all(int fd, const void* data, size_t size);
bool send_text(int fd, std::string_view text);
// Sends what it can of *out from *sent on without waiting; once all of it is sent, *out is
// emptied and *sent is 0. False when the connection is gone.
bool send_some(int fd, std::string* out, size_t* sent);
// Reads exactly size bytes within timeout_ms.
bool recv_exact(int fd, void* data, size_t size, int timeout_ms = 5000);
// Reads until size bytes are in or timeout_ms passes; returns what arrived.
std::string recv_up_to(int fd, size_t size, int timeout_ms = 1000);
// Reads on into *seen until it holds text; false at the time limit or the end of the stream.
bool read_until(int fd, std::string* seen, std::string_view text, int timeout_ms = 5000);
// Reads fd to its end into *got. 0 at an orderly end, the error of a failed read (a reset),
// or -1 when nothing came for timeout_ms.
int read_to_end(int fd, std::string* got, int timeout_ms = 5000);
// A client of 127.0.0.1:port whose receive buffer holds about bytes: a reader on a slow link.
// -1 when it cannot connect.
int connect_with_small_buffer(uint16_t port, int bytes);
// True when the peer closes (or resets) within timeout_ms; data that arrives meanwhile is dropped.
bool wait_for_close(int fd, int timeout_ms = 5000);
// How the peer's side of fd stands after up to timeout_ms: still open, ended with the end of
// its stream, or reset. Data that arrives meanwhile is dropped.
enum class peer_end { open, closed, reset };
peer_end watch_peer(int fd, int timeout_ms);
void set_nonblocking(int fd);
// Bounds every blocking send and receive on fd (SO_SNDTIMEO, SO_RCVTIMEO).
void set_socket_timeouts(int fd, int timeout_ms);
// Sends each write at once (TCP_NODELAY), as IRC clients and servers commonly do.
void set_no_delay(int fd);
// True when fd's connection has been reset: the system holds it closed while fd is still
// open (a connection whose peer only ended its stream stays open for sending).
bool connection_reset(int fd);
// Closes with an RST instead of a FIN.
void reset_connection(int fd);
void close_fd(int fd);
