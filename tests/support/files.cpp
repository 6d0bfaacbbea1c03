/*
 * File helpers whose failures show as an empty string or false, or in remove_tree not at all. The
 * two that wait take a deadline from now_ms() and sleep 20 ms between tries; they try first and
 * look at the clock afterwards, so even a limit of 0 gets one attempt.
 */
#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/clock.h"

std::string make_temp_dir(const char* prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return "";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in pattern itself, which is why pattern is
    // returned.
    if (!::mkdtemp(pattern.data())) return "";
    return pattern;
}

void remove_tree(const std::string& path) {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // An empty or unopened file inserts nothing and s.str() is "", so callers cannot tell the two
    // apart.
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    return bool(out);
}

size_t count_text(std::string_view haystack, std::string_view needle) {
    size_t n = 0;
    // Moving on by one byte counts overlaps: "aa" in "aaa" is found at 0 and 1, which gives 2.
    for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

bool wait_for_file_text(const std::string& path, std::string_view text, int timeout_ms, size_t count) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (count_text(read_file(path), text) >= count) return true;
        if (now_ms() > end) return false;
        pause_ms(20);
    }
}

bool write_fifo(const std::string& path, std::string_view text, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    int fd;
    // Without a reader a non-blocking open fails (ENXIO) instead of hanging the test.
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (now_ms() > end) return false;
        pause_ms(20);
    }
    // The descriptor is still non-blocking, so a fifo without enough room gives an error or a
    // short count; both return false without another try.
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

std::string find_program(const char* name) {
    // The system folders too: a user's PATH may lack the sbin ones, where ngircd lives.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path ? path : "") +
                           ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An unset PATH leaves an empty first entry, which would otherwise become a search in "/".
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}
