#pragma once
// The rig relay_load stands on: its settings, the processes it starts (and kills on every way
// out), the traffic both sides speak, and the figures' spreads. The fake server
// (load_server) and the relays under test (load_relays) build on it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame_codec.h"
#include "support/child_process.h"

constexpr size_t line_size = 100;                // one IRC line, "\r\n" included
constexpr size_t big_payload = frame_max_plain;  // the largest plain text one frame carries
constexpr int io_timeout_ms = 10000;             // no single socket wait of the tool lasts longer

struct load_settings {
    std::string proxy;
    std::string plain_proxy;  // lumet built with a cipher that does nothing: the relay's I/O alone
    std::string socat = "socat";
    std::string probe;  // epoll_probe, crowd_load's peer
    int round_trips = 2000;
    int warmup_trips = 200;
    int loaded_trips = 1000;  // round trips per repeat while the parallel streams run
    int pipelined_lines = 200000;
    int big_frames = 2000;
    int clients = 1000;
    int client_lines = 100;
    int connect_batch = 4;  // below the proxy's listen backlog of 5
    int repeats = 5;        // runs of each throughput figure, taken in turn; min, median, max
    long proxy_nofile = 0;  // 0: the proxy inherits the tool's (raised) descriptor limit
    bool socat_nodelay = false;
    bool keep_logs = false;   // the relays' console output; always kept after a failure
    int crowd = 9900;         // clients arriving a batch at a time, connected all at once
    int crowd_batch = 32;
    int burst = 10000;        // clients whose connect() calls are all issued at once
    int connect_wait_s = 20;  // how long an arrival may take before it counts as lost
    int stall_lines = 2000;   // lines (or texts) sent past a side that never reads
    int stall_seconds = 5;    // how long they have to arrive
    int parallel = 8;         // clients streaming server to client at the same time
    int talk_rounds = 100;    // timed rounds of each conversation pattern per connection
    int time_limit_s = 900;
    std::string only;  // the scenarios to run, by name, comma-separated; all when empty
};

extern load_settings settings;
extern std::string work_dir;  // the relays' console output
extern const char* tool_name;  // what fail() names

// Says what went wrong, kills what the tool started and exits with status 2.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Kills every process group the tool started. Async-signal-safe: also runs from signals.
void kill_children();
// SIGINT and SIGTERM kill the children too; a watchdog ends the run at settings.time_limit_s.
void guard_the_run();

// Starts argv with its output in log_path (env added to the tool's, nofile the descriptor
// limit, 0: the tool's), and keeps its group to kill on the way out.
child_process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path, long nofile);
// A child that has been stopped: its group is no longer killed on the way out.
void forget_child(pid_t pid);

// The processors this process may run on (its affinity mask), as the system says now.
int processors_available();

// A connected client socket whose blocking calls are bounded; -1 on failure.
int connect_within(const char* ip, uint16_t port, int timeout_ms);

// ---- traffic -----------------------------------------------------------------------------

// A 100-byte IRC line that names its sender and its number, so order can be checked.
void make_line(char* out, int sender, long seq);
// The sequence number a line made by make_line carries; -1 if it is not such a line.
long line_seq(const char* line, size_t size);
// The plain payload of the big frames: 65528 bytes of lines.
std::string big_text();
// The server's answer to QUIT: notices, then the closing line; 1421 bytes in all.
std::string quit_answer();
// Reads total bytes of payloads, checking each against expect, which repeats every 65528
// bytes. False when any byte differs or the stream ends short; *got says how far it came.
bool take_payloads(int fd, const std::string& expect, size_t total, size_t* got);

// ---- figures -----------------------------------------------------------------------------

double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

// Repeated runs of one figure.
struct spread {
    double min = 0, median = 0, max = 0;
    int runs = 0;
};
spread spread_of(const std::vector<double>& runs);
// a[i] / b[i] for each run i.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b);

std::string fmt(const char* format, double v);
