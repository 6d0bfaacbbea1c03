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
#include "frame/frame_stream.h"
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
    int time_limit_s = 300;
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
    if (child_count.load() >= 8) fail("too many children");
    child_process c = start_logged_command(argv, log_path, env, "", nofile);
    if (c.pid < 0) fail("cannot start %s", argv[0].c_str());
    children[child_count.load()] = c.pid;
    child_count.store(child_count.load() + 1);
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

enum class server_mode { echo, sink, source };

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

void serve_connection(const fake_server* server, int fd, server_mode mode) {
    set_socket_timeouts(fd, io_timeout_ms);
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
    ::close(fd);
}

void accept_loop(fake_server* server) {
    while (!stopping.load()) {
        pollfd p{server->listener, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int fd = ::accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const server_mode mode = current_mode.load();
        server->accepted.fetch_add(1);
        std::thread(serve_connection, server, fd, mode).detach();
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
    const std::string opt = settings.socat_nodelay ? ",nodelay" : "";
    r->proc = spawn({settings.socat, "-d", "-d",
                     "TCP-LISTEN:" + std::to_string(r->port) + ",bind=127.0.0.1,fork,reuseaddr" + opt,
                     "TCP:127.0.0.2:" + std::to_string(r->server->port) + opt},
                    {}, r->log_path, 0);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "listening on", 10000))
        fail("socat did not start:\n%s", read_file(r->log_path).c_str());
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
    subkey_tables = default_subkey_tables();
    std::vector<uint8_t> buf(65536);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131);
    long rounds = 0;
    const double start = now_seconds();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) bf_decrypt_blocks(subkey_tables, buf.data(), buf.size());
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

// The server sends big_frames payloads of 65528 bytes; MB/s of plain text at the client.
double measure_download(relay* r) {
    current_mode.store(server_mode::source);
    const std::string expect = big_text();
    const int fd = connect_client(r);
    const size_t total = size_t(settings.big_frames) * big_payload;
    std::vector<char> buf(1 << 18);
    size_t got = 0;
    bool same = true;
    const double start = now_seconds();
    if (!send_all(fd, "GO\r\n", 4)) fail("%s: go line not sent", r->name);
    while (got < total) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
        if (n <= 0) break;
        // Check the bytes against the payload, which repeats every 65528 bytes.
        for (size_t done = 0; done < size_t(n);) {
            const size_t off = (got + done) % big_payload;
            const size_t len = std::min(size_t(n) - done, big_payload - off);
            same &= std::memcmp(buf.data() + done, expect.data() + off, len) == 0;
            done += len;
        }
        got += size_t(n);
    }
    const double elapsed = now_seconds() - start;
    ::close(fd);
    if (got != total || !same) {
        std::fprintf(stderr, "%s: %zu of %zu bytes arrived%s\n", r->name, got, total, same ? "" : ", some changed");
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

// ---- report ------------------------------------------------------------------------------

void row(const char* metric, const std::string& a, const std::string& b, const std::string& ratio) {
    std::printf("  %-46s %14s %14s %9s\n", metric, a.c_str(), b.c_str(), ratio.c_str());
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string ratio(double a, double b) { return b > 0 ? fmt("%.2f", a / b) : "-"; }

void raise_limit() {
    const long need = long(settings.clients) * 2 + 256;  // clients and server ends, in this process
    const long now = raise_descriptor_limit(need);
    std::printf("descriptor limit: soft %ld; %ld needed here\n", now, need);
    if (now < need) fail("cannot raise the descriptor limit to %ld", need);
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
        else if (a == "--time-limit") settings.time_limit_s = std::max(10, std::atoi(value().c_str()));
        else if (a.size() && a[0] != '-') settings.proxy = a;
        else {
            std::printf(
                "usage: relay_load [PROXY] [--proxy PATH] [--socat PATH] [--round-trips N] [--lines N]\n"
                "                  [--frames N] [--clients N] [--client-lines N] [--repeats N]\n"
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
    std::printf("  socat memory is the sum over its processes (one per connection); RSS counts\n"
                "  the pages they share once per process, PSS splits them\n");

    const bool rtt_ok = rtt_med[0] <= 1.3 * rtt_med[1];
    const bool mbs_ok = mbs[0] >= 0.8 * codec;
    const bool crowd_ok = crowd[0].clients_ok == settings.clients && crowd[0].problem.empty();
    std::printf("\ngoals:\n");
    std::printf("  round trip median within 1.3x socat's        %s (%.2fx)\n", rtt_ok ? "met" : "MISSED",
                rtt_med[0] / rtt_med[1]);
    std::printf("  server to client >= 80%% of decipher rate     %s (%.0f%%)\n", mbs_ok ? "met" : "MISSED",
                100 * mbs[0] / codec);
    std::printf("  %d clients, every line delivered in order  %s\n", settings.clients, crowd_ok ? "met" : "MISSED");
    std::fflush(nullptr);
    kill_children();
    if (settings.keep_logs) {
        std::printf("\nlogs in %s\n", work_dir.c_str());
    } else {
        remove_tree(work_dir);
    }
    std::fflush(nullptr);
    _exit(rtt_ok && mbs_ok && crowd_ok ? 0 : 1);
}
