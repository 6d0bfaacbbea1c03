#include "support/process_info.h"

#include <dirent.h>
#include <sys/resource.h>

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
    DIR* d = ::opendir(proc_path(pid, "fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int count_threads(pid_t pid) { return int(proc_field(pid, "status", "Threads:")); }

long proc_field(pid_t pid, const char* file, const char* name) {
    std::ifstream in(proc_path(pid, file));
    std::string line;
    const size_t len = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, len, name) == 0) return std::atol(line.c_str() + len);
    return -1;
}

memory_kb memory_of_group(pid_t pgid) {
    memory_kb total;
    DIR* proc = ::opendir("/proc");
    if (!proc) return total;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atol(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid, pgrp;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp != pgid) continue;
        total.rss += std::max(0L, proc_field(pid, "status", "VmRSS:"));
        total.pss += std::max(0L, proc_field(pid, "smaps_rollup", "Pss:"));
    }
    ::closedir(proc);
    return total;
}

std::string descriptor_limit_text(pid_t pid) {
    std::ifstream in(proc_path(pid, "limits"));
    std::string line;
    const std::string name = "Max open files";
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) != 0) continue;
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
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
        rlimit higher = {need, need};
        if (::setrlimit(RLIMIT_NOFILE, &higher) == 0) limit = higher;
    }
    if (limit.rlim_cur < need) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > need ? need : limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return long(limit.rlim_cur);
}
