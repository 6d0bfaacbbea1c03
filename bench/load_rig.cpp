/*
 * Keeps a table of child process groups so that the tool's failures, its time limit and its
 * signals can kill them, and supplies the test traffic and the statistics. spawn enters a group in
 * the table, forget_child frees its slot, and kill_children walks it without the lock because it
 * also runs in a signal handler. The line and payload makers fix byte layouts that line_seq and
 * take_payloads depend on, so each pair must change together. Settings should be final before
 * guard_the_run, whose watchdog reads the time limit as it starts.
 */
#include "load_rig.h"

#include <sched.h>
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

#include "support/files.h"
#include "support/sockets.h"

load_settings settings;
std::string work_dir;
const char* tool_name = "relay_load";

namespace {

std::mutex children_lock;
// A positive entry is a live group and any other a free slot. child_count is the highest slot ever
// used plus one and does not fall.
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

} // namespace

child_process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path, long nofile) {
    std::lock_guard<std::mutex> hold(children_lock);
    // Takes the first free slot: with 41, -1, 57 in the table it is slot 1, and the count stays 3.
    int slot = 0;
    while (slot < child_count.load() && children[slot] > 0) ++slot;
    if (slot == 8) fail("too many children");
    child_process c = start_logged_command(argv, log_path, env, "", nofile);
    if (c.pid < 0) fail("cannot start %s", argv[0].c_str());
    children[slot] = c.pid;
    if (slot == child_count.load()) child_count.store(slot + 1);
    return c;
}

void fail(const char* format, ...) {
    std::fprintf(stderr, "%s: ", tool_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    if (!work_dir.empty()) std::fprintf(stderr, "%s: logs kept in %s\n", tool_name, work_dir.c_str());
    kill_children();
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    _exit(2);
}

void kill_children() {
    const int n = child_count.load();
    for (int i = 0; i < n; ++i) {
        // A negative number addresses the whole group. Free slots must be skipped: 0 would signal
        // the tool's own group, and -1 would turn into process 1.
        if (children[i] > 0) ::kill(-children[i], SIGKILL);
    }
}

void guard_the_run() {
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // tool.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::thread(watchdog).detach();
}

void forget_child(pid_t pid) {
    std::lock_guard<std::mutex> hold(children_lock);
    for (int i = 0; i < child_count.load(); ++i) {
        if (children[i] == pid) children[i] = -1;
    }
}

int processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

int connect_within(const char* ip, uint16_t port, int timeout_ms) {
    const int s = connect_once(ip, port, timeout_ms);
    if (s >= 0) set_socket_timeouts(s, io_timeout_ms);
    return s;
}

void make_line(char* out, int sender, long seq) {
    int n = std::snprintf(out, line_size, "PRIVMSG #load%04d :%010ld ", sender, seq);
    // With a sender of up to four digits the head takes 30 bytes, so the filler starts at 'e' (30
    // % 26 is 4) and overwrites the terminating null. The finished line is not a C string.
    for (size_t i = size_t(n); i < line_size - 2; ++i) out[i] = char('a' + i % 26);
    out[line_size - 2] = '\r';
    out[line_size - 1] = '\n';
}

long line_seq(const char* line, size_t size) {
    if (size != line_size || line[size - 1] != '\n' || std::memcmp(line, "PRIVMSG #load", 13) != 0) return -1;
    // The number starts at 19: 13 bytes of prefix, 4 digits of sender, then " :". atol stops at
    // the space after it, and a fifth sender digit would shift the number.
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
        // The head is 20 bytes, so 78 fill bytes and "\r\n" bring each notice to 100.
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
            // Splits a read where the payload starts over: 1000 bytes at position 65000 are
            // compared as 528 up to the end, then 472 from the start.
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
    // Nearest rank, without averaging: the median of 5 values is the third, and of 4 the second. A
    // p of 0 gives the smallest.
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
    // A zero divisor yields 0 rather than infinity, and runs without a partner in the other list
    // are dropped.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return out;
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
