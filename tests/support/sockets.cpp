/*
 * Wraps the IPv4 socket calls the tests need: opening listeners and connections, moving bytes, and
 * seeing how a connection ended. Most reads share one pattern: a deadline is fixed on the steady
 * clock at entry, and each round waits in wait_readable for only the time left before it receives.
 * Functions that open a socket hand its descriptor to the caller, who closes it, and close it
 * themselves when a later step fails.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/clock.h"

namespace {

sockaddr_in make_address(const char* ip, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// True also when the peer has closed or the socket has an error, because poll reports those too;
// the receive that follows then tells which it was. A signal does not extend the wait, as the time
// left is worked out again from the deadline.
bool wait_readable(int fd, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r >= 0 || errno != EINTR) return r > 0;
        timeout_ms = int(end - now_ms());
        if (timeout_ms < 0) return false;
    }
}

} // namespace

int listen_on(const char* ip, uint16_t* port, int backlog) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With *port 0 the bind lets the system choose, and getsockname below reads back the number it
    // chose.
    sockaddr_in sa = make_address(ip, *port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, backlog) != 0) {
        ::close(s);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return s;
}

int listen_unanswering(const char* ip, uint16_t* port, std::vector<int>* fillers) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in sa = make_address(ip, *port);
    socklen_t len = sizeof sa;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s, 0) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(s);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    // Backlog 0 holds one connection; the second filler's SYN already goes unanswered.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a connect that gets no answer would otherwise hold the caller
        // here. Its result is ignored for the same reason: an attempt still under way is what is
        // wanted.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (f < 0) break;
        (void)::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers->push_back(f);
    }
    // Gives the first connection time to settle in the queue before the caller tries its own.
    pause_ms(50);
    return s;
}

uint16_t free_port(const char* ip) {
    uint16_t port = 0;
    const int s = listen_on(ip, &port);
    // The port is released before it is returned, so the program it is meant for can bind it.
    close_fd(s);
    return s < 0 ? 0 : port;
}

int connect_to(const char* ip, uint16_t port, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        // Each attempt gets a new socket, since one whose connect failed cannot portably be used
        // again. The deadline is looked at only after a failure, so at least one attempt is made
        // even with a limit of 0.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        sockaddr_in sa = make_address(ip, port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
        ::close(s);
        if (now_ms() > end) return -1;
        pause_ms(20);
    }
}

int connect_from(const char* source, const char* ip, uint16_t port, uint16_t source_port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // Binding before the connect fixes the address the peer sees; source port 0 leaves the port to
    // the system.
    const sockaddr_in from = make_address(source, source_port);
    const sockaddr_in to = make_address(ip, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int connect_start(const char* ip, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    const sockaddr_in sa = make_address(ip, port);
    // EINPROGRESS is the usual outcome for a non-blocking connect and counts as started.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(s);
        return -1;
    }
    return s;
}

int connect_once(const char* ip, uint16_t port, int timeout_ms) {
    const int s = connect_start(ip, port);
    if (s < 0) return -1;
    pollfd p = {s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt is over, whether it worked or not; SO_ERROR holds the
    // result, with 0 for a connection made.
    if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(s);
        return -1;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    return s;
}

bool wait_for_listener(const char* ip, uint16_t port, int timeout_ms) {
    // The probe is a real connection, closed at once, so the server under test sees one client
    // that sends nothing.
    const int s = connect_to(ip, port, timeout_ms);
    close_fd(s);
    return s >= 0;
}

int accept_within(int listener, int timeout_ms) {
    if (!wait_readable(listener, timeout_ms)) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A send may take only part of the data, so the loop moves on by what was taken.
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
        // test program.
        const ssize_t r = ::send(fd, p, size, MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        p += r;
        size -= size_t(r);
    }
    return true;
}

bool send_text(int fd, std::string_view text) { return send_all(fd, text.data(), text.size()); }

bool send_some(int fd, std::string* out, size_t* sent) {
    while (*sent < out->size()) {
        // Sent bytes stay in *out until the last has gone; only the offset moves. If 4 of 10 bytes
        // are taken, *sent is 4 and the next call goes on from there, so the caller must keep both
        // between calls.
        const ssize_t r = ::send(fd, out->data() + *sent, out->size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            *sent += size_t(r);
            continue;
        }
        // A full send buffer is no failure: true with *out not empty means call again later.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    out->clear();
    *sent = 0;
    return true;
}

bool recv_exact(int fd, void* data, size_t size, int timeout_ms) {
    char* p = static_cast<char*>(data);
    const long long end = now_ms() + timeout_ms;
    while (size > 0) {
        const long long left = end - now_ms();
        // On false, the bytes that did arrive have already been taken from the socket and stand at
        // the start of data.
        if (left <= 0 || !wait_readable(fd, int(left))) return false;
        const ssize_t r = ::recv(fd, p, size, 0);
        if (r <= 0) return false;
        p += r;
        size -= size_t(r);
    }
    return true;
}

std::string recv_up_to(int fd, size_t size, int timeout_ms) {
    std::string got;
    const long long end = now_ms() + timeout_ms;
    char buf[65536];
    while (got.size() < size) {
        const long long left = end - now_ms();
        if (left <= 0 || !wait_readable(fd, int(left))) break;
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // read. For a size of 70000, the first receive asks for 65536 and, if that comes in full,
        // the next for 4464.
        const size_t want = size - got.size() < sizeof buf ? size - got.size() : sizeof buf;
        const ssize_t r = ::recv(fd, buf, want, 0);
        if (r <= 0) break;
        got.append(buf, size_t(r));
    }
    return got;
}

bool read_until(int fd, std::string* seen, std::string_view text, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    char buf[8192];
    // Searches all of *seen each time, so text split between two reads is found, and text already
    // there returns true without reading. Whatever came after it in the same read stays in *seen.
    while (seen->find(text) == std::string::npos) {
        const long long left = end - now_ms();
        if (left <= 0 || !wait_readable(fd, int(left))) return false;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        seen->append(buf, size_t(r));
    }
    return true;
}

int read_to_end(int fd, std::string* got, int timeout_ms) {
    char buf[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // The limit starts anew with each read, so it bounds the silence between pieces and not
        // the whole transfer.
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return 0;
        if (n < 0) return errno;
        got->append(buf, size_t(n));
    }
}

int connect_with_small_buffer(uint16_t port, int bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before the connect, so the window it offers is small from the start.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_for_close(int fd, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        const long long left = end - now_ms();
        if (left <= 0 || !wait_readable(fd, int(left))) return false;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        // An end of stream and a failed read both count as closed here; watch_peer tells them
        // apart.
        if (r <= 0) return true;
    }
}

peer_end watch_peer(int fd, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        const long long left = end - now_ms();
        // Running out of time is the answer "open", not an error.
        if (left <= 0 || !wait_readable(fd, int(left))) return peer_end::open;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return peer_end::closed;
        if (r < 0) return peer_end::reset;
    }
}

// The flags are read first so that the others set on fd are kept.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_socket_timeouts(int fd, int timeout_ms) {
    // Split into whole seconds and microseconds: 1500 ms gives 1 and 500000.
    const timeval t = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

void set_no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool connection_reset(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // A peer that only ended its stream leaves the socket in CLOSE_WAIT, which is not matched
    // here.
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

void reset_connection(int fd) {
    // Lingering switched on with a time of 0 makes the close drop unsent data and send the RST.
    linger l = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

void close_fd(int fd) {
    // Accepts the -1 of a failed open, so free_port and wait_for_listener can pass their result on
    // unchecked.
    if (fd >= 0) ::close(fd);
}
