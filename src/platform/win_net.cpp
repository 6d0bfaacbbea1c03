// The socket layer on Windows Sockets. The platform's own error codes are the ones the socket
// error table keys on, so the thread's last error is simply WSAGetLastError.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>

#include "platform/net.h"

const net_socket net_invalid_socket = INVALID_SOCKET;

namespace {

sockaddr_in to_sockaddr(net_endpoint e) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    sa.sin_addr.s_addr = e.address;
    return sa;
}

// Largest count one recv or send call takes: the length parameter is an int.
int chunk(size_t size) { return size > 0x7fffffff ? 0x7fffffff : int(size); }

} // namespace

void net_startup() {
    // Version 1.0 is all lumet asks for; the result is not looked at, a failure shows in
    // the first socket call (WSANOTINITIALISED).
    WSADATA data;
    (void)WSAStartup(MAKEWORD(1, 0), &data);
}

int net_last_error() { return WSAGetLastError(); }
void net_set_last_error(int code) { WSASetLastError(code); }

net_socket net_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

bool net_reuse_address(net_socket s) {
    const int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool net_bind(net_socket s, net_endpoint at) {
    const sockaddr_in sa = to_sockaddr(at);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool net_listen(net_socket s, int backlog) { return ::listen(s, backlog) == 0; }

net_socket net_accept(net_socket s, net_endpoint* peer) {
    sockaddr_in sa;
    int len = sizeof sa;
    const SOCKET c = ::accept(s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (c == INVALID_SOCKET) return c;
    peer->address = sa.sin_addr.s_addr;
    peer->port = ntohs(sa.sin_port);
    return c;
}

bool net_connect(net_socket s, net_endpoint to) {
    const sockaddr_in sa = to_sockaddr(to);
    return ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

void net_close(net_socket s) { ::closesocket(s); }

long net_recv(net_socket s, void* buffer, size_t size) {
    return ::recv(s, static_cast<char*>(buffer), chunk(size), 0);
}

long net_peek(net_socket s, void* buffer, size_t size) {
    return ::recv(s, static_cast<char*>(buffer), chunk(size), MSG_PEEK);
}

size_t net_send(net_socket s, const void* data, size_t size) {
    // No SIGPIPE here: a send on a closed connection just fails.
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < size) {
        const int r = ::send(s, p + sent, chunk(size - sent), 0);
        if (r <= 0) break;
        sent += size_t(r);
    }
    return sent;
}

bool net_wait_readable(net_socket a, net_socket b, bool* a_ready, bool* b_ready) {
    // select: a Windows fd_set is a list of sockets, not a bit map, so no socket value is
    // out of its reach, and it needs nothing beyond version 1.0.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(a, &readable);
    FD_SET(b, &readable);
    if (::select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR) return false;
    *a_ready = FD_ISSET(a, &readable) != 0;
    *b_ready = FD_ISSET(b, &readable) != 0;
    return true;
}

namespace {

// Windows has no wait that wakes on a close but not on data, so the bounded waits look at
// the client this often.
constexpr int look_ms = 50;

long long monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// TCP_INFO_v0 of SIO_TCP_INFO (Windows 10 1703 and later), which the headers show only to
// programs that require that version.
struct tcp_info_v0 {
    int state;  // TCPSTATE
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us, min_rtt_us, bytes_in_flight, cwnd, snd_wnd, rcv_wnd, rcv_buf;
    ULONG64 bytes_out, bytes_in;
    ULONG bytes_reordered, bytes_retrans, fast_retrans, dup_acks_in, timeout_episodes;
    UCHAR syn_retrans;
};
constexpr DWORD sio_tcp_info = _WSAIORW(IOC_VENDOR, 39);
constexpr int tcp_state_close_wait = 7, tcp_state_time_wait = 10;

// The peer's FIN shows in the TCP state even while the bytes before it are unread. False
// where the system cannot tell (older Windows, wine).
bool fin_received(net_socket s) {
    DWORD version = 0;
    tcp_info_v0 info = {};
    DWORD got = 0;
    const int saved = WSAGetLastError();
    const bool known =
        ::WSAIoctl(s, sio_tcp_info, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) == 0;
    WSASetLastError(saved);
    return known && info.state >= tcp_state_close_wait && info.state <= tcp_state_time_wait;
}

// A peer's reset, or its close with nothing left unread, is POLLHUP or POLLERR; a close
// behind bytes not read yet may show only in the TCP state. Takes no byte. 1 gone, 0 still
// there, -1 the poll failed.
int peer_closed(net_socket s) {
    WSAPOLLFD p = {s, POLLRDNORM, 0};
    const int r = ::WSAPoll(&p, 1, 0);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0) return 0;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) || fin_received(s) ? 1 : 0;
}

int left_ms(long long deadline) {
    const long long left = deadline - monotonic_ms();
    return left > 0 ? int(left) : 0;
}

// Waits one look for a non-blocking connect: select on write (connected) and except (failed).
net_wait_result look_at_connect(net_socket s, int wait_ms) {
    fd_set done, failed;
    FD_ZERO(&done);
    FD_ZERO(&failed);
    FD_SET(s, &done);
    FD_SET(s, &failed);
    timeval t = {0, long(wait_ms) * 1000};
    if (::select(0, nullptr, &done, &failed, &t) == SOCKET_ERROR) return net_wait_result::wait_failed;
    if (FD_ISSET(s, &done)) return net_wait_result::connected;
    if (!FD_ISSET(s, &failed)) return net_wait_result::elapsed;
    int err = 0;
    int len = sizeof err;
    const bool named = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0;
    WSASetLastError(named && err != 0 ? err : WSAECONNREFUSED);
    return net_wait_result::connect_failed;
}

} // namespace

net_wait_result net_wait_client_gone(net_socket s, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const int gone = peer_closed(s);
        if (gone < 0) return net_wait_result::wait_failed;
        if (gone) return net_wait_result::peer_gone;
        const int left = left_ms(deadline);
        if (left == 0) return net_wait_result::elapsed;
        Sleep(DWORD(left < look_ms ? left : look_ms));
    }
}

net_wait_result net_connect_within(net_socket s, net_endpoint to, int timeout_ms, net_socket watch) {
    const long long deadline = monotonic_ms() + timeout_ms;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return net_wait_result::connect_failed;
    const sockaddr_in sa = to_sockaddr(to);
    net_wait_result result = net_wait_result::connected;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        result = WSAGetLastError() == WSAEWOULDBLOCK ? net_wait_result::elapsed : net_wait_result::connect_failed;
        while (result == net_wait_result::elapsed) {
            const int left = left_ms(deadline);
            result = look_at_connect(s, left < look_ms ? left : look_ms);
            // A connection that stands wins: what a client sent before it went is still relayed.
            if (result == net_wait_result::connected || result == net_wait_result::wait_failed) break;
            const int gone = peer_closed(watch);
            if (gone != 0) {
                result = gone < 0 ? net_wait_result::wait_failed : net_wait_result::peer_gone;
            } else if (result == net_wait_result::elapsed && left == 0) {
                WSASetLastError(WSAETIMEDOUT);
                result = net_wait_result::connect_failed;
            }
        }
    }
    // Blocking again, as the relay reads and sends; the attempt's error stays the thread's.
    const int err = WSAGetLastError();
    u_long off = 0;
    (void)::ioctlsocket(s, FIONBIO, &off);
    WSASetLastError(err);
    return result;
}

bool net_lookup_ipv4(const char* name, uint32_t* address) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = ::getaddrinfo(name, nullptr, &hints, &found);
    if (r != 0 || !found) {
        // The resolver's result is a Windows Sockets code already (WSAHOST_NOT_FOUND, ...).
        WSASetLastError(r != 0 ? r : WSANO_DATA);
        if (found) ::freeaddrinfo(found);
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

void net_format_ipv4(uint32_t address, char* out) {
    in_addr a;
    a.s_addr = address;
    if (!::inet_ntop(AF_INET, &a, out, 16)) std::strcpy(out, "?");
}
