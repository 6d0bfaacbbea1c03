// crowd_load: a crowd arriving at the built lumet on a busy machine and, in the same run,
// at epoll_probe, the least relay on one readiness wait: a spinner holds every processor the
// tool may run on, then 9,900 clients arrive 32 at a time and 9,984 at once, each sending one
// line and waiting for its echo through the relay and the fake chat server. The runs take
// turns (lumet, probe, probe, lumet, ...) and every ratio is lumet's over the probe's of the
// same round.
//
// It runs in a network namespace of its own, so the system's counters (a listener's accept
// queue overflowing, SYNs sent again) are this run's alone, and the fake server's accept queue
// can be made deeper than any crowd without touching the machine's settings.
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_arrivals.h"
#include "load_relays.h"
#include "load_rig.h"
#include "load_server.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process_info.h"

namespace {

// Beyond two a client: the relay's own (its listener, and each loop's wait and wake, up to 16
// loops), so that no client of the burst is lost for want of one.
constexpr long spare_descriptors = 64;

struct crowd_settings {
    int rounds = 3;
    bool spin = true;
    bool own_network = true;
    double gap_s = 0.01;     // between batches
    double rest_s = 1.0;     // before a crowd's memory is taken: every relay at rest
    int fake_backlog = 65535;  // net.core.somaxconn in the namespace: the fake server's queue
};
crowd_settings crowd;

// ---- the machine ----------------------------------------------------------------------------

std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return bool(out.flush());
}

// Enters a network namespace of its own with its loopback up, before any thread starts (a
// namespace is a thread's; the threads and children started afterwards share it).
void enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        fail("cannot enter a network namespace of its own (%s): run it as root, or with --shared-network "
             "(then the system's counters count the whole machine's traffic)",
             std::strerror(errno));
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("cannot read the loopback's flags: %s", std::strerror(errno));
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("cannot bring the loopback up: %s", std::strerror(errno));
    ::close(s);
    // This namespace's own: a fake server queue no crowd fills (lumet and the probe ask for
    // SOMAXCONN themselves), and room for the ports of several crowds in a row.
    if (!write_text("/proc/sys/net/core/somaxconn", std::to_string(crowd.fake_backlog)))
        fail("cannot set net.core.somaxconn in the namespace");
    write_text("/proc/sys/net/ipv4/ip_local_port_range", "10000 65000");
}

// The lines of lscpu that say what the processors are.
void print_machine() {
    std::printf("machine (lscpu):\n");
    if (FILE* p = ::popen("lscpu 2>/dev/null", "r")) {
        char line[512];
        const char* keep[] = {"Architecture:", "CPU(s):",      "Model name:", "CPU family:",        "Model:",
                              "Thread(s) per core:", "Core(s) per socket:", "Socket(s):", "Hypervisor vendor:",
                              "L2 cache:",     "L3 cache:"};
        while (std::fgets(line, sizeof line, p))
            for (const char* k : keep)
                if (std::strncmp(line, k, std::strlen(k)) == 0) std::printf("  %s", line);
        ::pclose(p);
    }
    std::printf("processors this run may use (its affinity, as nproc counts them): %d\n", processors_available());
    std::printf("load average at the start: %s\n", first_line_of("/proc/loadavg").c_str());
    std::printf("network: %s; net.core.somaxconn %s, tcp_max_syn_backlog %s, tcp_syncookies %s\n",
                crowd.own_network ? "a namespace of its own" : "the machine's (counters are the machine's)",
                first_line_of("/proc/sys/net/core/somaxconn").c_str(),
                first_line_of("/proc/sys/net/ipv4/tcp_max_syn_backlog").c_str(),
                first_line_of("/proc/sys/net/ipv4/tcp_syncookies").c_str());
}

// A counter of the TCP extensions in /proc/net/netstat (a header line of names, then one of
// values); -1 when there is none.
long netstat_counter(const char* name) {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return std::atol(value.c_str());
    }
    return -1;
}

// One busy thread on each processor the run may use, each held to its processor.
std::atomic<bool> spinning{false};
std::vector<std::thread> spinners;

void start_spinners() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) fail("cannot read the processors: %s", std::strerror(errno));
    spinning.store(true);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        spinners.emplace_back([cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
            volatile unsigned long turns = 0;
            while (spinning.load(std::memory_order_relaxed)) turns = turns + 1;
        });
    }
    std::printf("spinners: %zu, one held to each processor\n", spinners.size());
}

void stop_spinners() {
    spinning.store(false);
    for (std::thread& t : spinners) t.join();
    spinners.clear();
}

// ---- one crowd ------------------------------------------------------------------------------

struct crowd_figures {
    double lost = 0;
    double through_p50 = 0, through_p99 = 0, through_max = 0;        // connect() to the echo, s
    double handshake_p50 = 0, handshake_p99 = 0, handshake_max = 0;  // connect() to a standing connection, s
    double overflows = 0;  // the namespace's ListenOverflows during the crowd
    double syn_again = 0;  // SYNs the clients (and the relay) sent again
    double pss_kib = 0;    // per relay at rest, less the fresh relay's
    double threads = 0;    // the relay's threads at rest
    double peak_threads = 0;  // the most seen while the crowd arrived
    int fake_deepest = 0;  // the fake server's queue: the most seen, and its bound
    int fake_backlog = 0;
    std::string problem;
};

// count clients arrive at a fresh relay, batch at a time; memory is taken with all of them
// through and at rest.
crowd_figures crowd_of(relay* r, int count, int batch) {
    restart(r);
    current_mode.store(server_mode::echo);
    pause_ms(300);
    // A client that cannot have a descriptor would count as lost through the relay's fault.
    const long own = count_open_fds(::getpid());
    if (own + 2L * count + 4 > raise_descriptor_limit(0))
        fail("%d clients need %ld descriptors here, beyond the limit of %ld", count, own + 2L * count + 4,
             raise_descriptor_limit(0));
    const memory_kb idle = memory_of_group(r->pid);
    r->server->deepest_queue.store(0);
    const long overflows0 = netstat_counter("ListenOverflows");
    const long syn0 = netstat_counter("TCPSynRetrans");
    if (overflows0 < 0 || syn0 < 0) fail("/proc/net/netstat has no ListenOverflows or TCPSynRetrans to read");
    std::vector<arrival> all = make_arrivals(count);
    // The relay's threads while the crowd arrives, every 10 ms: a thread per connect phase
    // shows here.
    std::atomic<bool> arriving{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (arriving.load()) {
            peak.store(std::max(peak.load(), count_threads(r->pid)));
            pause_ms(10);
        }
    });
    arrive(&all, batch, crowd.gap_s, r->port, settings.connect_wait_s);
    arriving.store(false);
    sampler.join();
    crowd_figures f;
    f.peak_threads = peak.load();
    f.overflows = double(netstat_counter("ListenOverflows") - overflows0);
    f.syn_again = double(netstat_counter("TCPSynRetrans") - syn0);
    std::vector<double> through, handshake;
    for (const arrival& a : all) {
        if (a.connected >= 0) handshake.push_back(a.connected - a.started);
        if (a.through >= 0) through.push_back(a.through - a.started);
    }
    f.lost = double(count) - double(through.size());
    f.through_p50 = median(through);
    f.through_p99 = percentile(through, 0.99);
    f.through_max = through.empty() ? 0 : *std::max_element(through.begin(), through.end());
    f.handshake_p50 = median(handshake);
    f.handshake_p99 = percentile(handshake, 0.99);
    f.handshake_max = handshake.empty() ? 0 : *std::max_element(handshake.begin(), handshake.end());
    pause_ms(int(crowd.rest_s * 1000));
    const memory_kb rest = memory_of_group(r->pid);
    f.pss_kib = through.empty() ? 0 : double(rest.pss - idle.pss) / double(through.size());
    f.threads = double(count_threads(r->pid));
    f.fake_deepest = r->server->deepest_queue.load();
    f.fake_backlog = r->server->backlog.load();
    close_arrivals(&all);
    wait_idle(*r->server, 60000);
    if (!child_running(r->proc)) f.problem = std::string(r->name) + " died";
    return f;
}

// ---- the figures ----------------------------------------------------------------------------

struct series {
    std::vector<double> lumet, probe;
};

struct row {
    const char* key;
    const char* metric;
    const char* format;
    double crowd_figures::*field;
};

const row rows[] = {
    {"lost", "lost", "%.0f", &crowd_figures::lost},
    {"slowest", "slowest connect, to the echo (s)", "%.3f", &crowd_figures::through_max},
    {"p99", "connect to the echo, p99 (s)", "%.3f", &crowd_figures::through_p99},
    {"p50", "connect to the echo, median (s)", "%.4f", &crowd_figures::through_p50},
    {"hs_max", "handshake, slowest (s)", "%.3f", &crowd_figures::handshake_max},
    {"hs_p99", "handshake, p99 (s)", "%.3f", &crowd_figures::handshake_p99},
    {"hs_p50", "handshake, median (s)", "%.4f", &crowd_figures::handshake_p50},
    {"overflows", "the relay's accept queue overflowed (times)", "%.0f", &crowd_figures::overflows},
    {"syn_again", "SYNs sent again", "%.0f", &crowd_figures::syn_again},
    {"pss", "PSS per relay at rest (KiB)", "%.2f", &crowd_figures::pss_kib},
    {"peak_threads", "the relay's threads while it arrives, at most", "%.0f", &crowd_figures::peak_threads},
    {"threads", "the relay's threads at rest", "%.0f", &crowd_figures::threads},
};

std::string shown(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "";
    const spread s = spread_of(v);
    if (s.runs == 1) return fmt(format, s.median);
    return fmt(format, s.median) + " (" + fmt(format, s.min) + "-" + fmt(format, s.max) + ")";
}

struct scenario_run {
    const char* name;
    int count, batch;
    bool memory;  // whether its memory at rest is a figure
    std::vector<crowd_figures> lumet, probe;
};

std::vector<double> column(const std::vector<crowd_figures>& runs, double crowd_figures::*field) {
    std::vector<double> v;
    for (const crowd_figures& f : runs) v.push_back(f.*field);
    return v;
}

void print_scenario(const scenario_run& s) {
    std::printf("\n%s\n", s.name);
    for (const row& r : rows) {
        if (!s.memory && (r.field == &crowd_figures::pss_kib || r.field == &crowd_figures::threads)) continue;
        const std::vector<double> l = column(s.lumet, r.field), p = column(s.probe, r.field);
        const bool divisible = std::find(p.begin(), p.end(), 0.0) == p.end();
        std::printf("  %-46s %24s %24s %18s\n", r.metric, shown(l, r.format).c_str(), shown(p, r.format).c_str(),
                    divisible ? shown(ratios(l, p), "%.2f").c_str() : "");
    }
    int deepest = 0, backlog = 0;
    for (const auto* runs : {&s.lumet, &s.probe})
        for (const crowd_figures& f : *runs) {
            deepest = std::max(deepest, f.fake_deepest);
            backlog = f.fake_backlog;
            if (!f.problem.empty()) std::printf("  %s\n", f.problem.c_str());
        }
    std::printf("  the fake server's accept queue: at most %d waiting, of %d it holds%s\n", deepest, backlog,
                deepest < backlog ? " (it never overflowed)" : " (FULL: it may have dropped SYNs itself)");
    if (!crowd.own_network)
        std::printf("  on the machine's network: the overflows and SYNs counted are every program's\n");
}

struct goal {
    const char* text;
    const scenario_run* of;
    double crowd_figures::*field;
    bool ratio;  // the median of lumet / probe; otherwise lumet's median
    double bound;  // at most
};

void read_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("%s needs a value", a.c_str());
            return argv[++i];
        };
        auto count = [&]() { return std::max(1, std::atoi(value().c_str())); };
        if (a == "--proxy") settings.proxy = value();
        else if (a == "--probe") settings.probe = value();
        else if (a == "--rounds") crowd.rounds = count();
        else if (a == "--crowd") settings.crowd = count();
        else if (a == "--crowd-batch") settings.crowd_batch = count();
        else if (a == "--burst") settings.burst = count();
        else if (a == "--no-spin") crowd.spin = false;
        else if (a == "--shared-network") crowd.own_network = false;
        else if (a == "--keep-logs") settings.keep_logs = true;
        else if (a == "--time-limit") settings.time_limit_s = std::max(10, std::atoi(value().c_str()));
        else if (a.size() && a[0] != '-') settings.proxy = a;
        else {
            std::printf("usage: crowd_load [PROXY] [--proxy PATH] [--probe PATH] [--rounds N] [--crowd N]\n"
                        "                  [--crowd-batch N] [--burst N] [--no-spin] [--shared-network] [--keep-logs]\n"
                        "                  [--time-limit SECONDS]\n");
            std::exit(a == "-h" || a == "--help" ? 0 : 2);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    settings.proxy = program_path();
    settings.probe = LUMET_PROBE_BINARY;
    settings.burst = 9968;
    settings.time_limit_s = 1800;
    tool_name = "crowd_load";
    read_arguments(argc, argv);
    if (crowd.own_network) enter_own_network();
    guard_the_run();

    work_dir = make_temp_dir("crowd_load");
    if (work_dir.empty()) fail("cannot make a temporary folder");
    std::printf("crowd_load: lumet %s against epoll_probe, %d rounds, taken in turns\n", settings.proxy.c_str(),
                crowd.rounds);
    print_machine();
    // A client and a fake server end per client in this process, two ends in the relay, and
    // a few of the tool's own (the hard limit may be the machine's 20000: 9968 clients fit).
    const long need = long(std::max(settings.crowd, settings.burst)) * 2 + spare_descriptors;
    const long limit = raise_descriptor_limit(need);
    std::printf("descriptor limit: soft %ld (%ld needed), for this process and the relays\n", limit, need);
    if (limit < need) fail("cannot raise the descriptor limit to %ld", need);

    std::string text = "PING :crowd\r\n";
    static fake_server server;
    start_server(&server, true, text);
    relay lumet, probe;
    lumet.name = "lumet";
    lumet.kind = relay_kind::lumet;
    lumet.server = &server;
    probe.name = "epoll_probe";
    probe.kind = relay_kind::probe;
    probe.server = &server;
    start_relay(&lumet);
    start_relay(&probe);

    scenario_run batches{"", settings.crowd, settings.crowd_batch, true, {}, {}};
    scenario_run burst{"", settings.burst, settings.burst, false, {}, {}};
    const std::string batches_name = std::to_string(settings.crowd) + " arriving " +
                                     std::to_string(settings.crowd_batch) + " at a time, a batch every 10 ms";
    const std::string burst_name = std::to_string(settings.burst) + " at once";
    batches.name = batches_name.c_str();
    burst.name = burst_name.c_str();

    if (crowd.spin) start_spinners();
    pause_ms(500);
    for (int round = 0; round < crowd.rounds; ++round) {
        relay* order[2] = {&lumet, &probe};
        if (round % 2) std::swap(order[0], order[1]);
        for (scenario_run* s : {&batches, &burst})
            for (relay* r : order) {
                const crowd_figures f = crowd_of(r, s->count, s->batch);
                (r == &lumet ? s->lumet : s->probe).push_back(f);
                std::printf("round %d, %s, %s: lost %.0f, slowest %.3f s, overflows %.0f\n", round + 1, s->name,
                            r->name, f.lost, f.through_max, f.overflows);
                std::fflush(stdout);
            }
    }
    if (crowd.spin) stop_spinners();
    std::printf("load average at the end: %s\n", first_line_of("/proc/loadavg").c_str());

    std::printf("\nfigures: median (min-max) over %d rounds; the ratio is lumet / probe within each round\n",
                crowd.rounds);
    std::printf("\n  %-46s %24s %24s %18s\n", "", "lumet", "epoll_probe", "lumet/probe");
    print_scenario(batches);
    print_scenario(burst);

    const goal goals[] = {
        {"arriving: none lost", &batches, &crowd_figures::lost, false, 0},
        {"arriving: lumet's accept queue never overflows", &batches, &crowd_figures::overflows, false, 0},
        {"arriving: slowest connect within 0.5 s", &batches, &crowd_figures::through_max, false, 0.5},
        {"arriving: PSS per relay at rest at most 2 KiB", &batches, &crowd_figures::pss_kib, false, 2},
        {"at once: none lost", &burst, &crowd_figures::lost, false, 0},
        {"at once: slowest connect within 1.2x the probe's", &burst, &crowd_figures::through_max, true, 1.2},
    };
    bool all_met = true;
    std::printf("\ngoals:\n");
    for (const goal& g : goals) {
        const std::vector<double> l = column(g.of->lumet, g.field), p = column(g.of->probe, g.field);
        const double v = g.ratio ? median(ratios(l, p)) : median(l);
        const bool met = v <= g.bound;
        all_met &= met;
        std::printf("  %s  %s (%s)\n", g.text, met ? "met" : "MISSED",
                    (g.ratio ? fmt("%.2fx the probe's", v) : fmt("%.3f", v)).c_str());
    }

    stop_relay(&lumet);
    stop_relay(&probe);
    stopping.store(true);
    std::fflush(nullptr);
    kill_children();
    if (settings.keep_logs) std::printf("\nlogs in %s\n", work_dir.c_str());
    else remove_tree(work_dir);
    std::fflush(nullptr);
    _exit(all_met ? 0 : 1);
}
