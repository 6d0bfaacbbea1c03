// The socket layer on Windows Sockets. The platform's own error codes are the ones the socket
// error table keys on: a failure hands back WSAGetLastError as it stands right after the call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/net.h"
#include "platform/system.h"

const net_socket net_invalid_socket = INVALID_SOCKET;
const int net_max_backlog = SOMAXCONN;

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

// The failure of the call just made, for the caller; ok passes through.
bool failed(net_error* error, int code = WSAGetLastError()) {
    if (error) *error = {code, 0};
    return false;
}

} // namespace

void net_startup() {
    // Version 1.0 is all lumet asks for; the result is not looked at, a failure shows in
    // the first socket call (WSANOTINITIALISED).
    WSADATA data;
    (void)WSAStartup(MAKEWORD(1, 0), &data);
}

size_t net_descriptor_limit() { return SIZE_MAX; }

int net_error_code(int) { return 0; }

net_socket net_tcp_socket(net_error* error) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) failed(error);
    return s;
}

// Here SO_REUSEADDR would let any other socket, another user's too, bind the same port beside
// the listener and take its clients; exclusive use keeps the port the listener's alone.
bool net_allow_rebind_at_once(net_socket s, net_error* error) {
    const int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0 ||
           failed(error);
}

bool net_bind(net_socket s, net_endpoint at, net_error* error) {
    const sockaddr_in sa = to_sockaddr(at);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    // A port that another socket holds for its own (or that wine finds taken) is refused with
    // WSAEACCES, which would read "Permission denied" and send the user looking for
    // administrator rights: it is the port in use, as elsewhere.
    const int code = WSAGetLastError();
    return failed(error, code == WSAEACCES ? WSAEADDRINUSE : code);
}

bool net_listen(net_socket s, int backlog, net_error* error) { return ::listen(s, backlog) == 0 || failed(error); }

net_socket net_accept(net_socket s, net_endpoint* peer, net_error* error) {
    sockaddr_in sa;
    int len = sizeof sa;
    const SOCKET c = ::accept(s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (c == INVALID_SOCKET) {
        failed(error);
        return c;
    }
    peer->address = sa.sin_addr.s_addr;
    peer->port = ntohs(sa.sin_port);
    return c;
}

void net_close(net_socket s) { ::closesocket(s); }

size_t net_send(net_socket s, const void* data, size_t size, net_error* error) {
    // No SIGPIPE here: a send on a closed connection just fails.
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < size) {
        const int r = ::send(s, p + sent, chunk(size - sent), 0);
        if (r <= 0) {
            if (r < 0) failed(error);
            break;
        }
        sent += size_t(r);
    }
    return sent;
}

bool net_set_nonblocking(net_socket s, net_error* error) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0 || failed(error);
}

bool net_set_no_delay(net_socket s, net_error* error) {
    const BOOL on = TRUE;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 ||
           failed(error);
}

long net_try_recv(net_socket s, void* buffer, size_t size, net_error* error) {
    const int r = ::recv(s, static_cast<char*>(buffer), chunk(size), 0);
    if (r >= 0) return r;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return net_would_block;
    failed(error, code);
    return -1;
}

long net_try_peek(net_socket s, void* buffer, size_t size, net_error* error) {
    const int r = ::recv(s, static_cast<char*>(buffer), chunk(size), MSG_PEEK);
    if (r >= 0) return r;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return net_would_block;
    failed(error, code);
    return -1;
}

long net_try_send(net_socket s, const net_slice* slices, size_t count, net_error* error) {
    constexpr size_t most = 64;
    WSABUF bufs[most];
    if (count > most) count = most;
    for (size_t i = 0; i < count; ++i) {
        bufs[i].buf = static_cast<char*>(const_cast<void*>(slices[i].data));
        bufs[i].len = ULONG(chunk(slices[i].size));
    }
    DWORD sent = 0;
    if (::WSASend(s, bufs, DWORD(count), &sent, 0, nullptr, nullptr) == 0) return long(sent);
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return net_would_block;
    failed(error, code);
    return -1;
}

long net_unsent(net_socket) { return 0; }

// The wait reports no net_broken here (and wine shows a reset behind unread bytes as an end).
const bool net_hang_up_tells_reset = false;

bool net_shutdown_send(net_socket s, net_error* error) { return ::shutdown(s, SD_SEND) == 0 || failed(error); }


namespace {

// Windows has no wait that wakes on a close but not on data, so the bounded waits look at
// the client this often.
constexpr int look_ms = 50;
// A relay stalled on one side looks for that side's hang-up this often.
constexpr int hang_up_look_ms = 250;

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
    const bool known =
        ::WSAIoctl(s, sio_tcp_info, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) == 0;
    return known && info.state >= tcp_state_close_wait && info.state <= tcp_state_time_wait;
}

// How the peer of s stands, taking no byte: 0 still there, 1 it sent the end of its stream,
// 2 it reset the connection, -1 the poll failed (*error says why). A close behind bytes not
// read yet may show only in the TCP state; a hang-up with nothing unread is an end if a peek
// reads one.
int peer_state(net_socket s, net_error* error) {
    WSAPOLLFD p = {s, POLLRDNORM, 0};
    const int r = ::WSAPoll(&p, 1, 0);
    if (r == SOCKET_ERROR) {
        failed(error);
        return -1;
    }
    if (r == 0) return 0;
    if (p.revents & (POLLERR | POLLNVAL)) return 2;
    if (fin_received(s)) return 1;
    if (!(p.revents & POLLHUP)) return 0;
    char c;
    return ::recv(s, &c, 1, MSG_PEEK) >= 0 ? 1 : 2;
}

// What a peer_state means to a wait that watches for an end unless ended: 0 nothing yet.
net_wait_result watched(int state, bool ended) {
    if (state < 0) return net_wait_result::wait_failed;
    if (state == 2) return net_wait_result::peer_gone;
    if (state == 1 && !ended) return net_wait_result::peer_ended;
    return net_wait_result::elapsed;
}

int left_ms(long long deadline) {
    const long long left = deadline - system_monotonic_ms();
    return left > 0 ? int(left) : 0;
}

// Waits one look for a non-blocking connect: select on write (connected) and except (failed),
// the one wait that asks for the exception set. 1, -1 (*why says why), 0 no outcome yet, or
// -2 when the wait itself failed (*error).
int look_at_connect(net_socket s, int wait_ms, net_error* why, net_error* error) {
    fd_set done, refused;
    FD_ZERO(&done);
    FD_ZERO(&refused);
    FD_SET(s, &done);
    FD_SET(s, &refused);
    timeval t = {0, long(wait_ms) * 1000};
    if (::select(0, nullptr, &done, &refused, &t) == SOCKET_ERROR) {
        failed(error);
        return -2;
    }
    if (FD_ISSET(s, &done)) return 1;
    if (!FD_ISSET(s, &refused)) return 0;
    int err = 0;
    int len = sizeof err;
    const bool named = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0;
    failed(why, named && err != 0 ? err : WSAECONNREFUSED);
    return -1;
}

} // namespace

int net_wait_pair(net_socket a, unsigned a_want, net_socket b, unsigned b_want, int timeout_ms, unsigned* a_got,
                  unsigned* b_got, net_error* error) {
    // select for reading and writing only: its exception set would report urgent data, which
    // recv never takes, and the relay would wake for it for ever. A failed connection shows as
    // readable or writable, and the call that follows finds it. A hang-up shows only to a
    // read, so a socket watched for one without being read is looked at every hang_up_look_ms.
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    const net_socket socks[2] = {a, b};
    const unsigned wants[2] = {a_want, b_want};
    bool look[2] = {false, false};
    int asked = 0;
    for (int i = 0; i < 2; ++i) {
        if (wants[i] & net_readable) {
            FD_SET(socks[i], &readable);
            ++asked;
        }
        if (wants[i] & net_writable) {
            FD_SET(socks[i], &writable);
            ++asked;
        }
        look[i] = (wants[i] & net_hung_up) && !(wants[i] & net_readable);
    }
    int wait_ms = timeout_ms;
    if ((look[0] || look[1]) && (wait_ms < 0 || wait_ms > hang_up_look_ms)) wait_ms = hang_up_look_ms;
    int r = 0;
    if (asked == 0) {
        // select refuses empty sets.
        if (wait_ms < 0) {
            failed(error, WSAEINVAL);
            return -1;
        }
        Sleep(DWORD(wait_ms));
    } else {
        timeval limit = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        r = ::select(0, &readable, &writable, nullptr, wait_ms < 0 ? nullptr : &limit);
        if (r == SOCKET_ERROR) {
            failed(error);
            return -1;
        }
    }
    unsigned* gots[2] = {a_got, b_got};
    bool any = r > 0;
    for (int i = 0; i < 2; ++i) {
        unsigned got = 0;
        if ((wants[i] & net_readable) && FD_ISSET(socks[i], &readable)) got |= net_readable;
        if ((wants[i] & net_writable) && FD_ISSET(socks[i], &writable)) got |= net_writable;
        if (look[i]) {
            const int state = peer_state(socks[i], error);
            if (state < 0) return -1;
            if (state > 0) {
                got |= net_hung_up;
                any = true;
            }
        }
        *gots[i] = got;
    }
    return any ? 1 : 0;
}

net_wait_result net_wait_client_gone(net_socket s, int timeout_ms, bool ended, net_error* error) {
    const long long deadline = system_monotonic_ms() + timeout_ms;
    for (;;) {
        const net_wait_result seen = watched(peer_state(s, error), ended);
        if (seen != net_wait_result::elapsed) return seen;
        const int left = left_ms(deadline);
        if (left == 0) return net_wait_result::elapsed;
        Sleep(DWORD(left < look_ms ? left : look_ms));
    }
}

int net_start_connect(net_socket s, net_endpoint to, net_error* error) {
    if (!net_set_nonblocking(s, error)) return -1;
    const sockaddr_in sa = to_sockaddr(to);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 1;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return 0;
    failed(error, code);
    return -1;
}

int net_connect_outcome(net_socket s, net_error* why) {
    const int outcome = look_at_connect(s, 0, why, why);
    return outcome == -2 ? -1 : outcome;
}

long net_try_send_whole(net_socket s, const void* data, size_t size, net_error* error) {
    // A non-blocking send on Windows takes a short message whole or not at all; where it is
    // emulated (wine), a socket not even writable now is left alone.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    timeval now = {0, 0};
    const int r = ::select(0, nullptr, &writable, nullptr, &now);
    if (r == SOCKET_ERROR) {
        failed(error);
        return -1;
    }
    if (r == 0) return net_would_block;
    const net_slice slice = {data, size};
    return net_try_send(s, &slice, 1, error);
}

uint16_t net_local_port(net_socket s) {
    sockaddr_in sa;
    int len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return ntohs(sa.sin_port);
}

size_t net_lookup_ipv4(const char* name, uint32_t* addresses, size_t room, net_error* error) {
    // gethostbyname keeps the resolver's order; its result lives in storage of the calling
    // thread, so relays may look up at the same time. On failure it has set the thread's
    // code (WSAHOST_NOT_FOUND, ...).
    const hostent* found = ::gethostbyname(name);
    if (!found) return failed(error);
    if (found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list[0])
        return failed(error, WSANO_DATA);
    size_t count = 0;
    for (; count < room && found->h_addr_list[count]; ++count) std::memcpy(addresses + count, found->h_addr_list[count], 4);
    return count;
}

bool net_is_local_address(uint32_t address) {
    // A socket binds only to an address of this machine.
    bool local = false;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        const sockaddr_in sa = to_sockaddr({address, 0});
        local = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::closesocket(s);
    }
    return local;
}

void net_format_ipv4(uint32_t address, char* out) {
    in_addr a;
    a.s_addr = address;
    if (!::inet_ntop(AF_INET, &a, out, 16)) std::strcpy(out, "?");
}

// WSAPoll over the sockets the loop watches, with net_wait_pair's readiness rules: a read or
// a send finds out what a hang-up or a failure was. WSAPoll cannot be woken but by a socket,
// so a datagram socket sent to itself stands first in every wait.
struct net_loop {
    struct watched {
        net_socket s;
        unsigned want;
        void* key;
    };
    std::mutex lock;  // guards sockets, changed and waiter
    std::vector<watched> sockets;
    bool changed;     // sockets differ from what the waiter asks
    DWORD waiter;     // the thread that waits
    std::vector<watched> asked;   // the waiter's own: what its polls ask, after the wake's
    std::vector<WSAPOLLFD> polls;
    long long look_due;  // the waiter's own: when stalled sides are looked at next; 0: none is
    SOCKET wake;
};

namespace {

// A change from another thread than the waiter's is taken in by its wait at once.
void wake_waiter(net_loop* loop, DWORD waiter) {
    if (waiter != GetCurrentThreadId()) (void)::send(loop->wake, "", 1, 0);
}

// A socket asked for a hang-up alone is polled for nothing: WSAPoll reports a hang-up and a
// failure whatever it is asked.
WSAPOLLFD poll_for(const net_loop::watched& w) {
    const SHORT events =
        SHORT(((w.want & net_readable) ? POLLRDNORM : 0) | ((w.want & net_writable) ? POLLWRNORM : 0));
    return {w.s, events, 0};
}

// The waiter asks what is watched now; only when it changed is the poll set built again.
void take_changes(net_loop* loop) {
    const std::lock_guard<std::mutex> hold(loop->lock);
    loop->waiter = GetCurrentThreadId();
    if (!loop->changed) return;
    loop->changed = false;
    loop->asked = loop->sockets;
    loop->polls.resize(1);
    for (const net_loop::watched& w : loop->asked) loop->polls.push_back(poll_for(w));
}

// What one watched socket was found ready for. A hang-up or a failure wakes what it was
// asked, as select shows it to net_wait_pair; asked for a hang-up alone, the peer's state
// tells it, as there, and so a close the poll does not show behind unread bytes is seen too.
int found(const net_loop::watched& w, SHORT revents, bool looked, unsigned* got, net_error* error) {
    const bool trouble = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    *got = 0;
    if ((w.want & net_readable) && (revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL))) *got |= net_readable;
    if ((w.want & net_writable) && (revents & (POLLWRNORM | POLLHUP | POLLERR | POLLNVAL))) *got |= net_writable;
    if (!(w.want & net_hung_up) || (w.want & net_readable) || !(trouble || looked)) return 0;
    const int state = peer_state(w.s, error);
    if (state < 0) return -1;
    if (state > 0) *got |= net_hung_up;
    return 0;
}

} // namespace

net_loop* net_loop_open(net_error* error) {
    net_loop* loop = new (std::nothrow) net_loop{};
    if (!loop) {
        failed(error, WSAENOBUFS);
        return nullptr;
    }
    loop->wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in at = to_sockaddr({htonl(INADDR_LOOPBACK), 0});
    int len = sizeof at;
    u_long on = 1;
    if (loop->wake != INVALID_SOCKET && ::bind(loop->wake, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(loop->wake, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
        ::connect(loop->wake, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::ioctlsocket(loop->wake, FIONBIO, &on) == 0) {
        loop->polls.push_back({loop->wake, POLLRDNORM, 0});
        return loop;
    }
    failed(error);
    if (loop->wake != INVALID_SOCKET) ::closesocket(loop->wake);
    delete loop;
    return nullptr;
}

bool net_loop_watch(net_loop* loop, net_socket s, unsigned want, void* key, net_error*) {
    DWORD waiter;
    {
        const std::lock_guard<std::mutex> hold(loop->lock);
        waiter = loop->waiter;
        loop->changed = true;
        bool known = false;
        for (size_t i = 0; i < loop->sockets.size() && !known; ++i) {
            if (loop->sockets[i].s != s) continue;
            known = true;
            if (want != 0) {
                loop->sockets[i] = {s, want, key};
            } else {
                loop->sockets[i] = loop->sockets.back();
                loop->sockets.pop_back();
            }
        }
        if (!known && want != 0) loop->sockets.push_back({s, want, key});
    }
    wake_waiter(loop, waiter);
    return true;
}

void net_loop_forget(net_loop* loop, net_socket s) {
    const std::lock_guard<std::mutex> hold(loop->lock);
    for (size_t i = 0; i < loop->sockets.size(); ++i) {
        if (loop->sockets[i].s != s) continue;
        loop->sockets[i] = loop->sockets.back();
        loop->sockets.pop_back();
        loop->changed = true;
        return;
    }
}

int net_loop_wait(net_loop* loop, int timeout_ms, net_loop_event* events, int room, net_error* error) {
    take_changes(loop);
    // A stalled side's hang-up may show only in the peer's state (see net_wait_pair): looked
    // at every hang_up_look_ms while one is watched, however often other sockets wake the wait.
    bool look = false;
    for (const net_loop::watched& w : loop->asked) look |= (w.want & net_hung_up) && !(w.want & net_readable);
    if (!look) loop->look_due = 0;
    if (look && loop->look_due == 0) loop->look_due = system_monotonic_ms() + hang_up_look_ms;
    int wait_ms = timeout_ms;
    if (look && (wait_ms < 0 || wait_ms > left_ms(loop->look_due))) wait_ms = left_ms(loop->look_due);
    const int r = ::WSAPoll(loop->polls.data(), ULONG(loop->polls.size()), wait_ms);
    if (r == SOCKET_ERROR) {
        failed(error);
        return -1;
    }
    if (loop->polls[0].revents != 0) {
        char scrap[16];
        while (::recv(loop->wake, scrap, sizeof scrap, 0) > 0) {
        }
    }
    const bool looked = look && left_ms(loop->look_due) == 0;
    if (looked) loop->look_due = system_monotonic_ms() + hang_up_look_ms;
    int count = 0;
    for (size_t i = 0; i < loop->asked.size() && count < room; ++i) {
        unsigned got;
        if (found(loop->asked[i], loop->polls[i + 1].revents, looked, &got, error) < 0) return -1;
        if (got) events[count++] = {loop->asked[i].key, got};
    }
    return count;
}

// WSAPoll may report no failed connect (Windows before 10 2004), and a hang-up only to a read.
const int net_loop_look_ms = look_ms;

// Its datagram socket is there from the start: every change from another thread wakes it.
bool net_loop_make_wakeable(net_loop*, net_error*) { return true; }

void net_loop_wake(net_loop* loop) { (void)::send(loop->wake, "", 1, 0); }

void net_loop_close(net_loop* loop) {
    ::closesocket(loop->wake);
    delete loop;
}
