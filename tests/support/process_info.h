#pragma once
// What a running program holds, read from /proc, and the descriptor limits the tests and
// the load tools run under.
#include <sys/types.h>

#include <string>

// The number of open descriptors (/proc/PID/fd) and threads (/proc/PID/status); -1 when
// the process is gone.
int count_open_fds(pid_t pid);
int count_threads(pid_t pid);

// The number after "name" (for example "VmRSS:") on its line of /proc/PID/<file>; -1 if
// there is none.
long proc_field(pid_t pid, const char* file, const char* name);

struct memory_kb {
    long rss = 0;
    long pss = 0;  // shared pages split between the processes that map them
};

// Memory summed over the processes of a group (VmRSS, and Pss of smaps_rollup).
memory_kb memory_of_group(pid_t pgid);

// The soft descriptor limit of a running process, with its hard limit: "20000 (hard 20000)".
std::string descriptor_limit_text(pid_t pid);

// Raises this process's soft descriptor limit to at least want, and the hard limit too where
// it is lower and the process may (as root). Returns the soft limit now in force; children
// started afterwards inherit it.
long raise_descriptor_limit(long want);
