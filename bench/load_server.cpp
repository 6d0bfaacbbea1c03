#include "load_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "load_rig.h"
#include "frame/subkey_tables.h"
#include "platform/net.h"
#include "support/clock.h"
#include "support/sockets.h"
#include "support/talk_patterns.h"

std::atomic<server_mode> current_mode{server_mode::echo};
std::atomic<bool> stopping{false};
sink_result sink;
stall_result stall;

namespace {

constexpr double stuck_after_s = 0.3;  // a flood that moves nothing for this long is stuck
constexpr int deaf_buffer = 65536;

// What one connection has received of its current frame or line.
struct unit_reader {
    frame_reader frames;
    line_collector lines;
};

std::unique_ptr<unit_reader> new_unit_reader() {
    auto u = std::make_unique<unit_reader>();
    reset_frame_reader(&u->frames);
    u->lines.count = 0;
    return u;
}

// Takes the complete units (frames or lines) out of the bytes just received, keeping the
// start of an unfinished one; each unit's plain text goes to take(text, size). Returns false
// on a frame that breaks the format or is not as lumet makes them.
template <typename F>
bool split_units(bool framed, unit_reader* u, const uint8_t* data, size_t size, F take) {
    for (size_t at = 0; at < size;) {
        if (framed) {
            frame_status status;
            at += take_frame_bytes(&u->frames, default_subkey_tables(), data + at, size - at, &status);
            // The start of an unfinished frame stays in u->frames, and the next receive carries on
            // from there.
            if (status == frame_status::partial) break;
            if (status == frame_status::malformed || !u->frames.exact) return false;
            take(reinterpret_cast<const char*>(u->frames.body), u->frames.text_size);
        } else {
            bool done = false;
            at += take_line_bytes(&u->lines, data + at, size - at, &done);
            if (!done) break;
            take(reinterpret_cast<const char*>(u->lines.frame + frame_head_size), u->lines.count);
            u->lines.count = 0;
        }
    }
    return true;
}

// Texts in the connection's own form: one frame each, or the plain bytes.
void append_units(bool framed, std::vector<uint8_t>* out, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // A unit runs through its newline, and a rest without one is a unit too: 250 bytes with
        // newlines at 99 and 199 give units of 100, 100 and 50.
        const size_t n = (end == std::string::npos ? text.size() : end + 1) - at;
        if (framed) append_frame(out, reinterpret_cast<const uint8_t*>(text.data() + at), n);
        else out->insert(out->end(), text.begin() + long(at), text.begin() + long(at + n));
        at += n;
    }
}

// The units complete in buf[*at, end): steps over frames by their length fields, or over
// lines to their newlines, and counts them. Nothing is deciphered or compared here.
long step_over_units(bool framed, const uint8_t* buf, size_t end, size_t* at) {
    long n = 0;
    if (framed) {
        while (end - *at >= frame_head_size) {
            const size_t next = *at + frame_head_size + frame_length_at(buf + *at);
            // The frame is not all here yet: *at stays on its head, and the next call tries again
            // with more bytes.
            if (next > end) break;
            *at = next;
            ++n;
        }
    } else {
        while (const void* nl = std::memchr(buf + *at, '\n', end - *at)) {
            *at = size_t(static_cast<const uint8_t*>(nl) - buf) + 1;
            ++n;
        }
    }
    return n;
}

// ---- the serving loops --------------------------------------------------------------------

// One connection on a serving loop, with what its mode keeps between turns.
struct served {
    fake_server* server = nullptr;
    struct serve_loop* loop = nullptr;
    int fd = -1;  // -1 once closed
    server_mode mode = server_mode::echo;
    std::unique_ptr<unit_reader> units;  // taken on the first bytes
    std::string out;                     // what waits to go out, from out_sent on
    size_t out_sent = 0;
    long payloads_left = 0;  // payloads still to send after out: -1 without end
    size_t payload_sent = 0;
    bool go = false;          // source, stream: the client's go line came
    bool close_when_sent = false;  // quit: the answer is all there is left
    double since = 0;         // deaf: when it came; flood: when its bytes last moved
    bool texts_queued = false;  // deaf
    long next = 0;            // flood: the number the client's next line carries
    size_t sink_end = 0, sink_at = 0;
    long sink_lines = 0;
    talk_end talk;
    unsigned watching = 0;
};

// A loop thread: one readiness wait over its connections. The accept threads hand it
// connections and watch their sockets in its wait themselves, so it needs no wake.
struct serve_loop {
    net_loop* wait = nullptr;
    std::mutex lock;
    std::vector<served*> arrived;  // handed over, not taken in yet
    std::vector<served*> ticking;  // flood and deaf connections: their timers, every turn
    std::vector<served*> closed;   // freed at the end of the turn, after its other events
    std::atomic<int> count{0};
    std::atomic<pid_t> thread{-1};
};

constexpr size_t out_limit = 1 << 20;  // an echo stops reading while this much waits to go
constexpr int tick_ms = 10;
std::vector<serve_loop*> loops;
std::once_flag loops_started;

void watch(served* c, unsigned want) {
    if (c->fd < 0 || want == c->watching) return;
    net_error error{};
    if (!net_loop_watch(c->loop->wait, c->fd, want, c, &error)) fail("fake server: cannot watch a connection");
    c->watching = want;
}

void close_served(served* c) {
    if (c->fd < 0) return;
    net_loop_forget(c->loop->wait, c->fd);
    ::close(c->fd);
    c->fd = -1;
    c->loop->count.fetch_sub(1);
    c->server->active.fetch_sub(1);
    c->loop->closed.push_back(c);
}

bool pending(const served* c) { return c->out_sent < c->out.size() || c->payloads_left != 0; }

// Sends what waits (out, then the payloads) until the socket takes no more. False when the
// connection is gone.
bool flush(served* c) {
    for (;;) {
        const char* data;
        size_t size;
        if (c->out_sent < c->out.size()) {
            data = c->out.data() + c->out_sent;
            size = c->out.size() - c->out_sent;
        } else if (c->payloads_left != 0) {
            data = c->server->payload.data() + c->payload_sent;
            size = c->server->payload.size() - c->payload_sent;
        } else {
            c->out.clear();
            c->out_sent = 0;
            return true;
        }
        const ssize_t n = ::send(c->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (c->mode == server_mode::flood && n > 0) c->since = now_seconds();
        if (c->out_sent < c->out.size()) {
            c->out_sent += size_t(n);
        } else if ((c->payload_sent += size_t(n)) == c->server->payload.size()) {
            c->payload_sent = 0;
            if (c->payloads_left > 0) --c->payloads_left;
        }
    }
}

// Reads what the socket holds now into the loop's buffer; the count, 0 at the end of the
// stream, -1 when it failed or holds nothing (*gone says which).
ssize_t take_some(served* c, char* buf, size_t size, bool* gone) {
    ssize_t r;
    do r = ::recv(c->fd, buf, size, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    *gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return r;
}

unit_reader* units_of(served* c) {
    if (!c->units) c->units = new_unit_reader();
    return c->units.get();
}

// The client's units, as its mode takes them. False when the connection is to close.
bool take_units(served* c, const char* data, size_t size) {
    const bool framed = c->server->framed;
    return split_units(framed, units_of(c), reinterpret_cast<const uint8_t*>(data), size,
                       [&](const char* text, size_t n) {
        if (c->mode == server_mode::echo) {
            if (framed) {
                const size_t at = c->out.size();
                c->out.resize(at + n + frame_head_size + frame_tail_room);
                c->out.resize(at + write_frame(default_subkey_tables(), text, n,
                                               reinterpret_cast<uint8_t*>(c->out.data() + at)));
            } else {
                c->out.append(text, n);
            }
        } else if (c->mode == server_mode::source && !c->go) {
            c->go = true;  // the client's go line: send the big payloads
            c->payloads_left = settings.big_frames;
        } else if (c->mode == server_mode::flood) {
            if (line_seq(text, n) != c->next++) stall.bad.store(true);
            stall.lines.fetch_add(1);
        } else if (c->mode == server_mode::quit && n >= 4 && std::memcmp(text, "QUIT", 4) == 0 && !c->close_when_sent) {
            std::vector<uint8_t> answer;
            append_units(framed, &answer, quit_answer());
            c->out.append(answer.begin(), answer.end());
            c->close_when_sent = true;
        }
    });
}

// The client's lines, timed: the stream is kept as it came and only stepped over, so the
// server costs no more than a recv per read and the figure is the relay's; once the last
// line is in and the clock is stopped, every unit is deciphered and checked for order.
bool take_sink(served* c) {
    std::vector<uint8_t>& buf = sink.stream;
    for (;;) {
        if (c->sink_end == buf.size()) buf.resize(2 * buf.size());
        bool gone = false;
        const ssize_t r = take_some(c, reinterpret_cast<char*>(buf.data() + c->sink_end), buf.size() - c->sink_end, &gone);
        if (r <= 0) return !gone;
        c->sink_end += size_t(r);
        c->sink_lines += step_over_units(c->server->framed, buf.data(), c->sink_end, &c->sink_at);
        sink.lines.store(c->sink_lines);
        if (c->sink_lines >= sink.expected) break;
    }
    sink.finished = now_seconds();
    auto units = new_unit_reader();
    long next = 0;
    const bool whole = split_units(c->server->framed, units.get(), buf.data(), c->sink_end,
                                   [&](const char* text, size_t n) {
                                       if (line_seq(text, n) != next++) sink.bad.store(true);
                                   });
    if (!whole || next != c->sink_lines) sink.bad.store(true);
    sink.done.store(true);
    return false;
}

// The conversation patterns' server: a line at a time, the socket blocking within its time
// limit, as the patterns' own code reads it. The 0.3 ms between an answer's two writes
// holds this loop, which a conversation has to itself.
bool take_talk(served* c) {
    do {
        if (stopping.load() || !serve_talk_line(&c->talk, io_timeout_ms)) return false;
    } while (c->talk.held.find('\n') != std::string::npos);
    return true;
}

// What a connection waits for next, by its mode and what waits to go.
unsigned wants_of(const served* c) {
    const bool out = pending(c);
    switch (c->mode) {
    case server_mode::deaf: return out ? net_writable : 0;
    case server_mode::quit: return c->close_when_sent ? net_writable : net_readable | (out ? net_writable : 0);
    case server_mode::echo: return (c->out.size() - c->out_sent < out_limit ? net_readable : 0) | (out ? net_writable : 0);
    case server_mode::talk:
    case server_mode::sink: return net_readable;
    default: return net_readable | (out ? net_writable : 0);
    }
}

// One event of a connection: reads what its mode reads, sends what waits.
void serve_turn(served* c, unsigned got, char* buf, size_t size) {
    if (c->fd < 0) return;
    bool ok = true;
    if (got & (net_readable | net_hung_up)) {
        if (c->mode == server_mode::talk) ok = take_talk(c);
        else if (c->mode == server_mode::sink) ok = take_sink(c);
        else if (c->mode != server_mode::deaf) {
            bool gone = false;
            const ssize_t r = take_some(c, buf, size, &gone);
            if (gone) ok = false;
            else if (r > 0 && c->mode == server_mode::stream) {
                if (!c->go) c->payloads_left = -1;  // any bytes are the go line
                c->go = true;
            } else if (r > 0 && !take_units(c, buf, size_t(r))) {
                sink.bad.store(true);
                ok = false;
            }
        }
    }
    if (ok && pending(c)) ok = flush(c);
    if (ok && c->close_when_sent && !pending(c)) ok = false;
    if (!ok) close_served(c);
    else watch(c, wants_of(c));
}

// The timers of the flood (stuck once nothing moved for a while) and of the deaf side (its
// texts once the flood is stuck, within its limit); both let go once the measurement is over.
void tick(served* c) {
    if (c->fd < 0) return;
    if (stopping.load() || stall.over.load()) return close_served(c);
    const double now = now_seconds();
    if (c->mode == server_mode::flood && now - c->since > stuck_after_s) stall.filled.store(true);
    if (c->mode == server_mode::deaf && !c->texts_queued &&
        (stall.filled.load() || now - c->since > fill_limit_ms / 1000.0)) {
        c->texts_queued = true;
        std::string texts;
        char line[line_size];
        for (int i = 0; i < settings.stall_lines; ++i) {
            make_line(line, 1, i);
            texts.append(line, line_size);
        }
        std::vector<uint8_t> out;
        append_units(c->server->framed, &out, texts);
        c->out.assign(out.begin(), out.end());
        serve_turn(c, 0, nullptr, 0);
    }
}

void run_loop(serve_loop* loop) {
    loop->thread.store(::gettid());
    std::vector<char> buf(65536);
    std::vector<served*> taken;
    net_loop_event events[256];
    for (;;) {
        const int n = net_loop_wait(loop->wait, loop->ticking.empty() ? 100 : tick_ms, events, 256, nullptr);
        {
            std::lock_guard<std::mutex> hold(loop->lock);
            taken.swap(loop->arrived);
        }
        for (served* c : taken) {
            if (c->mode == server_mode::flood || c->mode == server_mode::deaf) loop->ticking.push_back(c);
            if (c->mode == server_mode::flood || c->mode == server_mode::stream) serve_turn(c, 0, nullptr, 0);
        }
        taken.clear();
        for (int i = 0; i < n; ++i) serve_turn(static_cast<served*>(events[i].key), events[i].got, buf.data(), buf.size());
        for (served* c : loop->ticking) tick(c);
        if (loop->closed.empty()) continue;
        std::erase_if(loop->ticking, [](const served* c) { return c->fd < 0; });
        for (served* c : loop->closed) delete c;
        loop->closed.clear();
    }
}

void start_loops() {
    const int count = std::clamp(processors_available(), 1, 16);
    for (int i = 0; i < count; ++i) {
        serve_loop* loop = new serve_loop;
        loop->wait = net_loop_open(nullptr);
        if (!loop->wait) fail("fake server: cannot open a readiness wait: %s", std::strerror(errno));
        loops.push_back(loop);
        std::thread(run_loop, loop).detach();
    }
    for (serve_loop* loop : loops)
        while (loop->thread.load() < 0) pause_ms(1);
}

// A connection just accepted goes to the loop with the fewest, ready for its mode.
void hand_over(fake_server* server, int fd, server_mode mode) {
    serve_loop* loop = loops[0];
    for (serve_loop* l : loops)
        if (l->count.load() < loop->count.load()) loop = l;
    served* c = new served;
    c->server = server;
    c->loop = loop;
    c->fd = fd;
    c->mode = mode;
    c->since = now_seconds();
    if (mode == server_mode::flood) c->payloads_left = -1;
    if (mode == server_mode::deaf) keep_small_buffer(fd);
    if (mode == server_mode::talk) {
        set_socket_timeouts(fd, io_timeout_ms);
        set_no_delay(fd);
        c->talk = {fd, server->framed, {}};
    } else {
        set_nonblocking(fd);
    }
    server->newest_thread.store(loop->thread.load());
    server->accepted.fetch_add(1);
    server->active.fetch_add(1);
    loop->count.fetch_add(1);
    // Handed over and watched under the loop's lock, which the loop takes before it looks at
    // what its wait found: it knows c before any event of c's, and c is the loop's from here.
    c->watching = wants_of(c);
    std::lock_guard<std::mutex> hold(loop->lock);
    loop->arrived.push_back(c);
    if (c->watching && !net_loop_watch(loop->wait, fd, c->watching, c, nullptr))
        fail("fake server: cannot watch a connection");
}

// The queue behind the listener now, and its bound (TCP_INFO of a listening socket).
void note_queue(fake_server* server) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(server->listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
    server->backlog.store(int(info.tcpi_sacked));
    const int depth = int(info.tcpi_unacked);
    for (int was = server->deepest_queue.load(); depth > was && !server->deepest_queue.compare_exchange_weak(was, depth);) {
    }
}

// Takes every connection queued in one turn, each in the mode of the moment.
void accept_turns(fake_server* server) {
    net_loop* wait = net_loop_open(nullptr);
    if (!wait || !net_loop_watch(wait, server->listener, net_readable, server, nullptr))
        fail("fake server: cannot wait on its listener");
    net_loop_event event;
    while (!stopping.load()) {
        if (net_loop_wait(wait, 100, &event, 1, nullptr) != 1) continue;
        note_queue(server);
        for (;;) {
            const int fd = ::accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            hand_over(server, fd, current_mode.load());
        }
    }
}

} // namespace

void start_server(fake_server* server, bool framed, std::string payload) {
    server->framed = framed;
    server->payload = std::move(payload);
    server->port = 0;
    // Asked for more than any crowd brings; the system holds it to net.core.somaxconn.
    server->listener = listen_on("127.0.0.2", &server->port, 65535);
    if (server->listener < 0) fail("cannot listen on 127.0.0.2: %s", std::strerror(errno));
    set_nonblocking(server->listener);
    std::call_once(loops_started, start_loops);
    note_queue(server);
    std::thread(accept_turns, server).detach();
}

bool wait_accepted(const fake_server& server, int count, int timeout_ms) {
    const double end = now_seconds() + timeout_ms / 1000.0;
    while (server.accepted.load() < count) {
        if (now_seconds() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void wait_idle(const fake_server& server, int timeout_ms) {
    const double end = now_seconds() + timeout_ms / 1000.0;
    while (server.active.load() > 0 && now_seconds() < end) pause_ms(20);
}

void append_frame(std::vector<uint8_t>* out, const uint8_t* text, size_t n) {
    const size_t at = out->size();
    // Grown by the room a frame may need, then cut to what write_frame reports. Growing may move
    // the storage, so text must not lie inside *out.
    out->resize(at + n + frame_head_size + frame_tail_room);
    const size_t total = write_frame(default_subkey_tables(), text, n, out->data() + at);
    if (total == 0) fail("cannot frame %zu bytes", n);
    out->resize(at + total);
}

// Lays out a frame without enciphering it: for n = 100, padded is 104 and length 106, so the bytes
// are 00 6a, the text, 4 zeros, then 64 00, 108 in all. The length goes high byte first, the text
// size low byte first.
void append_clear_frame(std::vector<uint8_t>* out, const uint8_t* text, size_t n) {
    const size_t padded = (n + 7) & ~size_t(7);
    const size_t length = padded + 2;
    out->push_back(uint8_t(length >> 8));
    out->push_back(uint8_t(length));
    out->insert(out->end(), text, text + n);
    out->insert(out->end(), padded - n, uint8_t(0));
    out->push_back(uint8_t(n));
    out->push_back(uint8_t(n >> 8));
}

void prepare_sink(const fake_server& server, long lines) {
    sink.lines.store(0);
    sink.bad.store(false);
    sink.done.store(false);
    sink.expected = lines;
    const size_t unit = server.framed ? frame_size_for(line_size) : line_size;
    // For 200000 plain lines this is 20065536 bytes. Filling them now touches the memory before
    // the clock matters, and the spare 65536 keeps the buffer from being empty, which doubling
    // could not grow.
    sink.stream.assign(size_t(lines) * unit + 65536, 0);
}

// On Linux a fixed size also turns off the kernel's own growing of the receive buffer, so a side
// that does not read holds a bounded amount and its sender gets stuck.
void keep_small_buffer(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &deaf_buffer, sizeof deaf_buffer); }

bool keep_flooding(int fd, const std::string& payload, std::string* out, size_t* sent, double* last_moved) {
    const size_t left = out->size() - *sent;
    if (!send_some(fd, out, sent)) return false;
    // With 800 bytes left before and 500 after, the flood moved; an out sent whole counts too.
    // This has to be judged before the refill below, which makes out full again.
    const bool moved = out->empty() || out->size() - *sent < left;
    if (out->empty()) *out = payload;
    const double now = now_seconds();
    if (moved) *last_moved = now;
    if (now - *last_moved > stuck_after_s) stall.filled.store(true);
    return true;
}

void wait_filled() {
    // Ends on a stuck flood, on the end of the run or after fill_limit_ms of 10 ms sleeps, and
    // does not tell the caller which it was.
    for (int waited = 0; waited < fill_limit_ms && !stall.filled.load() && !stall.over.load(); waited += 10)
        pause_ms(10);
}
