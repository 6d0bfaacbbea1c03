#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/net.h"
#include "platform/system.h"

const net_socket net_invalid_socket = -1;
const int net_max_backlog = SOMAXCONN;

namespace {

// Where a host lookup's work area stops growing: far beyond any real host entry.
constexpr size_t max_lookup_room = 1 << 20;

// errno name -> the code the socket error table keys on.
struct errno_code {
    int err;
    int code;
};

constexpr errno_code errno_codes[] = {
    {EINTR, 10004},         {EBADF, 10009},           {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},        {EMFILE, 10024},          {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},      {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},        {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},  {ECONNRESET, 10054},      {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},      {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},  {ELOOP, 10062},           {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},  {ENOTEMPTY, 10066},       {EUSERS, 10068},          {EDQUOT, 10069},
    {ESTALE, 10070},        {EREMOTE, 10071},
};

// The failure in errno, for the caller; errno itself is kept.
void record_errno(net_error* error) {
    if (error) *error = {net_error_code(errno), errno};
}

sockaddr_in to_sockaddr(net_endpoint e) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    sa.sin_addr.s_addr = e.address;
    return sa;
}

} // namespace

void net_startup() {
    // Each client takes two descriptors; the usual soft limit of 1024 would cap the proxy
    // at about 500 clients, so take what the hard limit allows.
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

size_t net_descriptor_limit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return size_t(limit.rlim_cur);
}

int net_error_code(int err) {
    for (const errno_code& e : errno_codes)
        if (e.err == err) return e.code;
    // No row of its own: a code outside the table, so the reporter falls back to strerror.
    return 0;
}

net_socket net_tcp_socket(net_error* error) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) record_errno(error);
    return s;
}

bool net_allow_rebind_at_once(net_socket s, net_error* error) {
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return true;
    record_errno(error);
    return false;
}

bool net_bind(net_socket s, net_endpoint at, net_error* error) {
    const sockaddr_in sa = to_sockaddr(at);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    record_errno(error);
    return false;
}

bool net_listen(net_socket s, int backlog, net_error* error) {
    if (::listen(s, backlog) == 0) return true;
    record_errno(error);
    return false;
}

net_socket net_accept(net_socket s, net_endpoint* peer, net_error* error) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    const int c = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (c < 0) {
        record_errno(error);
        return c;
    }
    peer->address = sa.sin_addr.s_addr;
    peer->port = ntohs(sa.sin_port);
    return c;
}

void net_close(net_socket s) { ::close(s); }

size_t net_send(net_socket s, const void* data, size_t size, net_error* error) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t r = ::send(s, p + sent, size - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r < 0) record_errno(error);
            break;
        }
        sent += size_t(r);
    }
    return sent;
}

bool net_set_nonblocking(net_socket s, net_error* error) {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0) return true;
    record_errno(error);
    return false;
}

bool net_set_no_delay(net_socket s, net_error* error) {
    const int on = 1;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return true;
    record_errno(error);
    return false;
}

long net_try_recv(net_socket s, void* buffer, size_t size, net_error* error) {
    ssize_t r;
    do r = ::recv(s, buffer, size, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r >= 0) return long(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return net_would_block;
    record_errno(error);
    return -1;
}

long net_try_peek(net_socket s, void* buffer, size_t size, net_error* error) {
    ssize_t r;
    do r = ::recv(s, buffer, size, MSG_DONTWAIT | MSG_PEEK);
    while (r < 0 && errno == EINTR);
    if (r >= 0) return long(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return net_would_block;
    record_errno(error);
    return -1;
}

long net_try_send(net_socket s, const net_slice* slices, size_t count, net_error* error) {
    // iovec and net_slice differ in field types only; a short array is copied over.
    constexpr size_t most = 64;
    iovec vec[most];
    if (count > most) count = most;
    for (size_t i = 0; i < count; ++i) vec[i] = {const_cast<void*>(slices[i].data), slices[i].size};
    msghdr m{};
    m.msg_iov = vec;
    m.msg_iovlen = count;
    ssize_t r;
    do r = ::sendmsg(s, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r >= 0) return long(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return net_would_block;
    record_errno(error);
    return -1;
}

const bool net_hang_up_tells_reset = true;

long net_unsent(net_socket s) {
    int queued = 0;
    return ::ioctl(s, SIOCOUTQ, &queued) == 0 ? long(queued) : 0;
}

bool net_shutdown_send(net_socket s, net_error* error) {
    if (::shutdown(s, SHUT_WR) == 0) return true;
    record_errno(error);
    return false;
}

int net_wait_pair(net_socket a, unsigned a_want, net_socket b, unsigned b_want, int timeout_ms, unsigned* a_got,
                  unsigned* b_got, net_error* error) {
    auto events = [](unsigned want) {
        return short(((want & net_readable) ? POLLIN : 0) | ((want & net_writable) ? POLLOUT : 0) |
                     ((want & net_hung_up) ? POLLRDHUP : 0));
    };
    // A socket asked for nothing is left out: poll ignores negative descriptors.
    pollfd fds[2] = {{a_want ? a : -1, events(a_want), 0}, {b_want ? b : -1, events(b_want), 0}};
    int r;
    do r = ::poll(fds, 2, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        record_errno(error);
        return -1;
    }
    auto got = [](const pollfd& p) {
        return unsigned(((p.revents & POLLIN) ? net_readable : 0) | ((p.revents & POLLOUT) ? net_writable : 0) |
                        ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ? net_hung_up : 0) |
                        ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? net_broken : 0));
    };
    *a_got = got(fds[0]);
    *b_got = got(fds[1]);
    return r > 0 ? 1 : 0;
}

namespace {

// A peer's reset (or a socket closed both ways). Its end alone is POLLRDHUP, even with bytes
// still unread.
constexpr short reset_events = POLLHUP | POLLERR | POLLNVAL;

// poll with a deadline that survives interruptions; the count ready, or -1 with the error
// in *error.
int poll_until(pollfd* fds, nfds_t count, long long deadline, net_error* error) {
    for (;;) {
        const long long left = deadline - system_monotonic_ms();
        const int r = ::poll(fds, count, left > 0 ? int(left) : 0);
        if (r >= 0) return r;
        if (errno != EINTR) {
            record_errno(error);
            return -1;
        }
    }
}

// The outcome of a non-blocking connect that poll has reported on: 1 or -1.
int connect_outcome(net_socket s, net_error* error) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return 1;
    errno = err;
    record_errno(error);
    return -1;
}

net_wait_result peer_seen(const pollfd& p) {
    if (p.revents & reset_events) return net_wait_result::peer_gone;
    if (p.revents & POLLRDHUP) return net_wait_result::peer_ended;
    return net_wait_result::elapsed;
}

} // namespace

net_wait_result net_wait_client_gone(net_socket s, int timeout_ms, bool ended, net_error* error) {
    // POLLRDHUP alone: bytes waiting to be read do not end the wait, a close behind them does.
    // Asked for nothing, poll still reports a reset.
    pollfd p = {s, short(ended ? 0 : POLLRDHUP), 0};
    const int r = poll_until(&p, 1, system_monotonic_ms() + timeout_ms, error);
    if (r < 0) return net_wait_result::wait_failed;
    return r > 0 ? peer_seen(p) : net_wait_result::elapsed;
}

int net_start_connect(net_socket s, net_endpoint to, net_error* error) {
    if (!net_set_nonblocking(s, error)) return -1;
    const sockaddr_in sa = to_sockaddr(to);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 1;
    // EINTR leaves a non-blocking attempt going on, as EINPROGRESS does.
    if (errno == EINPROGRESS || errno == EINTR) return 0;
    record_errno(error);
    return -1;
}

int net_connect_outcome(net_socket s, net_error* why) {
    pollfd p = {s, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        record_errno(why);
        return -1;
    }
    return r > 0 ? connect_outcome(s, why) : 0;
}

long net_try_send_whole(net_socket s, const void* data, size_t size, net_error* error) {
    // With nothing left in the socket, a short message finds all the room it needs.
    if (net_unsent(s) > 0) return net_would_block;
    const net_slice slice = {data, size};
    return net_try_send(s, &slice, 1, error);
}

uint16_t net_local_port(net_socket s) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return ntohs(sa.sin_port);
}

size_t net_lookup_ipv4(const char* name, uint32_t* addresses, size_t room_for, net_error* error) {
    // gethostbyname_r, not getaddrinfo: the addresses in the resolver's own order,
    // without getaddrinfo's reordering (which puts an unreachable address last).
    hostent entry;
    hostent* found = nullptr;
    int lookup_error = 0;
    size_t room = 1024;
    std::unique_ptr<char[]> work;
    int r;
    do {
        work.reset(new (std::nothrow) char[room]);
        if (!work) {
            errno = ENOMEM;
            record_errno(error);
            return 0;
        }
        r = ::gethostbyname_r(name, &entry, work.get(), room, &found, &lookup_error);
        room *= 2;
    } while (r == ERANGE && room <= max_lookup_room);
    if (r == 0 && found && found->h_addrtype == AF_INET && found->h_length == 4 && found->h_addr_list[0]) {
        size_t count = 0;
        for (; count < room_for && found->h_addr_list[count]; ++count)
            std::memcpy(addresses + count, found->h_addr_list[count], 4);
        return count;
    }
    if (r != 0 && r != ERANGE && lookup_error == NETDB_INTERNAL) {
        errno = r;
        record_errno(error);
        return 0;
    }
    int code = 11001;
    switch (lookup_error) {
        case TRY_AGAIN: code = 11002; break;
        case NO_RECOVERY: code = 11003; break;
        case NO_DATA: code = 11004; break;
        default: break;
    }
    if (error) *error = {code, 0};
    return 0;
}

bool net_is_local_address(uint32_t address) {
    // A socket binds only to an address of this machine. The probe's errno is not the caller's.
    const int saved_errno = errno;
    bool local = false;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s >= 0) {
        const sockaddr_in sa = to_sockaddr({address, 0});
        local = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::close(s);
    }
    errno = saved_errno;
    return local;
}

void net_format_ipv4(uint32_t address, char* out) {
    in_addr a;
    a.s_addr = address;
    if (!::inet_ntop(AF_INET, &a, out, 16)) std::strcpy(out, "?");
}

const int net_loop_look_ms = 0;

struct net_loop {
    int epoll;
    int wake;  // an eventfd, watched under no key, once asked for: a count written ends the wait
};

net_loop* net_loop_open(net_error* error) {
    net_loop* loop = new (std::nothrow) net_loop{::epoll_create1(EPOLL_CLOEXEC), -1};
    if (loop && loop->epoll >= 0) return loop;
    if (!loop) errno = ENOMEM;
    record_errno(error);
    delete loop;
    return nullptr;
}

bool net_loop_make_wakeable(net_loop* loop, net_error* error) {
    if (loop->wake >= 0) return true;
    loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    if (loop->wake >= 0 && ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &e) == 0) return true;
    record_errno(error);
    if (loop->wake >= 0) ::close(loop->wake);
    loop->wake = -1;
    return false;
}

void net_loop_wake(net_loop* loop) {
    const uint64_t one = 1;
    // A full count (never, in practice) wakes the wait all the same.
    (void)!::write(loop->wake, &one, sizeof one);
}

bool net_loop_watch(net_loop* loop, net_socket s, unsigned want, void* key, net_error* error) {
    if (want == 0) {
        // Left out: epoll would report a hang-up on it whatever it is asked.
        net_loop_forget(loop, s);
        return true;
    }
    // net_broken alone asks for no event: epoll reports a reset or a hang-up both ways always.
    epoll_event e = {};
    e.events = ((want & net_readable) ? unsigned(EPOLLIN) : 0u) | ((want & net_writable) ? unsigned(EPOLLOUT) : 0u) |
               ((want & net_hung_up) ? unsigned(EPOLLRDHUP) : 0u);
    e.data.ptr = key;
    if (::epoll_ctl(loop->epoll, EPOLL_CTL_MOD, s, &e) == 0) return true;
    if (errno == ENOENT && ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, s, &e) == 0) return true;
    record_errno(error);
    return false;
}

void net_loop_forget(net_loop* loop, net_socket s) {
    epoll_event e = {};
    (void)::epoll_ctl(loop->epoll, EPOLL_CTL_DEL, s, &e);
}

int net_loop_wait(net_loop* loop, int timeout_ms, net_loop_event* events, int room, net_error* error) {
    epoll_event seen[256];
    const int most = room < 256 ? room : 256;
    int r;
    do r = ::epoll_wait(loop->epoll, seen, most, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        record_errno(error);
        return -1;
    }
    int count = 0;
    for (int i = 0; i < r; ++i) {
        const unsigned ev = seen[i].events;
        if (!seen[i].data.ptr) {
            uint64_t wakes = 0;
            (void)!::read(loop->wake, &wakes, sizeof wakes);
            continue;
        }
        events[count++] = {seen[i].data.ptr,
                     unsigned(((ev & EPOLLIN) ? net_readable : 0) | ((ev & EPOLLOUT) ? net_writable : 0) |
                              ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? net_hung_up : 0) |
                              ((ev & (EPOLLHUP | EPOLLERR)) ? net_broken : 0))};
    }
    return count;
}

void net_loop_close(net_loop* loop) {
    if (loop->wake >= 0) ::close(loop->wake);
    ::close(loop->epoll);
    delete loop;
}
