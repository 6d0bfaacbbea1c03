#include "load_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "load_rig.h"
#include "frame/subkey_tables.h"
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
        const size_t n = (end == std::string::npos ? text.size() : end + 1) - at;
        if (framed) append_frame(out, reinterpret_cast<const uint8_t*>(text.data() + at), n);
        else out->insert(out->end(), text.begin() + long(at), text.begin() + long(at + n));
        at += n;
    }
}

void serve_flood(const fake_server* server, int fd) {
    set_nonblocking(fd);
    auto units = new_unit_reader();
    std::string out = server->payload;
    size_t out_sent = 0;
    double last_moved = now_seconds();
    long next = 0;
    char chunk[65536];
    while (!stopping.load() && !stall.over.load()) {
        if (!keep_flooding(fd, server->payload, &out, &out_sent, &last_moved)) break;
        pollfd p{fd, short(POLLIN | POLLOUT), 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (r < 0) continue;
        const bool ok = split_units(server->framed, units.get(), reinterpret_cast<const uint8_t*>(chunk), size_t(r),
                                    [&](const char* text, size_t n) {
                                        if (line_seq(text, n) != next++) stall.bad.store(true);
                                        stall.lines.fetch_add(1);
                                    });
        if (!ok) stall.bad.store(true);
    }
}

void serve_deaf(const fake_server* server, int fd) {
    keep_small_buffer(fd);
    wait_filled();
    std::string texts;
    char line[line_size];
    for (int i = 0; i < settings.stall_lines; ++i) {
        make_line(line, 1, i);
        texts.append(line, line_size);
    }
    std::vector<uint8_t> out;
    append_units(server->framed, &out, texts);
    set_nonblocking(fd);
    std::string pending(out.begin(), out.end());
    size_t sent = 0;
    while (!stopping.load() && !stall.over.load()) {
        if (!pending.empty() && !send_some(fd, &pending, &sent)) break;
        pause_ms(10);
    }
}

void serve_quit(const fake_server* server, int fd) {
    auto units = new_unit_reader();
    char chunk[65536];
    bool quit = false;
    while (!quit) {
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        split_units(server->framed, units.get(), reinterpret_cast<const uint8_t*>(chunk), size_t(r),
                    [&](const char* text, size_t n) { quit |= n >= 4 && std::memcmp(text, "QUIT", 4) == 0; });
    }
    std::vector<uint8_t> out;
    append_units(server->framed, &out, quit_answer());
    send_all(fd, out.data(), out.size());
}

// The conversation patterns' server, until the client goes or the run is over.
void serve_talk(const fake_server* server, int fd) {
    set_no_delay(fd);
    talk_end end = {fd, server->framed, {}};
    while (!stopping.load() && serve_talk_line(&end, io_timeout_ms)) {
    }
}

// After any bytes from the client (its go line), the payload again and again until the
// client has ended, as a chat server closes once its client has, or the run is over.
void serve_stream(const fake_server* server, int fd) {
    char in[256];
    if (::recv(fd, in, sizeof in, 0) <= 0) return;
    set_nonblocking(fd);
    std::string out = server->payload;
    size_t sent = 0;
    while (!stopping.load()) {
        pollfd p{fd, short(POLLIN | POLLOUT), 0};
        if (::poll(&p, 1, io_timeout_ms) <= 0) return;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        }
        if ((p.revents & POLLOUT) && !send_some(fd, &out, &sent)) return;
        if (out.empty()) out = server->payload;
    }
}

// The units complete in buf[*at, end): steps over frames by their length fields, or over
// lines to their newlines, and counts them. Nothing is deciphered or compared here.
long step_over_units(bool framed, const uint8_t* buf, size_t end, size_t* at) {
    long n = 0;
    if (framed) {
        while (end - *at >= frame_head_size) {
            const size_t next = *at + frame_head_size + frame_length_at(buf + *at);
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

// The client's lines, timed: the stream is kept as it came and only stepped over, so the
// server costs no more than a recv per read and the figure is the relay's; once the last
// line is in and the clock is stopped, every unit is deciphered and checked for order.
void serve_sink(const fake_server* server, int fd) {
    std::vector<uint8_t>& buf = sink.stream;
    size_t end = 0, at = 0;
    long lines = 0;
    while (lines < sink.expected) {
        if (end == buf.size()) buf.resize(2 * buf.size());
        const ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        end += size_t(r);
        lines += step_over_units(server->framed, buf.data(), end, &at);
        sink.lines.store(lines);
    }
    sink.finished = now_seconds();
    auto units = new_unit_reader();
    long next = 0;
    const bool whole = split_units(server->framed, units.get(), buf.data(), end, [&](const char* text, size_t n) {
        if (line_seq(text, n) != next++) sink.bad.store(true);
    });
    if (!whole || next != lines) sink.bad.store(true);
    sink.done.store(true);
}

void serve_connection(const fake_server* server, int fd, server_mode mode) {
    auto units = new_unit_reader();
    std::vector<uint8_t> reply;
    char chunk[65536];
    bool sent_source = false;
    for (;;) {
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping.load()) continue;
        if (r <= 0) break;
        reply.clear();
        bool ok = split_units(server->framed, units.get(), reinterpret_cast<const uint8_t*>(chunk), size_t(r),
                              [&](const char* text, size_t n) {
            if (mode == server_mode::echo) {
                if (server->framed) append_frame(&reply, reinterpret_cast<const uint8_t*>(text), n);
                else reply.insert(reply.end(), text, text + n);
            } else if (!sent_source) {
                sent_source = true;  // the client's go line: send the big payloads
                for (int i = 0; i < settings.big_frames; ++i)
                    if (!send_all(fd, server->payload.data(), server->payload.size())) break;
            }
        });
        if (!ok) {
            sink.bad.store(true);
            break;
        }
        if (!reply.empty() && !send_all(fd, reply.data(), reply.size())) break;
    }
}

void serve_one(fake_server* server, int fd, server_mode mode) {
    server->newest_thread.store(::gettid());
    set_socket_timeouts(fd, io_timeout_ms);
    if (mode == server_mode::flood) serve_flood(server, fd);
    else if (mode == server_mode::deaf) serve_deaf(server, fd);
    else if (mode == server_mode::quit) serve_quit(server, fd);
    else if (mode == server_mode::talk) serve_talk(server, fd);
    else if (mode == server_mode::stream) serve_stream(server, fd);
    else if (mode == server_mode::sink) serve_sink(server, fd);
    else serve_connection(server, fd, mode);
    ::close(fd);
    server->active.fetch_sub(1);
}

void accept_loop(fake_server* server) {
    while (!stopping.load()) {
        pollfd p{server->listener, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int fd = ::accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const server_mode mode = current_mode.load();
        server->accepted.fetch_add(1);
        server->active.fetch_add(1);
        std::thread(serve_one, server, fd, mode).detach();
    }
}

} // namespace

void start_server(fake_server* server, bool framed, std::string payload) {
    server->framed = framed;
    server->payload = std::move(payload);
    server->port = 0;
    server->listener = listen_on("127.0.0.2", &server->port, 4096);
    if (server->listener < 0) fail("cannot listen on 127.0.0.2: %s", std::strerror(errno));
    std::thread(accept_loop, server).detach();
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
    out->resize(at + n + frame_head_size + frame_tail_room);
    const size_t total = write_frame(default_subkey_tables(), text, n, out->data() + at);
    if (total == 0) fail("cannot frame %zu bytes", n);
    out->resize(at + total);
}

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
    sink.stream.assign(size_t(lines) * unit + 65536, 0);
}

void keep_small_buffer(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &deaf_buffer, sizeof deaf_buffer); }

bool keep_flooding(int fd, const std::string& payload, std::string* out, size_t* sent, double* last_moved) {
    const size_t left = out->size() - *sent;
    if (!send_some(fd, out, sent)) return false;
    const bool moved = out->empty() || out->size() - *sent < left;
    if (out->empty()) *out = payload;
    const double now = now_seconds();
    if (moved) *last_moved = now;
    if (now - *last_moved > stuck_after_s) stall.filled.store(true);
    return true;
}

void wait_filled() {
    for (int waited = 0; waited < fill_limit_ms && !stall.filled.load() && !stall.over.load(); waited += 10)
        pause_ms(10);
}
