#pragma once
// What a running program holds, read from /proc, and the descriptor limits the tests and
// the load tools run under.
#include <sys/types.h>

#include <string>
#include <vector>

// The number of open descriptors (/proc/PID/fd) and threads (/proc/PID/status); -1 when
// the process is gone.
int count_open_fds(pid_t pid);
int count_threads(pid_t pid);
// The processor time the process has used so far (user and system), in milliseconds; -1 when
// it is gone.
long cpu_time_ms(pid_t pid);

// The number after "name" (for example "VmRSS:") on its line of /proc/PID/<file>; -1 if
// there is none.
long proc_field(pid_t pid, const char* file, const char* name);

struct memory_kb {
    long rss = 0;
    long pss = 0;  // shared pages split between the processes that map them
};

// Memory summed over the processes of a group (VmRSS, and Pss of smaps_rollup).
memory_kb memory_of_group(pid_t pgid);

// Every thread of every process of a group.
std::vector<pid_t> tasks_of_group(pid_t pgid);

// What the scheduler says of one thread (/proc/TID/schedstat): time on a processor, time
// waiting for one while runnable, in nanoseconds; all -1 when it is gone.
struct sched_figures {
    long long run_ns = -1;
    long long wait_ns = -1;
    long wakeups = -1;  // voluntary context switches: the times it slept and was woken
};
sched_figures sched_of(pid_t tid);
// The same summed over the threads that run the network's deferred work (ksoftirqd/N),
// which runs beside the busy threads once the processors cannot keep up with it at once.
sched_figures sched_of_softirq_threads();

// The soft descriptor limit of a running process, with its hard limit: "20000 (hard 20000)".
std::string descriptor_limit_text(pid_t pid);

// Raises this process's soft descriptor limit to at least want, and the hard limit too where
// it is lower and the process may (as root). Returns the soft limit now in force; children
// started afterwards inherit it.
long raise_descriptor_limit(long want);
