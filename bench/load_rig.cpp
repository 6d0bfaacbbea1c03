#include "load_rig.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "load_server.h"
#include "support/files.h"
#include "support/sockets.h"

load_settings settings;
std::string work_dir;

namespace {

std::mutex children_lock;
pid_t children[8];
std::atomic<int> child_count{0};

void on_signal(int) {
    kill_children();
    _exit(130);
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

void start_lumet(relay* r, const std::string& program) {
    // The built-in tables, the ones the fake server uses.
    r->proc = spawn({program, "-s", "127.0.0.2:" + std::to_string(r->server->port), "-b",
                     "127.0.0.1:" + std::to_string(r->port)},
                    {"LUMET_SUBKEYS="}, r->log_path, settings.proxy_nofile);
    r->pid = r->proc.pid;
    if (!wait_for_file_text(r->log_path, "simultaneously:\n\n", 10000))
        fail("%s did not start:\n%s", r->name, read_file(r->log_path).c_str());
}

void start_socat(relay* r) {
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

} // namespace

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

void kill_children() {
    const int n = child_count.load();
    for (int i = 0; i < n; ++i) {
        if (children[i] > 0) ::kill(-children[i], SIGKILL);
    }
}

void guard_the_run() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::thread(watchdog).detach();
}

void start_relay(relay* r) {
    if (r->kind == relay_kind::direct) {
        r->port = r->server->port;
        return;
    }
    r->port = free_port("127.0.0.1");
    r->log_path = work_dir + "/" + r->name + ".out";
    std::remove(r->log_path.c_str());
    if (r->kind == relay_kind::socat) start_socat(r);
    else start_lumet(r, r->kind == relay_kind::lumet ? settings.proxy : settings.plain_proxy);
}

void stop_relay(relay* r) {
    const pid_t pid = r->proc.pid;
    stop_program(r->proc);  // the whole group: socat's forked children too
    std::lock_guard<std::mutex> hold(children_lock);
    for (int i = 0; i < child_count.load(); ++i) {
        if (children[i] == pid) children[i] = -1;
    }
}

void restart(relay* r) {
    stop_relay(r);
    start_relay(r);
}

int connect_within(const char* ip, uint16_t port, int timeout_ms) {
    const int s = connect_once(ip, port, timeout_ms);
    if (s >= 0) set_socket_timeouts(s, io_timeout_ms);
    return s;
}

int connect_client(relay* r) {
    const int before = r->server->accepted.load();
    const int fd = connect_within(r->kind == relay_kind::direct ? "127.0.0.2" : "127.0.0.1", r->port, io_timeout_ms);
    if (fd < 0) fail("%s: cannot connect a client", r->name);
    if (!wait_accepted(*r->server, before + 1, io_timeout_ms)) fail("%s: relay did not reach the server", r->name);
    return fd;
}

void make_line(char* out, int sender, long seq) {
    int n = std::snprintf(out, line_size, "PRIVMSG #load%04d :%010ld ", sender, seq);
    for (size_t i = size_t(n); i < line_size - 2; ++i) out[i] = char('a' + i % 26);
    out[line_size - 2] = '\r';
    out[line_size - 1] = '\n';
}

long line_seq(const char* line, size_t size) {
    if (size != line_size || line[size - 1] != '\n' || std::memcmp(line, "PRIVMSG #load", 13) != 0) return -1;
    return std::atol(line + 19);
}

std::string big_text() {
    std::string text(big_payload, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = (i % 100 == 99) ? '\n' : char('A' + i % 53 % 26);
    return text;
}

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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(p * double(v.size())));
    return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

spread spread_of(const std::vector<double>& runs) {
    spread s;
    if (runs.empty()) return s;
    s.min = *std::min_element(runs.begin(), runs.end());
    s.max = *std::max_element(runs.begin(), runs.end());
    s.median = median(runs);
    s.runs = int(runs.size());
    return s;
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return out;
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
