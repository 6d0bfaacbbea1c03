/*
 * Takes snapshots of processes, threads and groups from /proc, and reads or raises descriptor
 * limits. A group is found by going through the numbered folders of /proc and comparing each
 * process's group id; the group functions then read further files for each member. A process can
 * end between being listed and being read, so the sums leave out a missing figure instead of
 * failing.
 */
#include "support/process_info.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/files.h"

namespace {

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

} // namespace

int count_open_fds(pid_t pid) {
    // This also fails when the process belongs to a user whose descriptors the caller may not
    // list, so -1 does not prove that it has ended.
    DIR* d = ::opendir(proc_path(pid, "fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int count_threads(pid_t pid) { return int(proc_field(pid, "status", "Threads:")); }

long cpu_time_ms(pid_t pid) {
    std::ifstream in(proc_path(pid, "stat"));
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // The fields after the command's closing parenthesis: state, then utime and stime as the
    // 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    long user = 0, system = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) user = std::atol(field.c_str());
        if (i == 13) system = std::atol(field.c_str());
    }
    // Clock ticks to milliseconds: at 100 ticks a second, 7 ticks are 70 ms. Multiplying first
    // matters, since 7 / 100 would already be 0.
    return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

long proc_field(pid_t pid, const char* file, const char* name) {
    std::ifstream in(proc_path(pid, file));
    std::string line;
    // The name must stand at the start of the line, so "voluntary_ctxt_switches:" does not match
    // the "nonvoluntary_ctxt_switches:" line. atol then skips the blanks after the name and stops
    // at a unit such as kB.
    const size_t len = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, len, name) == 0) return std::atol(line.c_str() + len);
    return -1;
}

namespace {

// The numbered entries of a /proc folder: processes, or the threads of one.
std::vector<pid_t> numbered_entries(const std::string& folder) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        // Names that do not start with a number, such as "self" or "..", give 0 and are dropped.
        const pid_t id = pid_t(std::atol(e->d_name));
        if (id > 0) out.push_back(id);
    }
    ::closedir(dir);
    return out;
}

std::vector<pid_t> processes_of_group(pid_t pgid) {
    std::vector<pid_t> out;
    for (const pid_t pid : numbered_entries("/proc")) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and can itself contain spaces or a ')', so the
        // fields are counted from the last one.
        const size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid, pgrp;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid) out.push_back(pid);
    }
    return out;
}

} // namespace

memory_kb memory_of_group(pid_t pgid) {
    memory_kb total;
    for (const pid_t pid : processes_of_group(pgid)) {
        // A missing figure is -1, for example for a process that has just ended, and would lower
        // the sum if it were added. The two figures are read separately, so one can count while
        // the other is missing.
        total.rss += std::max(0L, proc_field(pid, "status", "VmRSS:"));
        total.pss += std::max(0L, proc_field(pid, "smaps_rollup", "Pss:"));
    }
    return total;
}

std::vector<pid_t> tasks_of_group(pid_t pgid) {
    std::vector<pid_t> out;
    for (const pid_t pid : processes_of_group(pgid))
        for (const pid_t tid : numbered_entries("/proc/" + std::to_string(pid) + "/task")) out.push_back(tid);
    return out;
}

sched_figures sched_of(pid_t tid) {
    sched_figures s;
    const std::string text = read_file("/proc/" + std::to_string(tid) + "/schedstat");
    // A fresh result instead of s, because sscanf may already have filled run_ns; callers can then
    // rely on run_ns < 0 to recognise a missing thread.
    if (std::sscanf(text.c_str(), "%lld %lld", &s.run_ns, &s.wait_ns) != 2) return {};
    s.wakeups = proc_field(tid, "status", "voluntary_ctxt_switches:");
    return s;
}

sched_figures sched_of_softirq_threads() {
    // Begins at 0 because the default of -1 would distort the sum; with no such thread found the
    // result is all zeros.
    sched_figures sum{0, 0, 0};
    for (const pid_t pid : numbered_entries("/proc")) {
        if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("ksoftirqd/", 0) != 0) continue;
        const sched_figures s = sched_of(pid);
        if (s.run_ns < 0) continue;
        sum.run_ns += s.run_ns;
        sum.wait_ns += s.wait_ns;
        sum.wakeups += s.wakeups;
    }
    return sum;
}

std::string descriptor_limit_text(pid_t pid) {
    std::ifstream in(proc_path(pid, "limits"));
    std::string line;
    const std::string name = "Max open files";
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) != 0) continue;
        // Read as words, not numbers, because a limit can also be "unlimited".
        std::istringstream words(line.substr(name.size()));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " (hard " + hard + ")";
    }
    return "?";
}

long raise_descriptor_limit(long want) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    const rlim_t need = rlim_t(want);
    // Raising the hard limit takes privilege. If that is refused, limit keeps the old values and
    // the soft limit below goes only as far as the old hard one: with want 20000, soft 1024 and
    // hard 4096, the result is 4096.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
        rlimit higher = {need, need};
        if (::setrlimit(RLIMIT_NOFILE, &higher) == 0) limit = higher;
    }
    if (limit.rlim_cur < need) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > need ? need : limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Read back from the system, so a refused change shows here; the caller has to compare the
    // result with want.
    return long(limit.rlim_cur);
}
