// epoll_probe: the least relay that does lumet's work, for crowd_load to measure lumet's
// arrivals against: one thread, one readiness wait (the platform layer's net_loop) over the
// listener and every relay's two sockets, every queued connection taken in one turn, a
// non-blocking connect to the server, and lines framed towards it and frames deciphered back
// with the built-in tables. A relay at rest holds its record and nothing else: the bytes
// of a turn go through one buffer of the loop's. It ends a relay when either side ends or
// fails. Built with the benchmarks only, never installed.
//
//     epoll_probe SERVER_PORT LISTEN_PORT    (the server on 127.0.0.2, clients on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"
#include "platform/net.h"

namespace {

struct probe_relay;

// One socket of a relay, as the wait reports it.
struct probe_side {
    probe_relay* relay;
    int fd;
    bool server;
    std::string waiting;  // bytes for this side that it has not taken yet
    unsigned watching;
};

struct probe_relay {
    probe_side client{};
    probe_side server{};
    bool connected = false;
    std::string part;        // the client's bytes past its last whole line
    std::string frame_part;  // the server's bytes past its last whole frame
    bool closed = false;
};

net_loop* loop;
std::vector<uint8_t> received(65536);                                    // a turn's bytes
std::vector<uint8_t> framing(frame_head_size + frame_max_plain + frame_tail_room);  // a line's frame
std::vector<probe_relay*> closed;
sockaddr_in server_at;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "epoll_probe: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void watch(probe_side* s, unsigned want) {
    if (want == s->watching) return;
    if (!net_loop_watch(loop, s->fd, want, s, nullptr)) die("cannot watch a socket");
    s->watching = want;
}

void close_relay(probe_relay* r) {
    if (r->closed) return;
    r->closed = true;
    for (probe_side* s : {&r->client, &r->server}) {
        net_loop_forget(loop, s->fd);
        ::close(s->fd);
    }
    closed.push_back(r);
}

// Sends what waits for s; false when the connection is gone.
bool flush(probe_side* s) {
    while (!s->waiting.empty()) {
        const ssize_t n = ::send(s->fd, s->waiting.data(), s->waiting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        s->waiting.erase(0, size_t(n));
    }
    return true;
}

void rewatch(probe_relay* r) {
    watch(&r->client, net_readable | (r->client.waiting.empty() ? 0 : net_writable));
    watch(&r->server, r->connected ? net_readable | (r->server.waiting.empty() ? 0 : net_writable) : net_writable);
}

// Every whole line of the client's becomes a frame for the server.
void frame_lines(probe_relay* r, const uint8_t* data, size_t size) {
    r->part.append(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (;;) {
        const size_t nl = r->part.find('\n', at);
        const size_t end = nl == std::string::npos ? (r->part.size() - at >= frame_max_plain ? at + frame_max_plain : 0)
                                                   : nl + 1;
        if (end == 0) break;
        const size_t n = end - at;
        uint8_t* frame = framing.data();
        std::memcpy(frame + frame_head_size, r->part.data() + at, n);
        const size_t total = encode_client_line(default_subkey_tables(), frame, n);
        r->server.waiting.append(reinterpret_cast<const char*>(frame), total);
        at = end;
    }
    r->part.erase(0, at);
}

// Every whole frame of the server's is deciphered for the client. False on a broken frame.
bool open_frames(probe_relay* r, const uint8_t* data, size_t size) {
    r->frame_part.append(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (r->frame_part.size() - at >= frame_head_size) {
        auto* head = reinterpret_cast<uint8_t*>(r->frame_part.data() + at);
        const size_t length = frame_length_at(head);
        if (r->frame_part.size() - at < frame_head_size + length) break;
        uint16_t n = 0;
        if (length > 0 && !decode_server_frame(default_subkey_tables(), head + frame_head_size, length, &n)) return false;
        r->client.waiting.append(reinterpret_cast<const char*>(head + frame_head_size), n);
        at += frame_head_size + length;
    }
    r->frame_part.erase(0, at);
    return true;
}

void turn(probe_side* s, unsigned got) {
    probe_relay* r = s->relay;
    if (r->closed) return;
    if (s->server && !r->connected) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return close_relay(r);
        r->connected = true;
    }
    if (got & (net_readable | net_hung_up)) {
        const ssize_t n = ::recv(s->fd, received.data(), received.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close_relay(r);
        if (n > 0 && s->server && !open_frames(r, received.data(), size_t(n))) return close_relay(r);
        if (n > 0 && !s->server) frame_lines(r, received.data(), size_t(n));
    }
    if (!flush(&r->client) || (r->connected && !flush(&r->server))) return close_relay(r);
    rewatch(r);
}

void take_arrivals(int listener) {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (server < 0) {
            ::close(client);
            continue;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* r = new probe_relay;
        r->client = {r, client, false, {}, 0};
        r->server = {r, server, true, {}, 0};
        if (::connect(server, reinterpret_cast<const sockaddr*>(&server_at), sizeof server_at) != 0 &&
            errno != EINPROGRESS) {
            close_relay(r);
            continue;
        }
        rewatch(r);
    }
}

uint16_t port_of(const char* text) {
    const long p = std::strtol(text, nullptr, 10);
    if (p <= 0 || p > 65535) {
        std::fprintf(stderr, "epoll_probe: %s is no port\n", text);
        std::exit(2);
    }
    return uint16_t(p);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: epoll_probe SERVER_PORT LISTEN_PORT\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    server_at.sin_family = AF_INET;
    server_at.sin_port = htons(port_of(argv[1]));
    ::inet_pton(AF_INET, "127.0.0.2", &server_at.sin_addr);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_of(argv[2]));
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The backlog lumet asks for.
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, net_max_backlog) != 0)
        die("cannot listen");
    loop = net_loop_open(nullptr);
    if (!loop) die("cannot open a readiness wait");
    probe_side listening{nullptr, listener, false, {}, 0};
    watch(&listening, net_readable);
    std::printf("epoll_probe: listening on 127.0.0.1:%s for 127.0.0.2:%s\n", argv[2], argv[1]);
    std::fflush(stdout);
    net_loop_event events[256];
    for (;;) {
        const int n = net_loop_wait(loop, -1, events, 256, nullptr);
        if (n < 0) die("the wait failed");
        for (int i = 0; i < n; ++i) {
            auto* s = static_cast<probe_side*>(events[i].key);
            if (s == &listening) take_arrivals(listener);
            else turn(s, events[i].got);
        }
        for (probe_relay* r : closed) delete r;
        closed.clear();
    }
}
