// relay_load: puts load on the built lumet and, in the same run, on socat relaying the same
// traffic in plain text between the same endpoints, and prints the figures side by side.
// Everything runs on loopback: the clients connect to 127.0.0.1, the tool's own fake chat
// server listens on 127.0.0.2 (frames for lumet, plain lines for socat).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/blowfish.h"
#include "support/frame_units.h"
#include "frame/subkey_tables.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process_info.h"
#include "support/sockets.h"

namespace {

// ---- settings --------------------------------------------------------------------------

constexpr size_t line_size = 100;            // one IRC line, "\r\n" included
constexpr size_t big_payload = frame_max_plain;  // the largest plain text one frame carries
constexpr int io_timeout_ms = 10000;         // no single socket wait of the tool lasts longer

struct load_settings {
    std::string proxy = program_path();
    std::string socat = "socat";
    int round_trips = 2000;
    int warmup_trips = 200;
    int pipelined_lines = 200000;
    int big_frames = 2000;
    int clients = 1000;
    int client_lines = 100;
    int connect_batch = 4;   // below the proxy's listen backlog of 5
    int repeats = 3;         // throughput runs per relay, alternating; the median is reported
    long proxy_nofile = 0;   // 0: the proxy inherits the tool's (raised) descriptor limit
    bool socat_nodelay = false;
    bool keep_logs = false;  // the relays' console output; always kept after a failure
    int crowd = 9900;        // clients arriving a batch at a time, connected all at once
    int crowd_batch = 32;
    int burst = 10000;       // clients whose connect() calls are all issued at once
    int connect_wait_s = 20; // how long an arrival may take before it counts as lost
    int stall_lines = 2000;  // lines (or texts) sent past a side that never reads
    int stall_seconds = 5;   // how long they have to arrive
    int parallel = 8;        // clients streaming server to client at the same time
    int time_limit_s = 900;
};

load_settings settings;

[[noreturn]] void fail(const char* format, ...);

std::string work_dir;

// ---- processes we started --------------------------------------------------------------

std::mutex children_lock;
pid_t children[8];
std::atomic<int> child_count{0};

// Kills every process group we started. Only async-signal-safe calls: also runs from signals.
void kill_children() {
    const int n = child_count.load();
    for (int i = 0; i < n; ++i) {
        if (children[i] > 0) ::kill(-children[i], SIGKILL);
    }
}

void on_signal(int) {
    kill_children();
    _exit(130);
}

void fail(const char* format, ...) {
    std::fprintf(stderr, "relay_load: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    if (!work_dir.empty()) std::fprintf(stderr, "relay_load: logs kept in %s\n", work_dir.c_str());
    kill_children();
    std::fflush(nullptr);
    _exit(2);
}

void watchdog() {
    std::this_thread::sleep_for(std::chrono::seconds(settings.time_limit_s));
    fail("time limit of %d s reached", settings.time_limit_s);
}

// Starts argv with its output in log_path, and keeps its group to kill on the way out.
child_process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path, long nofile) {
    std::lock_guard<std::mutex> hold(children_lock);
    int slot = 0;
    while (slot < child_count.load() && children[slot] > 0) ++slot;
    if (slot == 8) fail("too many children");
    child_process c = start_logged_command(argv, log_path, env, "", nofile);
    if (c.pid < 0) fail("cannot start %s", argv[0].c_str());
    children[slot] = c.pid;
    if (slot == child_count.load()) child_count.store(slot + 1);
    return c;
}

void stop_child(child_process* c) {
    const pid_t pid = c->pid;
    stop_program(*c);  // the whole group: socat's forked children too
    std::lock_guard<std::mutex> hold(children_lock);
    for (int i = 0; i < child_count.load(); ++i) {
        if (children[i] == pid) children[i] = -1;
    }
}

// A connected client socket whose blocking calls are bounded; -1 on failure.
int connect_within(const char* ip, uint16_t port, int timeout_ms) {
    const int s = connect_once(ip, port, timeout_ms);
    if (s >= 0) set_socket_timeouts(s, io_timeout_ms);
    return s;
}

// ---- traffic ---------------------------------------------------------------------------

// A 100-byte IRC line that names its sender and its number, so order can be checked.
void make_line(char* out, int sender, long seq) {
    int n = std::snprintf(out, line_size, "PRIVMSG #load%04d :%010ld ", sender, seq);
    for (size_t i = size_t(n); i < line_size - 2; ++i) out[i] = char('a' + i % 26);
    out[line_size - 2] = '\r';
    out[line_size - 1] = '\n';
}

// The sequence number a line made by make_line carries; -1 if it is not such a line.
long line_seq(const char* line, size_t size) {
    if (size != line_size || line[size - 1] != '\n' || std::memcmp(line, "PRIVMSG #load", 13) != 0) return -1;
    return std::atol(line + 19);
}

std::string big_text() {
    std::string text(big_payload, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = (i % 100 == 99) ? '\n' : char('A' + i % 53 % 26);
    return text;
}

// Frames text (up to 65528 bytes) as the chat server does.
void append_frame(std::vector<uint8_t>* out, const uint8_t* text, size_t n) {
    const size_t at = out->size();
    out->resize(at + n + frame_head_size + frame_tail_room);
    const size_t total = write_frame(default_subkey_tables(), text, n, out->data() + at);
    if (total == 0) fail("cannot frame %zu bytes", n);
    out->resize(at + total);
}

// ---- fake chat server ------------------------------------------------------------------

// echo: every unit back; sink: count and check the client's lines; source: big payloads
// after the client's go line; flood: payloads without end, counting the client's lines
// (a client that never reads); deaf: never read, send texts after a pause (a server that
// never reads); quit: answer QUIT with the closing text, then close.
enum class server_mode { echo, sink, source, flood, deaf, quit };

struct sink_result {
    std::atomic<long> lines{0};
    long expected = 0;
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};
    double finished = 0;
};

struct fake_server {
    bool framed = false;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> active{0};  // connections accepted and not yet closed
};

std::atomic<server_mode> current_mode{server_mode::echo};
std::atomic<bool> stopping{false};
sink_result sink;
std::vector<uint8_t> source_frame;  // one big frame, or the plain payload for socat
std::string source_plain;

// What one connection has received of its current frame or line.
struct unit_reader {
    frame_reader frames;
    line_collector lines;
};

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

// A side that never reads, and a flood towards it. Once the flood is stuck (the buffers on
// its way are full), the other direction is measured.
struct stall_result {
    std::atomic<long> lines{0};      // the client's lines at the server
    std::atomic<bool> bad{false};
    std::atomic<bool> filled{false};  // the flood has stopped moving
    std::atomic<bool> over{false};    // the measurement is done: the server lets go
};
stall_result stall;

constexpr double stuck_after_s = 0.3;  // a flood that moves nothing for this long is stuck
constexpr int fill_limit_ms = 10000;   // the flood gets this long to get stuck
// The side that never reads keeps a small receive buffer, so the flood is stuck soon.
constexpr int deaf_buffer = 65536;

void keep_small_buffer(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &deaf_buffer, sizeof deaf_buffer); }

// Sends what fd takes of the endless repetition of payload (from *out); sets stall.filled
// once nothing has moved for stuck_after_s. False when the connection is gone.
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

// Waits (bounded) until the flood is stuck.
void wait_filled() {
    for (int waited = 0; waited < fill_limit_ms && !stall.filled.load() && !stall.over.load(); waited += 10)
        pause_ms(10);
}

// The server's answer to QUIT: notices, then the closing line; 1421 bytes in all.
std::string quit_answer() {
    std::string text;
    for (int i = 0; i < 14; ++i) {
        char line[line_size + 1];
        const int n = std::snprintf(line, sizeof line, ":srv NOTICE you :%02d ", i);
        text.append(line, size_t(n));
        text.append(line_size - 2 - size_t(n), 'n');
        text += "\r\n";
    }
    return text + "ERROR :Closing link\r\n";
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
    auto units = std::make_unique<unit_reader>();
    reset_frame_reader(&units->frames);
    units->lines.count = 0;
    const std::string payload = server->framed ? std::string(source_frame.begin(), source_frame.end()) : source_plain;
    std::string out = payload;
    size_t out_sent = 0;
    double last_moved = now_seconds();
    long next = 0;
    char chunk[65536];
    while (!stopping.load() && !stall.over.load()) {
        if (!keep_flooding(fd, payload, &out, &out_sent, &last_moved)) break;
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
    auto units = std::make_unique<unit_reader>();
    reset_frame_reader(&units->frames);
    units->lines.count = 0;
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

void serve_connection(const fake_server* server, int fd, server_mode mode) {
    auto units = std::make_unique<unit_reader>();
    reset_frame_reader(&units->frames);
    units->lines.count = 0;
    std::vector<uint8_t> reply;
    char chunk[65536];
    long sink_next = 0;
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
            } else if (mode == server_mode::sink) {
                if (line_seq(text, n) != sink_next) sink.bad.store(true);
                ++sink_next;
                if (sink.lines.fetch_add(1) + 1 == sink.expected) {
                    sink.finished = now_seconds();
                    sink.done.store(true);
                }
            } else if (!sent_source) {
                sent_source = true;  // the client's go line: send the big payload
                for (int i = 0; i < settings.big_frames; ++i) {
                    const bool sent = server->framed ? send_all(fd, source_frame.data(), source_frame.size())
                                                     : send_all(fd, source_plain.data(), source_plain.size());
                    if (!sent) break;
                }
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
    set_socket_timeouts(fd, io_timeout_ms);
    if (mode == server_mode::flood) serve_flood(server, fd);
    else if (mode == server_mode::deaf) serve_deaf(server, fd);
    else if (mode == server_mode::quit) serve_quit(server, fd);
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

void start_server(fake_server* server, bool framed) {
    server->framed = framed;
    server->port = 0;
    server->listener = listen_on("127.0.0.2", &server->port, 4096);
    if (server->listener < 0) fail("cannot listen on 127.0.0.2: %s", std::strerror(errno));
    std::thread(accept_loop, server).detach();
}

// Waits until the server has accepted count connections in all.
bool wait_accepted(const fake_server& server, int count, int timeout_ms) {
    const double end = now_seconds() + timeout_ms / 1000.0;
    while (server.accepted.load() < count) {
        if (now_seconds() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- the relays under test ---------------------------------------------------------------

struct relay {
    const char* name;
    fake_server* server;
    uint16_t port = 0;
    child_process proc;
    pid_t pid = -1;        // proc's, kept after it is reaped for the figures
    std::string log_path;  // standard output and error
};

void start_lumet(relay* r) {
    r->port = free_port("127.0.0.1");
    r->log_path = work_dir + "/lumet.out";
    std::remove(r->log_path.c_str());
    // The built-in tables, the ones the fake server uses.
    r->proc = spawn({settings.proxy, "-s", "127.0.0.2:" + std::to_string(r->server->port), "-b",
                     "127.0.0.1:" + std::to_string(r->port)},
                    {"LUMET_SUBKEYS="}, r->log_path, settings.proxy_nofile);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "simultaneously:\n\n", 10000))
        fail("lumet did not start:\n%s", read_file(r->log_path).c_str());
}

void start_socat(relay* r) {
    r->port = free_port("127.0.0.1");
    r->log_path = work_dir + "/socat.out";
    std::remove(r->log_path.c_str());
    // shut-down (socat's default for sockets, said outright): an end of input on one side
    // becomes a shutdown of sending on the other, and the other direction goes on.
    const std::string opt = std::string(",shut-down") + (settings.socat_nodelay ? ",nodelay" : "");
    r->proc = spawn({settings.socat, "-d", "-d",
                     "TCP-LISTEN:" + std::to_string(r->port) + ",bind=127.0.0.1,fork,reuseaddr" + opt,
                     "TCP:127.0.0.2:" + std::to_string(r->server->port) + opt},
                    {}, r->log_path, 0);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "listening on", 10000))
        fail("socat did not start:\n%s", read_file(r->log_path).c_str());
}

// Stops the relay and starts it afresh, so that its idle figures are of a relay that served
// nobody.
void restart(relay* r) {
    stop_child(&r->proc);
    if (r->server->framed) start_lumet(r);
    else start_socat(r);
}

// Connects a client and waits until the relay's own connection reaches the fake server.
int connect_client(relay* r) {
    const int before = r->server->accepted.load();
    const int fd = connect_within("127.0.0.1", r->port, io_timeout_ms);
    if (fd < 0) fail("%s: cannot connect a client", r->name);
    if (!wait_accepted(*r->server, before + 1, io_timeout_ms)) fail("%s: relay did not reach the server", r->name);
    return fd;
}

// ---- measurements ------------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(p * double(v.size())));
    return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Deciphers a 64 KiB buffer again and again for about 0.4 s; MB/s.
double decipher_rate() {
    std::vector<uint8_t> buf(65536);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131);
    long rounds = 0;
    const double start = now_seconds();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) bf_decrypt_blocks(default_subkey_tables(), buf.data(), buf.size());
        rounds += 16;
        elapsed = now_seconds() - start;
    } while (elapsed < 0.4);
    volatile uint8_t keep = buf[7];
    (void)keep;
    return double(rounds) * double(buf.size()) / elapsed / 1e6;
}

// Round trips of one 100-byte line, microseconds. They are spread over several fresh
// connections per relay, taken in turn (lumet, socat, socat, lumet, ...), so that neither
// relay's figure rests on where the scheduler happened to put one connection.
void measure_round_trips(relay* relays[2], std::vector<double> out[2]) {
    current_mode.store(server_mode::echo);
    char line[line_size], back[line_size];
    const int blocks = 16;
    const int warmup = std::max(1, settings.warmup_trips / blocks);
    auto trip = [&](int k, int fd, long seq) {
        make_line(line, k, seq);
        const double t0 = now_seconds();
        if (!send_all(fd, line, line_size) || !recv_exact(fd, back, line_size, io_timeout_ms))
            fail("%s: round trip %ld got no answer", relays[k]->name, seq);
        const double t1 = now_seconds();
        if (std::memcmp(line, back, line_size) != 0) fail("%s: round trip %ld came back changed", relays[k]->name, seq);
        return (t1 - t0) * 1e6;
    };
    for (int b = 0; b < blocks; ++b) {
        const int from = settings.round_trips * b / blocks;
        const int to = settings.round_trips * (b + 1) / blocks;
        for (int turn = 0; turn < 2; ++turn) {
            const int k = (b + turn) % 2;
            const int fd = connect_client(relays[k]);
            for (int i = 0; i < warmup; ++i) trip(k, fd, i);
            for (int i = from; i < to; ++i) out[k].push_back(trip(k, fd, warmup + i));
            ::close(fd);
        }
    }
}

// Many 100-byte lines sent in one stream from one client; lines per second until the
// server has the last one. 0 when lines were lost or came out of order.
double measure_lines(relay* r) {
    current_mode.store(server_mode::sink);
    sink.lines.store(0);
    sink.bad.store(false);
    sink.done.store(false);
    sink.expected = settings.pipelined_lines;
    std::vector<char> stream(size_t(settings.pipelined_lines) * line_size);
    for (long i = 0; i < settings.pipelined_lines; ++i) make_line(stream.data() + size_t(i) * line_size, 0, i);
    const int fd = connect_client(r);
    const double start = now_seconds();
    if (!send_all(fd, stream.data(), stream.size())) fail("%s: sending lines failed", r->name);
    const double end = now_seconds() + io_timeout_ms / 1000.0 * 3;
    while (!sink.done.load() && now_seconds() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::close(fd);
    if (!sink.done.load() || sink.bad.load()) {
        std::fprintf(stderr, "%s: %ld of %d lines reached the server%s\n", r->name, sink.lines.load(),
                     settings.pipelined_lines, sink.bad.load() ? ", some out of order or broken" : "");
        return 0;
    }
    return settings.pipelined_lines / (sink.finished - start);
}

// Reads total bytes of payloads after the go line, checking each against the payload,
// which repeats every 65528 bytes. False when any byte differs or the stream ends short;
// *got says how far it came.
bool take_payloads(int fd, const std::string& expect, size_t total, size_t* got) {
    std::vector<char> buf(1 << 18);
    bool same = true;
    *got = 0;
    while (same && *got < total) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), total - *got), 0);
        if (n <= 0) break;
        for (size_t done = 0; done < size_t(n);) {
            const size_t off = (*got + done) % big_payload;
            const size_t len = std::min(size_t(n) - done, big_payload - off);
            same &= std::memcmp(buf.data() + done, expect.data() + off, len) == 0;
            done += len;
        }
        *got += size_t(n);
    }
    return same && *got == total;
}

// The server sends big_frames payloads of 65528 bytes; MB/s of plain text at the client.
double measure_download(relay* r) {
    current_mode.store(server_mode::source);
    const std::string expect = big_text();
    const int fd = connect_client(r);
    const size_t total = size_t(settings.big_frames) * big_payload;
    size_t got = 0;
    const double start = now_seconds();
    if (!send_all(fd, "GO\r\n", 4)) fail("%s: go line not sent", r->name);
    const bool same = take_payloads(fd, expect, total, &got);
    const double elapsed = now_seconds() - start;
    ::close(fd);
    if (got != total || !same) {
        std::fprintf(stderr, "%s: %zu of %zu bytes arrived%s\n", r->name, got, total, got == total ? ", some changed" : "");
        return 0;
    }
    return double(total) / elapsed / 1e6;
}

struct crowd_result {
    int clients_ok = 0;
    long lines_back = 0;
    bool relayed = false;
    memory_kb idle;
    memory_kb connected;
    memory_kb after;
    int fds = 0;
    long threads = 0;
    std::string nofile;
    std::string problem;
};

struct crowd_client {
    int fd = -1;
    std::vector<char> sent;  // all the lines of this client, as one stream
    size_t sent_pos = 0;
    size_t back_pos = 0;
    bool broken = false;
};

// Drives its share of the clients: sends every line, reads the echo, and checks it byte for
// byte against what was sent, so every line must come back whole and in order.
void drive_clients(std::vector<crowd_client>* all, size_t first, size_t step, double deadline,
                   std::atomic<bool>* go) {
    while (!go->load()) std::this_thread::yield();
    std::vector<crowd_client*> open;
    for (size_t i = first; i < all->size(); i += step) open.push_back(&(*all)[i]);
    std::vector<pollfd> fds;
    char chunk[65536];
    while (!open.empty() && now_seconds() < deadline) {
        fds.clear();
        for (crowd_client* c : open)
            fds.push_back({c->fd, short(POLLIN | (c->sent_pos < c->sent.size() ? POLLOUT : 0)), 0});
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < open.size(); ++i) {
            crowd_client* c = open[i];
            if (fds[i].revents & POLLOUT) {
                const ssize_t n = ::send(c->fd, c->sent.data() + c->sent_pos, c->sent.size() - c->sent_pos,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) c->sent_pos += size_t(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c->broken = true;
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    if (c->back_pos + size_t(n) > c->sent.size() ||
                        std::memcmp(chunk, c->sent.data() + c->back_pos, size_t(n)) != 0)
                        c->broken = true;
                    c->back_pos += size_t(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    c->broken = true;
                }
            }
        }
        std::erase_if(open, [](crowd_client* c) { return c->broken || c->back_pos == c->sent.size(); });
    }
}

// Many clients at once: connected in small batches, then all relaying at the same time.
crowd_result measure_crowd(relay* r) {
    crowd_result res;
    current_mode.store(server_mode::echo);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.idle = memory_of_group(r->pid);
    std::vector<crowd_client> clients(size_t(settings.clients));
    const int base = r->server->accepted.load();
    for (int i = 0; i < settings.clients; i += settings.connect_batch) {
        const int n = std::min(settings.connect_batch, settings.clients - i);
        for (int j = i; j < i + n; ++j) {
            clients[size_t(j)].fd = connect_within("127.0.0.1", r->port, io_timeout_ms);
            if (clients[size_t(j)].fd < 0) {
                res.problem = "client " + std::to_string(j) + " could not connect";
                break;
            }
        }
        if (!res.problem.empty()) break;
        if (!wait_accepted(*r->server, base + i + n, io_timeout_ms)) {
            res.problem = "only " + std::to_string(r->server->accepted.load() - base) + " of " +
                          std::to_string(i + n) + " relay connections reached the server";
            break;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.connected = memory_of_group(r->pid);
    res.fds = count_open_fds(r->pid);
    res.threads = count_threads(r->pid);
    res.nofile = descriptor_limit_text(r->pid);
    if (res.problem.empty()) {
        for (size_t i = 0; i < clients.size(); ++i) {
            clients[i].sent.resize(size_t(settings.client_lines) * line_size);
            for (int k = 0; k < settings.client_lines; ++k)
                make_line(clients[i].sent.data() + size_t(k) * line_size, int(i), k);
        }
        std::atomic<bool> go{false};
        const double deadline = now_seconds() + 60;
        const size_t workers = 8;
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers; ++w) threads.emplace_back(drive_clients, &clients, w, workers, deadline, &go);
        go.store(true);
        for (std::thread& t : threads) t.join();
        res.after = memory_of_group(r->pid);
        res.relayed = true;
        for (const crowd_client& c : clients) {
            res.clients_ok += !c.broken && c.back_pos == c.sent.size();
            res.lines_back += long(std::min(c.back_pos, c.sent.size()) / line_size);
        }
    }
    for (crowd_client& c : clients)
        if (c.fd >= 0) ::close(c.fd);
    if (!child_running(r->proc)) res.problem += (res.problem.empty() ? "" : "; ") + std::string(r->name) + " died";
    return res;
}

// Waits until the server's connections have all closed, after the clients went.
void wait_idle(const fake_server& server, int timeout_ms) {
    const double end = now_seconds() + timeout_ms / 1000.0;
    while (server.active.load() > 0 && now_seconds() < end) pause_ms(20);
}

constexpr double arrival_gap_s = 0.01;

struct arrival_result {
    int lost = 0;              // not through, end to end, within connect_wait_s
    double slowest = 0;        // seconds from connect() to the echo of the client's line
    double pss_per_client = 0;
    std::string problem;
};

struct arrival {
    int fd = -1;
    double started = 0;
    double through = -1;  // when its line came back; -1 while on its way
    bool failed = false;
    std::string line;     // sent once connected, expected back
    size_t sent = 0, back = 0;
};

// One step of a client on its way: the line goes out once the connection stands (the
// socket is writable), then its echo is taken.
void step_arrival(arrival* a, short revents, double now) {
    char buf[256];
    if (a->sent < a->line.size()) {
        const ssize_t n = ::send(a->fd, a->line.data() + a->sent, a->line.size() - a->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) a->sent += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) a->failed = true;
        return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    const ssize_t n = ::recv(a->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && a->back + size_t(n) <= a->line.size() && std::memcmp(buf, a->line.data() + a->back, size_t(n)) == 0)
        a->back += size_t(n);
    else if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) a->failed = true;
    if (a->back == a->line.size()) a->through = now;
}

// Issues the connects, batch at a time (a batch every arrival_gap_s, without waiting for
// the one before), and follows every client until its line is back, it fails, or
// connect_wait_s has passed since the last connect was issued.
void arrive(std::vector<arrival>* all, int batch, uint16_t port) {
    size_t issued = 0;
    double next_batch = now_seconds();
    double last_issued = next_batch;
    std::vector<pollfd> fds;
    std::vector<arrival*> which;
    for (;;) {
        if (issued < all->size() && now_seconds() >= next_batch) {
            for (int k = 0; k < batch && issued < all->size(); ++k, ++issued) {
                arrival& a = (*all)[issued];
                a.started = now_seconds();
                a.fd = connect_start("127.0.0.1", port);
                a.failed = a.fd < 0;
            }
            next_batch += arrival_gap_s;
            last_issued = now_seconds();
        }
        fds.clear();
        which.clear();
        for (arrival& a : *all) {
            if (a.fd < 0 || a.failed || a.through >= 0) continue;
            fds.push_back({a.fd, short(a.sent < a.line.size() ? POLLOUT : POLLIN), 0});
            which.push_back(&a);
        }
        if (issued == all->size() && (fds.empty() || now_seconds() > last_issued + settings.connect_wait_s)) return;
        if (::poll(fds.data(), fds.size(), issued < all->size() ? 1 : 10) <= 0) continue;
        const double now = now_seconds();
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) step_arrival(which[i], fds[i].revents, now);
    }
}

// count clients arrive at a fresh relay, batch at a time; each must connect and have one
// line echoed. Memory is taken with all of them through, against the relay's idle figure.
arrival_result measure_arrivals(relay* r, int count, int batch) {
    arrival_result res;
    current_mode.store(server_mode::echo);
    pause_ms(200);
    const memory_kb idle = memory_of_group(r->pid);
    std::vector<arrival> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "PRIVMSG #crowd :%06d\r\n", i);
        all[size_t(i)].line = line;
    }
    arrive(&all, batch, r->port);
    pause_ms(200);
    const memory_kb busy = memory_of_group(r->pid);
    int through = 0;
    for (const arrival& a : all) {
        if (a.through < 0) continue;
        ++through;
        res.slowest = std::max(res.slowest, a.through - a.started);
    }
    res.lost = count - through;
    res.pss_per_client = through > 0 ? double(busy.pss - idle.pss) / through : 0;
    for (arrival& a : all)
        if (a.fd >= 0) ::close(a.fd);
    wait_idle(*r->server, 60000);
    if (!child_running(r->proc)) res.problem = std::string(r->name) + " died";
    return res;
}

void start_stall(server_mode mode) {
    current_mode.store(mode);
    stall.lines.store(0);
    stall.bad.store(false);
    stall.filled.store(false);
    stall.over.store(false);
}

// Lets the server go and waits until its connections have closed.
void end_stall(relay* r, int fd) {
    ::close(fd);
    stall.over.store(true);
    wait_idle(*r->server, 30000);
}

// A client that never reads while the server floods it: once the flood is stuck, how many
// of stall_lines lines it sends still reach the server within stall_seconds.
long measure_client_never_reads(relay* r, bool* filled) {
    start_stall(server_mode::flood);
    std::string out(size_t(settings.stall_lines) * line_size, '\0');
    for (int i = 0; i < settings.stall_lines; ++i) make_line(out.data() + size_t(i) * line_size, 0, i);
    const int fd = connect_client(r);
    keep_small_buffer(fd);
    set_nonblocking(fd);
    wait_filled();
    *filled = stall.filled.load();
    size_t sent = 0;
    const double end = now_seconds() + settings.stall_seconds;
    while (now_seconds() < end && stall.lines.load() < settings.stall_lines) {
        if (!out.empty() && !send_some(fd, &out, &sent)) break;
        pause_ms(5);
    }
    const long got = stall.bad.load() ? 0 : stall.lines.load();
    end_stall(r, fd);
    return got;
}

// A server that never reads while the client floods it: once the flood is stuck, how many
// of the stall_lines texts the server then sends reach the client within stall_seconds.
long measure_server_never_reads(relay* r, bool* filled) {
    start_stall(server_mode::deaf);
    std::string flood(1000 * line_size, '\0');
    for (int i = 0; i < 1000; ++i) make_line(flood.data() + size_t(i) * line_size, 2, i);
    const int fd = connect_client(r);
    set_nonblocking(fd);
    auto lines = std::make_unique<line_collector>();
    lines->count = 0;
    std::string out = flood;
    size_t sent = 0;
    double last_moved = now_seconds();
    const double fill_end = last_moved + fill_limit_ms / 1000.0;
    double end = 0;
    long next = 0;
    bool bad = false;
    char chunk[65536];
    while (next < settings.stall_lines && !bad) {
        if (!keep_flooding(fd, flood, &out, &sent, &last_moved)) break;
        const double now = now_seconds();
        if (end == 0 && (stall.filled.load() || now > fill_end)) end = now + settings.stall_seconds;
        if (end > 0 && now > end) break;
        pollfd p{fd, short(POLLIN | POLLOUT), 0};
        if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        for (size_t at = 0; at < size_t(n);) {
            bool done = false;
            at += take_line_bytes(lines.get(), reinterpret_cast<const uint8_t*>(chunk) + at, size_t(n) - at, &done);
            if (!done) break;
            bad |= line_seq(reinterpret_cast<const char*>(lines->frame + frame_head_size), lines->count) != next++;
            lines->count = 0;
        }
    }
    *filled = stall.filled.load();
    end_stall(r, fd);
    return bad ? 0 : next;
}

// The client sends QUIT and shuts down its sending side; the server answers and closes.
// Returns how many bytes of the answer reached the client, whole and in order.
size_t measure_half_close(relay* r) {
    current_mode.store(server_mode::quit);
    const std::string expect = quit_answer();
    const int fd = connect_client(r);
    if (!send_all(fd, "QUIT :bye\r\n", 11)) fail("%s: QUIT not sent", r->name);
    ::shutdown(fd, SHUT_WR);
    const std::string got = recv_up_to(fd, expect.size() + 1, 5000);
    ::close(fd);
    wait_idle(*r->server, 30000);
    size_t same = 0;
    while (same < got.size() && same < expect.size() && got[same] == expect[same]) ++same;
    return same;
}

// parallel clients download big_frames payloads each at the same time; MB/s of plain text
// over all of them, 0 when any stream came short or changed.
double measure_parallel(relay* r) {
    current_mode.store(server_mode::source);
    const std::string expect = big_text();
    const size_t total = size_t(settings.big_frames) * big_payload;
    std::vector<int> fds;
    for (int i = 0; i < settings.parallel; ++i) fds.push_back(connect_client(r));
    std::atomic<bool> go{false};
    std::atomic<int> whole{0};
    auto stream = [&](int fd) {
        while (!go.load()) std::this_thread::yield();
        size_t got = 0;
        if (send_all(fd, "GO\r\n", 4) && take_payloads(fd, expect, total, &got)) whole.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int fd : fds) threads.emplace_back(stream, fd);
    const double start = now_seconds();
    go.store(true);
    for (std::thread& t : threads) t.join();
    const double elapsed = now_seconds() - start;
    for (int fd : fds) ::close(fd);
    wait_idle(*r->server, 30000);
    if (whole.load() != settings.parallel) {
        std::fprintf(stderr, "%s: %d of %d parallel streams arrived whole\n", r->name, whole.load(), settings.parallel);
        return 0;
    }
    return double(total) * settings.parallel / elapsed / 1e6;
}

// ---- report ------------------------------------------------------------------------------

void row(const char* metric, const std::string& a, const std::string& b, const std::string& ratio) {
    std::printf("  %-50s %14s %14s %9s\n", metric, a.c_str(), b.c_str(), ratio.c_str());
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string ratio(double a, double b) { return b > 0 ? fmt("%.2f", a / b) : "-"; }

// Raises the descriptor limit for the crowds: a client and a server end each, in this
// process, and a few more; the proxies inherit it. A burst that does not fit is made
// smaller, and the report says so.
constexpr long spare_descriptors = 32;
std::string burst_note;

void raise_limit() {
    const long need = long(std::max(settings.clients, settings.crowd)) * 2 + spare_descriptors;
    const long want = std::max(need, long(settings.burst) * 2 + spare_descriptors);
    const long now = raise_descriptor_limit(want);
    std::printf("descriptor limit: soft %ld; %ld needed here\n", now, want);
    if (now < need) fail("cannot raise the descriptor limit to %ld", need);
    if (now < want) {
        settings.burst = int((now - spare_descriptors) / 2);
        burst_note = "the burst is cut to " + std::to_string(settings.burst) + " clients by the descriptor limit of " +
                     std::to_string(now);
    }
}

void read_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--proxy") settings.proxy = value();
        else if (a == "--socat") settings.socat = value();
        else if (a == "--round-trips") settings.round_trips = std::max(1, std::atoi(value().c_str()));
        else if (a == "--lines") settings.pipelined_lines = std::max(1, std::atoi(value().c_str()));
        else if (a == "--frames") settings.big_frames = std::max(1, std::atoi(value().c_str()));
        else if (a == "--clients") settings.clients = std::max(1, std::atoi(value().c_str()));
        else if (a == "--client-lines") settings.client_lines = std::max(1, std::atoi(value().c_str()));
        else if (a == "--repeats") settings.repeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--proxy-nofile") settings.proxy_nofile = std::atol(value().c_str());
        else if (a == "--socat-nodelay") settings.socat_nodelay = true;
        else if (a == "--keep-logs") settings.keep_logs = true;
        else if (a == "--crowd") settings.crowd = std::max(1, std::atoi(value().c_str()));
        else if (a == "--crowd-batch") settings.crowd_batch = std::max(1, std::atoi(value().c_str()));
        else if (a == "--burst") settings.burst = std::max(1, std::atoi(value().c_str()));
        else if (a == "--stall-lines") settings.stall_lines = std::max(1, std::atoi(value().c_str()));
        else if (a == "--parallel") settings.parallel = std::max(1, std::atoi(value().c_str()));
        else if (a == "--time-limit") settings.time_limit_s = std::max(10, std::atoi(value().c_str()));
        else if (a.size() && a[0] != '-') settings.proxy = a;
        else {
            std::printf(
                "usage: relay_load [PROXY] [--proxy PATH] [--socat PATH] [--round-trips N] [--lines N]\n"
                "                  [--frames N] [--clients N] [--client-lines N] [--repeats N]\n"
                "                  [--crowd N] [--crowd-batch N] [--burst N] [--stall-lines N] [--parallel N]\n"
                "                  [--proxy-nofile N] [--socat-nodelay] [--keep-logs] [--time-limit SECONDS]\n");
            std::exit(a == "-h" || a == "--help" ? 0 : 2);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    read_arguments(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::thread(watchdog).detach();

    work_dir = make_temp_dir("relay_load");
    if (work_dir.empty()) fail("cannot make a temporary folder");
    std::printf("relay_load: lumet %s against socat (%s)\n", settings.proxy.c_str(),
                settings.socat_nodelay ? "nodelay" : "default options");
    raise_limit();

    std::vector<double> decipher;
    for (int i = 0; i < 3; ++i) decipher.push_back(decipher_rate());

    static fake_server framed_server, plain_server;
    start_server(&framed_server, true);
    start_server(&plain_server, false);
    source_plain = big_text();
    append_frame(&source_frame, reinterpret_cast<const uint8_t*>(source_plain.data()), source_plain.size());

    relay lumet{"lumet", &framed_server, 0, {}, -1, ""};
    relay socat{"socat", &plain_server, 0, {}, -1, ""};
    start_lumet(&lumet);
    start_socat(&socat);
    relay* both[2] = {&lumet, &socat};

    std::printf("round trips ...\n");
    std::vector<double> trips[2];
    measure_round_trips(both, trips);

    std::printf("pipelined lines and server-to-client throughput ...\n");
    std::vector<double> lines[2], download[2];
    for (int rep = 0; rep < settings.repeats; ++rep) {
        for (int k = 0; k < 2; ++k) lines[k].push_back(measure_lines(both[k]));
        for (int k = 0; k < 2; ++k) download[k].push_back(measure_download(both[k]));
    }
    decipher.push_back(decipher_rate());

    // The crowd gets fresh relays, so that idle memory is that of a relay that served nobody.
    stop_child(&lumet.proc);
    stop_child(&socat.proc);
    start_lumet(&lumet);
    start_socat(&socat);
    std::printf("%d clients at once ...\n", settings.clients);
    crowd_result crowd[2];
    for (int k = 0; k < 2; ++k) crowd[k] = measure_crowd(both[k]);
    const std::string lumet_out = read_file(lumet.log_path);

    // The big crowd and the burst get fresh relays as well.
    std::printf("%d clients arriving %d at a time ...\n", settings.crowd, settings.crowd_batch);
    arrival_result arrivals[2], bursts[2];
    for (int k = 0; k < 2; ++k) {
        restart(both[k]);
        arrivals[k] = measure_arrivals(both[k], settings.crowd, settings.crowd_batch);
    }
    std::printf("%d clients at once ...\n", settings.burst);
    for (int k = 0; k < 2; ++k) {
        restart(both[k]);
        bursts[k] = measure_arrivals(both[k], settings.burst, settings.burst);
    }
    std::printf("sides that never read, half-close, %d parallel streams ...\n", settings.parallel);
    long client_stall[2], server_stall[2];
    bool client_filled[2], server_filled[2];
    size_t half_close[2];
    double parallel[2];
    for (int k = 0; k < 2; ++k) {
        restart(both[k]);
        client_stall[k] = measure_client_never_reads(both[k], &client_filled[k]);
        server_stall[k] = measure_server_never_reads(both[k], &server_filled[k]);
        half_close[k] = measure_half_close(both[k]);
        parallel[k] = measure_parallel(both[k]);
    }
    stop_child(&lumet.proc);
    stop_child(&socat.proc);
    stopping.store(true);

    const double rtt_med[2] = {median(trips[0]), median(trips[1])};
    const double rtt_p99[2] = {percentile(trips[0], 0.99), percentile(trips[1], 0.99)};
    const double lps[2] = {median(lines[0]), median(lines[1])};
    const double mbs[2] = {median(download[0]), median(download[1])};
    const double codec = median(decipher);
    const long total_lines = long(settings.clients) * settings.client_lines;
    auto per_client = [&](long busy, long idle) { return double(busy - idle) / settings.clients; };
    auto per_client_row = [&](const char* metric, auto pick, bool after) {
        double v[2];
        std::string text[2];
        for (int k = 0; k < 2; ++k) {
            const crowd_result& c = crowd[k];
            v[k] = per_client(pick(after ? c.after : c.connected), pick(c.idle));
            text[k] = !after || c.relayed ? fmt("%.1f", v[k]) : "-";
        }
        row(metric, text[0], text[1], !after || (crowd[0].relayed && crowd[1].relayed) ? ratio(v[0], v[1]) : "-");
    };
    auto rss = [](const memory_kb& m) { return m.rss; };
    auto pss = [](const memory_kb& m) { return m.pss; };

    std::printf("\n");
    row("metric", "lumet", "socat", "ratio");
    row("round trip, 100-byte line, median (us)", fmt("%.1f", rtt_med[0]), fmt("%.1f", rtt_med[1]),
        ratio(rtt_med[0], rtt_med[1]));
    row("round trip, 100-byte line, p99 (us)", fmt("%.1f", rtt_p99[0]), fmt("%.1f", rtt_p99[1]),
        ratio(rtt_p99[0], rtt_p99[1]));
    row("lines/s, one client, client to server", fmt("%.0f", lps[0]), fmt("%.0f", lps[1]), ratio(lps[0], lps[1]));
    row("server to client, 65528-byte payloads (MB/s)", fmt("%.1f", mbs[0]), fmt("%.1f", mbs[1]),
        ratio(mbs[0], mbs[1]));
    char label[64];
    std::snprintf(label, sizeof label, "%d clients: lines back in order", settings.clients);
    row(label, std::to_string(crowd[0].lines_back) + "/" + std::to_string(total_lines),
        std::to_string(crowd[1].lines_back) + "/" + std::to_string(total_lines), "");
    std::snprintf(label, sizeof label, "%d clients: clients with every line", settings.clients);
    row(label, std::to_string(crowd[0].clients_ok), std::to_string(crowd[1].clients_ok), "");
    row("RSS idle (KiB)", std::to_string(crowd[0].idle.rss), std::to_string(crowd[1].idle.rss),
        ratio(double(crowd[0].idle.rss), double(crowd[1].idle.rss)));
    per_client_row("RSS per client, connected (KiB)", rss, false);
    per_client_row("RSS per client, after traffic (KiB)", rss, true);
    per_client_row("PSS per client, after traffic (KiB)", pss, true);
    row("codec decipher rate, 64 KiB blocks (MB/s)", fmt("%.1f", codec), "", "");
    row("server to client / decipher rate", fmt("%.2f", mbs[0] / codec), "", "");
    std::printf("\n  lumet with %d clients: %d descriptors, %ld threads, descriptor limit %s\n", settings.clients,
                crowd[0].fds, crowd[0].threads, crowd[0].nofile.c_str());
    std::printf("  lumet console: %zu connections announced, %zu accept failures\n",
                count_text(lumet_out, "connection from"), count_text(lumet_out, "accept() failed"));
    for (int k = 0; k < 2; ++k)
        if (!crowd[k].problem.empty()) std::printf("  %s: %s\n", both[k]->name, crowd[k].problem.c_str());
    auto count_row = [&](const std::string& metric, double a, double b, const char* format) {
        row(metric.c_str(), fmt(format, a), fmt(format, b), ratio(a, b));
    };
    const std::string crowd_name = std::to_string(settings.crowd) + " arriving " +
                                   std::to_string(settings.crowd_batch) + " at a time: ";
    count_row(crowd_name + "lost", arrivals[0].lost, arrivals[1].lost, "%.0f");
    count_row(crowd_name + "slowest connect (s)", arrivals[0].slowest, arrivals[1].slowest, "%.2f");
    count_row(crowd_name + "PSS per client (KiB)", arrivals[0].pss_per_client, arrivals[1].pss_per_client, "%.1f");
    count_row(std::to_string(settings.burst) + " at once: lost", bursts[0].lost, bursts[1].lost, "%.0f");
    count_row(std::to_string(settings.burst) + " at once: slowest connect (s)", bursts[0].slowest, bursts[1].slowest,
              "%.2f");
    const std::string of_stall = " through in " + std::to_string(settings.stall_seconds) + " s, of " +
                                 std::to_string(settings.stall_lines);
    count_row("client never reads: lines" + of_stall, double(client_stall[0]), double(client_stall[1]), "%.0f");
    count_row("server never reads: texts" + of_stall, double(server_stall[0]), double(server_stall[1]), "%.0f");
    const size_t answer = quit_answer().size();
    count_row("half-close: bytes of the " + std::to_string(answer) + "-byte answer", double(half_close[0]),
              double(half_close[1]), "%.0f");
    count_row(std::to_string(settings.parallel) + " clients, server to client (MB/s)", parallel[0], parallel[1],
              "%.1f");
    const double scale[2] = {mbs[0] > 0 ? parallel[0] / mbs[0] : 0, mbs[1] > 0 ? parallel[1] / mbs[1] : 0};
    count_row(std::to_string(settings.parallel) + " clients / one client's rate", scale[0], scale[1], "%.2f");
    if (!burst_note.empty()) std::printf("  %s\n", burst_note.c_str());
    for (int k = 0; k < 2; ++k) {
        for (const std::string& p : {arrivals[k].problem, bursts[k].problem})
            if (!p.empty()) std::printf("  %s\n", p.c_str());
        // Without a stuck flood the other direction was not measured against full buffers.
        if (!client_filled[k]) std::printf("  %s: the flood to the client that never reads never got stuck\n", both[k]->name);
        if (!server_filled[k]) std::printf("  %s: the flood to the server that never reads never got stuck\n", both[k]->name);
    }
    std::printf("  socat memory is the sum over its processes (one per connection); RSS counts\n"
                "  the pages they share once per process, PSS splits them\n");

    const bool rtt_ok = rtt_med[0] <= 1.3 * rtt_med[1];
    const bool mbs_ok = mbs[0] >= 0.9 * codec;
    const bool crowd_ok = crowd[0].clients_ok == settings.clients && crowd[0].problem.empty();
    std::printf("\ngoals:\n");
    std::printf("  round trip median within 1.3x socat's        %s (%.2fx)\n", rtt_ok ? "met" : "MISSED",
                rtt_med[0] / rtt_med[1]);
    std::printf("  server to client >= 90%% of decipher rate     %s (%.0f%%)\n", mbs_ok ? "met" : "MISSED",
                100 * mbs[0] / codec);
    std::printf("  %d clients, every line delivered in order  %s\n", settings.clients, crowd_ok ? "met" : "MISSED");
    struct goal {
        std::string text;
        bool met;
        std::string figure;
    };
    const goal more[] = {
        {"lines/s of one client at least half socat's", lps[0] >= 0.5 * lps[1], fmt("%.2fx", lps[0] / lps[1])},
        {std::to_string(settings.crowd) + " arriving: none lost", arrivals[0].lost == 0, fmt("%.0f", arrivals[0].lost)},
        {std::to_string(settings.crowd) + " arriving: slowest connect <= 0.5 s", arrivals[0].slowest <= 0.5,
         fmt("%.2f s", arrivals[0].slowest)},
        {std::to_string(settings.crowd) + " arriving: PSS per client <= 20 KiB", arrivals[0].pss_per_client <= 20,
         fmt("%.1f KiB", arrivals[0].pss_per_client)},
        {std::to_string(settings.burst) + " at once: none lost", bursts[0].lost == 0, fmt("%.0f", bursts[0].lost)},
        {"client never reads: every line through", client_stall[0] == settings.stall_lines,
         fmt("%.0f", double(client_stall[0]))},
        {"server never reads: every text through", server_stall[0] == settings.stall_lines,
         fmt("%.0f", double(server_stall[0]))},
        {"half-close: the whole answer", half_close[0] == answer, fmt("%.0f bytes", double(half_close[0]))},
        {std::to_string(settings.parallel) + " clients: at least 6x one client's rate", scale[0] >= 6,
         fmt("%.2fx", scale[0])},
    };
    bool more_ok = true;
    for (const goal& g : more) {
        std::printf("  %-44s %s (%s)\n", g.text.c_str(), g.met ? "met" : "MISSED", g.figure.c_str());
        more_ok &= g.met;
    }
    std::fflush(nullptr);
    kill_children();
    if (settings.keep_logs) {
        std::printf("\nlogs in %s\n", work_dir.c_str());
    } else {
        remove_tree(work_dir);
    }
    std::fflush(nullptr);
    _exit(rtt_ok && mbs_ok && crowd_ok && more_ok ? 0 : 1);
}
