// relay_load: puts load on the built lumet and, in the same run, on socat relaying the same
// traffic in plain text between the same endpoints, and prints the figures side by side.
// Everything runs on loopback: the clients connect to 127.0.0.1, the tool's own fake chat
// server listens on 127.0.0.2 (frames for lumet, plain lines for socat).
//
// Each scenario is one function that returns lumet's and socat's figures; main walks one
// table of scenarios and their goals. Figures that are repeated give their minimum, median
// and maximum; a ratio is taken within each run, between figures measured one after the other.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// OpenSSL's Blowfish is the peer of the decipher rate; its block interface is deprecated in
// OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include "frame/blowfish.h"
#include "frame/subkey_tables.h"
#include "load_arrivals.h"
#include "load_relays.h"
#include "load_rig.h"
#include "load_server.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process_info.h"
#include "support/sockets.h"
#include "support/talk_patterns.h"

namespace {

// ---- figures and goals --------------------------------------------------------------------

struct figure {
    std::string key;     // what a goal names it by
    std::string metric;  // as printed
    const char* format;
    spread lumet;
    spread socat;  // runs == 0: socat has no such figure
    spread ratio;  // lumet / socat, run by run; runs == 0: none
};

struct outcome {
    std::vector<figure> figures;
    std::vector<std::string> notes;
};

// Figures of both relays, run by run, with their ratio where socat's is never 0.
figure side_by_side(std::string key, std::string metric, const char* format, const std::vector<double>& lumet,
                    const std::vector<double>& socat) {
    const bool divisible = std::find(socat.begin(), socat.end(), 0.0) == socat.end();
    return {std::move(key), std::move(metric), format, spread_of(lumet), spread_of(socat),
            divisible ? spread_of(ratios(lumet, socat)) : spread{}};
}

// A figure of lumet's alone.
figure lumet_only(std::string key, std::string metric, const char* format, const std::vector<double>& lumet) {
    return {std::move(key), std::move(metric), format, spread_of(lumet), {}, {}};
}

struct relays {
    relay lumet;
    relay plain;  // lumet with a cipher that does nothing
    relay socat;
    relay direct;  // the client on the fake server's own port: what the conversations take without a relay
};

enum class pick { lumet, ratio };  // lumet's median, or the median of its ratios to socat

struct goal {
    std::string text;
    std::string key;  // the figure it reads
    pick what;
    bool at_least;  // the figure must be >= bound; otherwise <= bound
    double bound;
};

struct scenario {
    const char* name;
    outcome (*run)(relays*);
    std::vector<goal> goals;
};

// ---- round trips --------------------------------------------------------------------------

// One round trip of a 100-byte line, microseconds.
double trip(const relay* r, int fd, int sender, long seq) {
    char line[line_size], back[line_size];
    make_line(line, sender, seq);
    const double t0 = now_seconds();
    if (!send_all(fd, line, line_size) || !recv_exact(fd, back, line_size, io_timeout_ms))
        fail("%s: round trip %ld got no answer", r->name, seq);
    const double t1 = now_seconds();
    if (std::memcmp(line, back, line_size) != 0) fail("%s: round trip %ld came back changed", r->name, seq);
    return (t1 - t0) * 1e6;
}

// Round trips on one fresh connection after a warm-up; microseconds each.
std::vector<double> trips_on_fresh_connection(relay* r, int count) {
    current_mode.store(server_mode::echo);
    const int fd = connect_client(r);
    for (int i = 0; i < settings.warmup_trips / 16 + 1; ++i) trip(r, fd, 0, i);
    std::vector<double> out;
    for (int i = 0; i < count; ++i) out.push_back(trip(r, fd, 0, i));
    ::close(fd);
    return out;
}

// Idle round trips, spread over several fresh connections per relay, taken in turn (lumet,
// socat, socat, lumet, ...), so that neither figure rests on where the scheduler happened to
// put one connection. A run is one such connection.
outcome round_trips_idle(relays* rs) {
    relay* both[2] = {&rs->lumet, &rs->socat};
    const int blocks = 16;
    std::vector<double> all[2], p50[2], p99[2];
    for (int b = 0; b < blocks; ++b) {
        for (int turn = 0; turn < 2; ++turn) {
            const int k = (b + turn) % 2;
            const std::vector<double> t = trips_on_fresh_connection(both[k], settings.round_trips / blocks);
            all[k].insert(all[k].end(), t.begin(), t.end());
            p50[k].push_back(median(t));
            p99[k].push_back(percentile(t, 0.99));
        }
    }
    outcome o;
    o.figures.push_back(side_by_side("p50", "round trip, median (us)", "%.1f", p50[0], p50[1]));
    o.figures.push_back(side_by_side("p99", "round trip, p99 (us)", "%.1f", p99[0], p99[1]));
    o.notes.push_back(fmt("over all %.0f trips: median ", double(all[0].size())) +
                      fmt("%.2fx socat's, ", median(all[0]) / median(all[1])) +
                      fmt("p99 %.2fx", percentile(all[0], 0.99) / percentile(all[1], 0.99)));
    return o;
}

// Clients that take payloads without end through the relay, as fast as they can.
struct streams {
    std::vector<int> fds;
    std::vector<std::thread> readers;
    std::atomic<long long> bytes{0};
};

void start_streams(relay* r, int count, streams* s) {
    current_mode.store(server_mode::stream);
    for (int i = 0; i < count; ++i) s->fds.push_back(connect_client(r));
    for (int fd : s->fds) {
        if (!send_all(fd, "GO\r\n", 4)) fail("%s: go line not sent", r->name);
        s->readers.emplace_back([fd, s] {
            std::vector<char> buf(1 << 18);
            for (;;) {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                s->bytes.fetch_add(n);
            }
        });
    }
}

void stop_streams(relay* r, streams* s) {
    for (int fd : s->fds) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : s->readers) t.join();
    for (int fd : s->fds) ::close(fd);
    wait_idle(*r->server, 30000);
}

// The processor time of each task of a group at one moment.
struct group_time {
    std::vector<std::pair<pid_t, long long>> run_ns;
};

group_time group_time_of(pid_t pgid) {
    group_time g;
    for (const pid_t t : tasks_of_group(pgid)) {
        const sched_figures f = sched_of(t);
        if (f.run_ns >= 0) g.run_ns.emplace_back(t, f.run_ns);
    }
    return g;
}

// The time the group's tasks ran between two moments: a task that began meanwhile counts
// from nothing; one that ended meanwhile is lost (a connect phase's thread, briefly).
long long run_ns_since(const group_time& start, const group_time& end) {
    long long sum = 0;
    for (const auto& [task, ns] : end.run_ns) {
        long long was = 0;
        for (const auto& [t, n] : start.run_ns)
            if (t == task) was = n;
        sum += ns - was;
    }
    return sum;
}

// The task that appeared in r's group since before: the relay of the newest connection, a
// thread of lumet's or a process of socat's.
pid_t new_task(const relay* r, const std::vector<pid_t>& before) {
    for (const pid_t t : tasks_of_group(r->pid))
        if (std::find(before.begin(), before.end(), t) == before.end()) return t;
    return -1;
}

// What the scheduler did to the tasks that carry the round trips, per trip, in microseconds.
struct trip_tasks {
    pid_t relay = -1;   // lumet's thread or socat's process for the connection
    pid_t server = -1;  // the fake server's thread for it
    pid_t client = -1;  // this thread
    sched_figures at[4];  // relay, server, client, ksoftirqd
    void take() {
        at[0] = sched_of(relay);
        at[1] = sched_of(server);
        at[2] = sched_of(client);
        at[3] = sched_of_softirq_threads();
    }
};

struct loaded_run {
    double p50 = 0, p99 = 0;
    double wait_us[4] = {};     // each task's time runnable but not running, per trip
    double run_us[4] = {};      // its time on a processor, per trip
    double relay_wakeups = 0;   // the relay's wake-ups per trip
    double stream_mbs = 0;      // what the streams moved meanwhile
};

// Round trips through r while settings.parallel clients stream through it.
loaded_run round_trips_loaded_once(relay* r) {
    streams s;
    start_streams(r, settings.parallel, &s);
    pause_ms(300);  // the streams reach their pace
    current_mode.store(server_mode::echo);
    const std::vector<pid_t> before = tasks_of_group(r->pid);
    const int fd = connect_client(r);
    trip_tasks tasks;
    for (int i = 0; i < 50 && tasks.relay < 0; ++i, pause_ms(2)) tasks.relay = new_task(r, before);
    tasks.server = r->server->newest_thread.load();
    tasks.client = ::gettid();
    for (int i = 0; i < settings.warmup_trips / 4; ++i) trip(r, fd, 0, i);
    trip_tasks start = tasks;
    start.take();
    const long long bytes0 = s.bytes.load();
    const double t0 = now_seconds();
    std::vector<double> t;
    for (int i = 0; i < settings.loaded_trips; ++i) t.push_back(trip(r, fd, 0, i));
    const double elapsed = now_seconds() - t0;
    const long long moved = s.bytes.load() - bytes0;
    tasks.take();
    ::close(fd);
    stop_streams(r, &s);
    loaded_run run;
    run.p50 = median(t);
    run.p99 = percentile(t, 0.99);
    const double n = double(settings.loaded_trips);
    for (int k = 0; k < 4; ++k) {
        if (start.at[k].run_ns < 0 || tasks.at[k].run_ns < 0) continue;
        run.wait_us[k] = double(tasks.at[k].wait_ns - start.at[k].wait_ns) / 1e3 / n;
        run.run_us[k] = double(tasks.at[k].run_ns - start.at[k].run_ns) / 1e3 / n;
    }
    run.relay_wakeups = double(tasks.at[0].wakeups - start.at[0].wakeups) / n;
    run.stream_mbs = double(moved) / elapsed / 1e6;
    return run;
}

// Where a loaded round trip spends its time: each task that carries it, how long it ran and
// how long it waited for a processor, and the network's deferred work meanwhile.
outcome round_trips_loaded(relays* rs) {
    relay* both[2] = {&rs->lumet, &rs->socat};
    std::vector<double> p50[2], p99[2], wait[4][2], run[4][2], wakeups[2], mbs[2];
    for (int rep = 0; rep < settings.repeats; ++rep) {
        for (int turn = 0; turn < 2; ++turn) {
            const int k = (rep + turn) % 2;
            const loaded_run l = round_trips_loaded_once(both[k]);
            p50[k].push_back(l.p50);
            p99[k].push_back(l.p99);
            for (int t = 0; t < 4; ++t) {
                wait[t][k].push_back(l.wait_us[t]);
                run[t][k].push_back(l.run_us[t]);
            }
            wakeups[k].push_back(l.relay_wakeups);
            mbs[k].push_back(l.stream_mbs);
        }
    }
    outcome o;
    const std::string with = std::to_string(settings.parallel) + " streams: ";
    o.figures.push_back(side_by_side("p50", with + "round trip, median (us)", "%.1f", p50[0], p50[1]));
    o.figures.push_back(side_by_side("p99", with + "round trip, p99 (us)", "%.1f", p99[0], p99[1]));
    const char* who[4] = {"relay", "fake server", "client", "ksoftirqd"};
    for (int t = 0; t < 4; ++t) {
        o.figures.push_back(side_by_side(std::string("run_") + who[t], std::string("per trip, ") + who[t] +
                                         " on a processor (us)", "%.1f", run[t][0], run[t][1]));
        o.figures.push_back(side_by_side(std::string("wait_") + who[t], std::string("per trip, ") + who[t] +
                                         " waiting for one (us)", "%.1f", wait[t][0], wait[t][1]));
    }
    o.figures.push_back(side_by_side("wake", "per trip, the relay's wake-ups", "%.2f", wakeups[0], wakeups[1]));
    o.figures.push_back(side_by_side("mbs", "the streams meanwhile (MB/s)", "%.0f", mbs[0], mbs[1]));
    return o;
}

// ---- throughput ---------------------------------------------------------------------------

// Many 100-byte lines sent in one stream from one client; lines per second until the
// server has the last one. 0 when lines were lost or came out of order.
double lines_per_second(relay* r) {
    current_mode.store(server_mode::sink);
    prepare_sink(*r->server, settings.pipelined_lines);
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

outcome client_to_server(relays* rs) {
    std::vector<double> lumet, socat;
    for (int rep = 0; rep < settings.repeats; ++rep) {
        lumet.push_back(lines_per_second(&rs->lumet));
        socat.push_back(lines_per_second(&rs->socat));
    }
    outcome o;
    o.figures.push_back(side_by_side("lps", "lines/s, one client, client to server", "%.0f", lumet, socat));
    return o;
}

// A rate both ways: MB per second of the clock, and MB per second that the thread doing the
// work spent on a processor. On a shared machine the first depends on what else runs; the
// second is what one thread with a processor of its own would reach.
struct rate {
    double wall = 0;
    double cpu = 0;
};

double thread_cpu_seconds() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// OpenSSL's key made of the same tables. It reads a block's words high byte first, which
// changes what it computes, not how fast.
BF_KEY openssl_key(const blowfish_tables& t) {
    BF_KEY key;
    static_assert(sizeof key.P == sizeof t.p && sizeof key.S == sizeof t.s);
    std::memcpy(key.P, t.p, sizeof key.P);
    std::memcpy(key.S, t.s, sizeof key.S);
    return key;
}

// Deciphers a 64 KiB buffer again and again for about 0.4 s, with lumet's block layer or
// with OpenSSL's BF_ecb_encrypt block by block (the same tables).
rate decipher_rate(bool openssl) {
    std::vector<uint8_t> buf(65536);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131);
    static const BF_KEY key = openssl_key(default_subkey_tables());
    long rounds = 0;
    const double start = now_seconds();
    const double cpu_start = thread_cpu_seconds();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) {
            if (!openssl) {
                bf_decrypt_blocks(default_subkey_tables(), buf.data(), buf.size());
                continue;
            }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            for (size_t off = 0; off < buf.size(); off += 8) BF_ecb_encrypt(buf.data() + off, buf.data() + off, &key, BF_DECRYPT);
#pragma GCC diagnostic pop
        }
        rounds += 16;
        elapsed = now_seconds() - start;
    } while (elapsed < 0.4);
    const double cpu = thread_cpu_seconds() - cpu_start;
    volatile uint8_t keep = buf[7];
    (void)keep;
    const double mb = double(rounds) * double(buf.size()) / 1e6;
    return {mb / elapsed, mb / cpu};
}

// The server sends big_frames payloads of 65528 bytes; plain text at the client, against the
// clock and against the processor time of the relay's thread (lumet) or process (socat).
rate download(relay* r) {
    current_mode.store(server_mode::source);
    const std::string expect = big_text();
    const std::vector<pid_t> before = tasks_of_group(r->pid);
    const int fd = connect_client(r);
    pid_t task = -1;
    for (int i = 0; i < 50 && task < 0; ++i, pause_ms(2)) task = new_task(r, before);
    // lumet's relay moves to a loop thread once its server connection stands: its time is
    // that of every thread of the group, whichever carries it.
    const group_time at_start = group_time_of(r->pid);
    const size_t total = size_t(settings.big_frames) * big_payload;
    size_t got = 0;
    const double start = now_seconds();
    if (!send_all(fd, "GO\r\n", 4)) fail("%s: go line not sent", r->name);
    const bool same = take_payloads(fd, expect, total, &got);
    const double elapsed = now_seconds() - start;
    const group_time at_end = group_time_of(r->pid);
    ::close(fd);
    if (got != total || !same) {
        std::fprintf(stderr, "%s: %zu of %zu bytes arrived%s\n", r->name, got, total, got == total ? ", some changed" : "");
        return {};
    }
    const double mb = double(total) / 1e6;
    const double cpu = double(run_ns_since(at_start, at_end)) / 1e9;
    return {mb / elapsed, cpu > 0 ? mb / cpu : 0};
}

// One relay thread receives, deciphers and sends one after the other, so its time per byte
// is the cipher's plus the I/O's, and its rate 1 / (1/cipher + 1/I/O): the serial model.
// Each run measures the I/O alone (lumet with a cipher that does nothing) and lumet between
// two takes of the decipher rate (their times per byte averaged), and socat after them. The
// model is checked on processor time, which the other work on a shared machine leaves
// alone, and shown against the clock too.
outcome server_to_client(relays* rs) {
    std::vector<double> wall[4], cpu[4], model[2];  // lumet, socat, cipher, I/O; model by clock, by processor
    std::vector<double> openssl_cpu;
    auto add = [](std::vector<double>* to, double a, double b) {
        to[0].push_back(a);
        to[1].push_back(b);
    };
    for (int rep = 0; rep < settings.repeats; ++rep) {
        const rate before = decipher_rate(false);
        const rate io = download(&rs->plain);
        const rate lumet = download(&rs->lumet);
        const rate after = decipher_rate(false);
        const rate socat = download(&rs->socat);
        openssl_cpu.push_back(decipher_rate(true).cpu);
        const rate cipher = {2 / (1 / before.wall + 1 / after.wall), 2 / (1 / before.cpu + 1 / after.cpu)};
        const rate* each[4] = {&lumet, &socat, &cipher, &io};
        for (int k = 0; k < 4; ++k) {
            wall[k].push_back(each[k]->wall);
            cpu[k].push_back(each[k]->cpu);
        }
        add(model, 1 / (1 / cipher.wall + 1 / io.wall), 1 / (1 / cipher.cpu + 1 / io.cpu));
    }
    outcome o;
    o.figures.push_back(side_by_side("mbs", "server to client, 65528-byte payloads (MB/s)", "%.1f", wall[0], wall[1]));
    o.figures.push_back(lumet_only("cipher", "decipher rate, 64 KiB blocks (MB/s)", "%.1f", wall[2]));
    o.figures.push_back(lumet_only("io", "lumet without the cipher (MB/s)", "%.1f", wall[3]));
    o.figures.push_back(lumet_only("model", "serial model 1/(1/cipher + 1/I/O) (MB/s)", "%.1f", model[0]));
    o.figures.push_back(lumet_only("of_cipher", "server to client / decipher rate", "%.2f", ratios(wall[0], wall[2])));
    o.figures.push_back(lumet_only("of_model", "server to client / the model's prediction", "%.2f", ratios(wall[0], model[0])));
    o.figures.push_back(side_by_side("cpu_mbs", "per processor-second: server to client (MB)", "%.1f", cpu[0], cpu[1]));
    o.figures.push_back(lumet_only("cpu_cipher", "per processor-second: decipher (MB)", "%.1f", cpu[2]));
    o.figures.push_back(lumet_only("cpu_io", "per processor-second: lumet without the cipher (MB)", "%.1f", cpu[3]));
    o.figures.push_back(lumet_only("cpu_model", "per processor-second: the model (MB)", "%.1f", model[1]));
    o.figures.push_back(lumet_only("cpu_of_cipher", "per processor-second: server to client / decipher", "%.2f",
                                   ratios(cpu[0], cpu[2])));
    o.figures.push_back(lumet_only("cpu_of_model", "per processor-second: server to client / the model", "%.2f",
                                   ratios(cpu[0], model[1])));
    o.figures.push_back(lumet_only("cpu_openssl", "per processor-second: OpenSSL's decipher (MB)", "%.1f", openssl_cpu));
    o.figures.push_back(lumet_only("cpu_of_openssl", "per processor-second: server to client / OpenSSL's decipher",
                                   "%.2f", ratios(cpu[0], openssl_cpu)));
    return o;
}

// settings.parallel clients download big_frames payloads each at the same time; MB/s of
// plain text over all of them, 0 when any stream came short or changed.
double parallel_download(relay* r) {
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

// One client's rate and then the parallel clients' rate in each run, so the ratio is taken
// between figures of the same moment.
outcome parallel_clients(relays* rs) {
    relay* both[2] = {&rs->lumet, &rs->socat};
    std::vector<double> one[2], many[2];
    for (int rep = 0; rep < settings.repeats; ++rep) {
        for (int k = 0; k < 2; ++k) {
            one[k].push_back(download(both[k]).wall);
            many[k].push_back(parallel_download(both[k]));
        }
    }
    outcome o;
    const std::string n = std::to_string(settings.parallel);
    o.figures.push_back(side_by_side("mbs", n + " clients, server to client (MB/s)", "%.1f", many[0], many[1]));
    const std::vector<double> scale[2] = {ratios(many[0], one[0]), ratios(many[1], one[1])};
    o.figures.push_back(side_by_side("scale", n + " clients / one client's rate", "%.2f", scale[0], scale[1]));
    return o;
}

// ---- many clients -------------------------------------------------------------------------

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

// Many clients at once on a fresh relay: connected in small batches, then all relaying at
// the same time.
crowd_result crowd_of(relay* r) {
    restart(r);
    crowd_result res;
    current_mode.store(server_mode::echo);
    pause_ms(200);
    res.idle = memory_of_group(r->pid);
    std::vector<crowd_client> clients(size_t(settings.clients));
    const int base = r->server->accepted.load();
    for (int i = 0; i < settings.clients && res.problem.empty(); i += settings.connect_batch) {
        const int n = std::min(settings.connect_batch, settings.clients - i);
        for (int j = i; j < i + n && res.problem.empty(); ++j) {
            clients[size_t(j)].fd = connect_within("127.0.0.1", r->port, io_timeout_ms);
            if (clients[size_t(j)].fd < 0) res.problem = "client " + std::to_string(j) + " could not connect";
        }
        if (res.problem.empty() && !wait_accepted(*r->server, base + i + n, io_timeout_ms))
            res.problem = "only " + std::to_string(r->server->accepted.load() - base) + " of " +
                          std::to_string(i + n) + " relay connections reached the server";
    }
    pause_ms(200);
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

outcome crowd(relays* rs) {
    const crowd_result c[2] = {crowd_of(&rs->lumet), crowd_of(&rs->socat)};
    const std::string lumet_out = read_file(rs->lumet.log_path);
    outcome o;
    auto both = [&](std::string key, std::string metric, const char* format, auto pick) {
        o.figures.push_back(side_by_side(std::move(key), std::move(metric), format, {pick(c[0])}, {pick(c[1])}));
    };
    const double n = settings.clients;
    const long total_lines = long(settings.clients) * settings.client_lines;
    both("missing", "clients missing a line", "%.0f", [&](const crowd_result& r) { return n - r.clients_ok; });
    both("lines", fmt("lines back in order, of %.0f", double(total_lines)), "%.0f",
         [](const crowd_result& r) { return double(r.lines_back); });
    both("rss_idle", "RSS idle (KiB)", "%.0f", [](const crowd_result& r) { return double(r.idle.rss); });
    both("rss_connected", "RSS per client, connected (KiB)", "%.1f",
         [&](const crowd_result& r) { return double(r.connected.rss - r.idle.rss) / n; });
    both("rss_after", "RSS per client, after traffic (KiB)", "%.1f",
         [&](const crowd_result& r) { return r.relayed ? double(r.after.rss - r.idle.rss) / n : 0; });
    both("pss_after", "PSS per client, after traffic (KiB)", "%.1f",
         [&](const crowd_result& r) { return r.relayed ? double(r.after.pss - r.idle.pss) / n : 0; });
    o.notes.push_back(fmt("lumet with %.0f clients: ", n) + std::to_string(c[0].fds) + " descriptors, " +
                      std::to_string(c[0].threads) + " threads, descriptor limit " + c[0].nofile);
    o.notes.push_back("lumet console: " + std::to_string(count_text(lumet_out, "connection from")) +
                      " connections announced, " + std::to_string(count_text(lumet_out, "accept() failed")) +
                      " accept failures");
    for (int k = 0; k < 2; ++k)
        if (!c[k].problem.empty()) o.notes.push_back(std::string(k ? "socat: " : "lumet: ") + c[k].problem);
    o.notes.push_back("socat memory is the sum over its processes (one per connection); RSS counts the pages "
                      "they share once per process, PSS splits them");
    return o;
}

constexpr double arrival_gap_s = 0.01;

struct arrival_result {
    int lost = 0;        // not through, end to end, within connect_wait_s
    double slowest = 0;  // seconds from connect() to the echo of the client's line
    double pss_per_client = 0;
    std::string problem;
};

// count clients arrive at a fresh relay, batch at a time; each must connect and have one
// line echoed. Memory is taken with all of them through, against the relay's idle figure.
arrival_result arrivals_of(relay* r, int count, int batch) {
    restart(r);
    arrival_result res;
    current_mode.store(server_mode::echo);
    pause_ms(200);
    const memory_kb idle = memory_of_group(r->pid);
    std::vector<arrival> all = make_arrivals(count);
    arrive(&all, batch, arrival_gap_s, r->port, settings.connect_wait_s);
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
    close_arrivals(&all);
    wait_idle(*r->server, 60000);
    if (!child_running(r->proc)) res.problem = std::string(r->name) + " died";
    return res;
}

outcome arrivals_in(relays* rs, int count, int batch) {
    for (fake_server* s : {rs->lumet.server, rs->socat.server}) s->deepest_queue.store(0);
    const arrival_result a[2] = {arrivals_of(&rs->lumet, count, batch), arrivals_of(&rs->socat, count, batch)};
    outcome o;
    for (const relay* r : {&rs->lumet, &rs->socat}) {
        const fake_server& s = *r->server;
        o.notes.push_back(std::string(r->name) + "'s fake server: at most " + std::to_string(s.deepest_queue.load()) +
                          " connections waiting in its accept queue, of " + std::to_string(s.backlog.load()) +
                          (s.deepest_queue.load() < s.backlog.load() ? " (never full)" : " (FULL: it dropped some)"));
    }
    o.figures.push_back(side_by_side("lost", "lost", "%.0f", {double(a[0].lost)}, {double(a[1].lost)}));
    o.figures.push_back(side_by_side("slowest", "slowest connect (s)", "%.2f", {a[0].slowest}, {a[1].slowest}));
    o.figures.push_back(
        side_by_side("pss", "PSS per client (KiB)", "%.1f", {a[0].pss_per_client}, {a[1].pss_per_client}));
    for (const arrival_result& r : a)
        if (!r.problem.empty()) o.notes.push_back(r.problem);
    return o;
}

outcome arrivals_in_batches(relays* rs) { return arrivals_in(rs, settings.crowd, settings.crowd_batch); }
outcome arrivals_at_once(relays* rs) { return arrivals_in(rs, settings.burst, settings.burst); }

// ---- sides that never read, half-close ----------------------------------------------------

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
long client_never_reads(relay* r, bool* filled) {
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
long server_never_reads(relay* r, bool* filled) {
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

// One side never reads: how much of the other direction still goes through. Without a
// stuck flood the other direction was not measured against full buffers: a note says so.
outcome never_reads(relays* rs, long (*measure)(relay*, bool*), const char* what) {
    relay* both[2] = {&rs->lumet, &rs->socat};
    double got[2];
    outcome o;
    for (int k = 0; k < 2; ++k) {
        bool filled = false;
        got[k] = double(measure(both[k], &filled));
        if (!filled) o.notes.push_back(std::string(both[k]->name) + ": the flood never got stuck");
    }
    o.figures.push_back(side_by_side("through", std::string(what) + fmt(" through in %.0f s", settings.stall_seconds) +
                                                    fmt(", of %.0f", settings.stall_lines),
                                     "%.0f", {got[0]}, {got[1]}));
    return o;
}

outcome client_never_reads_all(relays* rs) { return never_reads(rs, client_never_reads, "lines"); }
outcome server_never_reads_all(relays* rs) { return never_reads(rs, server_never_reads, "texts"); }

// The client sends QUIT and shuts down its sending side; the server answers and closes.
// Returns how many bytes of the answer reached the client, whole and in order.
double half_close_of(relay* r) {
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
    return double(same);
}

outcome half_close(relays* rs) {
    outcome o;
    o.figures.push_back(side_by_side("bytes", fmt("bytes of the %.0f-byte answer", double(quit_answer().size())),
                                     "%.0f", {half_close_of(&rs->lumet)}, {half_close_of(&rs->socat)}));
    return o;
}

// ---- conversations -------------------------------------------------------------------------

// The median of settings.talk_rounds rounds of p on one fresh connection through r, in
// milliseconds, with both peers sending each write at once.
double talk_median(relay* r, talk_pattern p) {
    current_mode.store(server_mode::talk);
    const int fd = connect_client(r);
    set_no_delay(fd);
    talk_end client = {fd, false, {}};
    const std::vector<double> took = time_talk(&client, nullptr, p, settings.talk_rounds, io_timeout_ms);
    ::close(fd);
    if (took.empty()) fail("%s: a conversation's line did not come through whole", r->name);
    return median(took);
}

// A server's answer in two writes, and a client's two lines of which the server answers the
// second, through lumet, socat and no relay at all, on fresh connections taken in turn; a run
// is one connection. What a relay adds is lumet's figure less the direct one of the same turn.
outcome conversations(relays* rs) {
    relay* three[3] = {&rs->lumet, &rs->socat, &rs->direct};
    const struct {
        talk_pattern pattern;
        const char* key;
        const char* what;
    } patterns[] = {{talk_pattern::answer_in_two_writes, "two_writes", "an answer in two writes"},
                    {talk_pattern::two_lines_then_answer, "two_lines", "two lines, then the answer"}};
    outcome o;
    for (const auto& p : patterns) {
        std::vector<double> ms[3];
        for (int rep = 0; rep < settings.repeats; ++rep)
            for (int turn = 0; turn < 3; ++turn) {
                const int k = (rep + turn) % 3;
                ms[k].push_back(talk_median(three[k], p.pattern));
            }
        std::vector<double> added, socat_added;
        for (int rep = 0; rep < settings.repeats; ++rep) {
            added.push_back(ms[0][size_t(rep)] - ms[2][size_t(rep)]);
            socat_added.push_back(ms[1][size_t(rep)] - ms[2][size_t(rep)]);
        }
        const std::string what = p.what;
        o.figures.push_back(side_by_side(p.key, what + ", median (ms)", "%.3f", ms[0], ms[1]));
        o.figures.push_back(lumet_only(std::string(p.key) + "_direct", what + ", no relay (ms)", "%.3f", ms[2]));
        o.figures.push_back({std::string(p.key) + "_added", what + ", beyond no relay (ms)", "%.3f",
                             spread_of(added), spread_of(socat_added), {}});
    }
    return o;
}

// ---- the run ------------------------------------------------------------------------------

// Raises the descriptor limit for the crowds: a client and a server end each, in this
// process, and a few more; the proxies inherit it. A burst that does not fit is made
// smaller, and the report says so.
constexpr long spare_descriptors = 32;

std::string raise_limit() {
    const long need = long(std::max(settings.clients, settings.crowd)) * 2 + spare_descriptors;
    const long want = std::max(need, long(settings.burst) * 2 + spare_descriptors);
    const long now = raise_descriptor_limit(want);
    std::printf("descriptor limit: soft %ld; %ld needed here\n", now, want);
    if (now < need) fail("cannot raise the descriptor limit to %ld", need);
    if (now >= want) return "";
    settings.burst = int((now - spare_descriptors) / 2);
    return "the burst is cut to " + std::to_string(settings.burst) + " clients by the descriptor limit of " +
           std::to_string(now);
}

void read_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("%s needs a value", a.c_str());
            return argv[++i];
        };
        auto count = [&]() { return std::max(1, std::atoi(value().c_str())); };
        if (a == "--proxy") settings.proxy = value();
        else if (a == "--plain-proxy") settings.plain_proxy = value();
        else if (a == "--socat") settings.socat = value();
        else if (a == "--round-trips") settings.round_trips = count();
        else if (a == "--loaded-trips") settings.loaded_trips = count();
        else if (a == "--lines") settings.pipelined_lines = count();
        else if (a == "--frames") settings.big_frames = count();
        else if (a == "--clients") settings.clients = count();
        else if (a == "--client-lines") settings.client_lines = count();
        else if (a == "--repeats") settings.repeats = count();
        else if (a == "--proxy-nofile") settings.proxy_nofile = std::atol(value().c_str());
        else if (a == "--socat-nodelay") settings.socat_nodelay = true;
        else if (a == "--keep-logs") settings.keep_logs = true;
        else if (a == "--crowd") settings.crowd = count();
        else if (a == "--crowd-batch") settings.crowd_batch = count();
        else if (a == "--burst") settings.burst = count();
        else if (a == "--stall-lines") settings.stall_lines = count();
        else if (a == "--parallel") settings.parallel = count();
        else if (a == "--talk-rounds") settings.talk_rounds = count();
        else if (a == "--time-limit") settings.time_limit_s = std::max(10, std::atoi(value().c_str()));
        else if (a == "--only") settings.only = value();
        else if (a.size() && a[0] != '-') settings.proxy = a;
        else {
            std::printf(
                "usage: relay_load [PROXY] [--proxy PATH] [--plain-proxy PATH] [--socat PATH] [--only NAME,...]\n"
                "                  [--round-trips N] [--loaded-trips N] [--lines N] [--frames N] [--clients N]\n"
                "                  [--client-lines N] [--repeats N] [--crowd N] [--crowd-batch N] [--burst N]\n"
                "                  [--stall-lines N] [--parallel N] [--talk-rounds N] [--proxy-nofile N] [--socat-nodelay]\n"
                "                  [--keep-logs] [--time-limit SECONDS]\n");
            std::exit(a == "-h" || a == "--help" ? 0 : 2);
        }
    }
}

std::string shown(const spread& s, const char* format) {
    if (s.runs == 0) return "";
    if (s.runs == 1) return fmt(format, s.median);
    return fmt(format, s.median) + " (" + fmt(format, s.min) + "-" + fmt(format, s.max) + ")";
}

void print_outcome(const scenario& sc, const outcome& o) {
    std::printf("\n%s\n", sc.name);
    for (const figure& f : o.figures)
        std::printf("  %-52s %26s %26s %18s\n", f.metric.c_str(), shown(f.lumet, f.format).c_str(),
                    shown(f.socat, f.format).c_str(), shown(f.ratio, "%.2f").c_str());
    for (const std::string& n : o.notes) std::printf("  %s\n", n.c_str());
}

// Whether the goal is met; *measured gets the figure it read, as printed.
bool check(const goal& g, const outcome& o, std::string* measured) {
    for (const figure& f : o.figures) {
        if (f.key != g.key) continue;
        const double v = g.what == pick::lumet ? f.lumet.median : f.ratio.median;
        *measured = g.what == pick::lumet ? fmt(f.format, v) : fmt("%.2fx socat's", v);
        return g.at_least ? v >= g.bound : v <= g.bound;
    }
    fail("goal \"%s\" reads a figure, %s, that its scenario does not give", g.text.c_str(), g.key.c_str());
}

relay relay_for(const char* name, relay_kind kind, fake_server* server) {
    relay r;
    r.name = name;
    r.kind = kind;
    r.server = server;
    return r;
}

bool chosen(const char* name) {
    if (settings.only.empty()) return true;
    return ("," + settings.only + ",").find("," + std::string(name) + ",") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    settings.proxy = program_path();
    settings.plain_proxy = LUMET_PLAIN_BINARY;
    read_arguments(argc, argv);
    guard_the_run();

    work_dir = make_temp_dir("relay_load");
    if (work_dir.empty()) fail("cannot make a temporary folder");
    std::printf("relay_load: lumet %s against socat (%s), %d runs of each repeated figure\n", settings.proxy.c_str(),
                settings.socat_nodelay ? "nodelay" : "default options", settings.repeats);
    std::printf("figures: median (min-max) over the runs; a ratio is lumet / socat within each run\n");
    const std::string burst_note = raise_limit();

    const std::string text = big_text();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::vector<uint8_t> enciphered, clear;
    append_frame(&enciphered, bytes, text.size());
    append_clear_frame(&clear, bytes, text.size());
    static fake_server framed_server, clear_server, plain_server;
    start_server(&framed_server, true, std::string(enciphered.begin(), enciphered.end()));
    start_server(&clear_server, true, std::string(clear.begin(), clear.end()));
    start_server(&plain_server, false, text);

    relays rs;
    rs.lumet = relay_for("lumet", relay_kind::lumet, &framed_server);
    rs.plain = relay_for("lumet-plain", relay_kind::plain_lumet, &clear_server);
    rs.socat = relay_for("socat", relay_kind::socat, &plain_server);
    rs.direct = relay_for("direct", relay_kind::direct, &plain_server);
    start_relay(&rs.lumet);
    start_relay(&rs.plain);
    start_relay(&rs.socat);
    start_relay(&rs.direct);

    const double stall_lines = settings.stall_lines;
    const scenario table[] = {
        {"round-trip", round_trips_idle, {{"median within 1.3x socat's", "p50", pick::ratio, false, 1.3}}},
        {"round-trip-loaded", round_trips_loaded,
         {{"median within 1.3x socat's with the streams running", "p50", pick::ratio, false, 1.3}}},
        {"client-to-server", client_to_server, {{"at least half socat's lines/s", "lps", pick::ratio, true, 0.5}}},
        {"server-to-client", server_to_client,
         {{"at least 0.95 of the serial model's prediction, per processor-second", "cpu_of_model", pick::lumet, true,
           0.95}}},
        {"parallel", parallel_clients, {{"at least 6x one client's rate", "scale", pick::lumet, true, 6}}},
        {"crowd", crowd, {{"every client has every line back in order", "missing", pick::lumet, false, 0}}},
        {"arrivals", arrivals_in_batches,
         {{"none lost", "lost", pick::lumet, false, 0},
          {"slowest connect within 0.5 s", "slowest", pick::lumet, false, 0.5},
          {"PSS per client at most 20 KiB", "pss", pick::lumet, false, 20}}},
        {"burst", arrivals_at_once, {{"none lost", "lost", pick::lumet, false, 0}}},
        {"client-never-reads", client_never_reads_all,
         {{"every line through", "through", pick::lumet, true, stall_lines}}},
        {"server-never-reads", server_never_reads_all,
         {{"every text through", "through", pick::lumet, true, stall_lines}}},
        {"half-close", half_close, {{"the whole answer", "bytes", pick::lumet, true, double(quit_answer().size())}}},
        {"conversations", conversations,
         {{"an answer in two writes within 2 ms of no relay", "two_writes_added", pick::lumet, false, 2},
          {"two lines, then the answer, within 2 ms of no relay", "two_lines_added", pick::lumet, false, 2}}},
    };

    std::printf("\n  %-52s %26s %26s %18s\n", "", "lumet", "socat", "lumet/socat");
    std::vector<std::string> report;
    bool all_met = true;
    for (const scenario& sc : table) {
        if (!chosen(sc.name)) continue;
        const outcome o = sc.run(&rs);
        print_outcome(sc, o);
        std::fflush(stdout);
        for (const goal& g : sc.goals) {
            std::string measured;
            const bool met = check(g, o, &measured);
            all_met &= met;
            report.push_back(std::string("  ") + sc.name + ": " + g.text + "  " + (met ? "met" : "MISSED") + " (" +
                             measured + ")");
        }
    }
    if (!burst_note.empty()) std::printf("\n  %s\n", burst_note.c_str());
    std::printf("\ngoals:\n");
    for (const std::string& line : report) std::printf("%s\n", line.c_str());

    stop_relay(&rs.lumet);
    stop_relay(&rs.plain);
    stop_relay(&rs.socat);
    stopping.store(true);
    std::fflush(nullptr);
    kill_children();
    if (settings.keep_logs) std::printf("\nlogs in %s\n", work_dir.c_str());
    else remove_tree(work_dir);
    std::fflush(nullptr);
    _exit(all_met ? 0 : 1);
}
