/*
 * Runs programs as child processes and gives tests time-limited ways to follow them through output
 * files, TCP sockets and fifos. A child struct carries a process from start_child, which stores
 * its pid, to record_exit, which stores the exit status and sets pid back to -1; the functions
 * that wait for or stop a child do nothing more once pid is -1. The timed loops share one shape: a
 * deadline taken from now_ms, an attempt, then a short sleep or a poll for the time left. Sockets
 * handed back belong to the caller, who closes them.
 */
#include "support/stack_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace stack_harness {

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set. 12 s and 345678901 ns give
// 12345.
long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so a signal resumes the sleep instead of cutting
    // it short or starting it over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

sockaddr_in make_address(const char* address, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

void record_exit(child* c, int status) {
    // exit(3) gives 3; death by SIGKILL (9) gives 137.
    c->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c->pid = -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const std::vector<char*>& envp, int output,
                             const child_options& options, uid_t uid, gid_t gid) {
    // The group id equals the child's pid, which lets stop_child reach the child and its
    // descendants through -pid.
    setpgid(0, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    // The copies made by dup2 stay open across execve, while output itself is close-on-exec.
    dup2(output, 1);
    dup2(output, 2);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    if (options.as_nobody && getuid() == 0) {
        // The user goes last: after setuid the process may no longer change its groups. Failed
        // setup exits with 126, a failed execve with 127.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    // Set after any change of user, which would clear it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before the prctl call, no death signal would come; a parent of 1
    // shows that the child was already orphaned.
    if (getppid() == 1) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace

// Everything that allocates or looks up users happens before the fork, because exec_child may not
// do it. True means only that the fork worked: a program that can't be executed shows up later as
// exit status 127.
bool start_child(child* c, const std::vector<std::string>& argv, const std::string& output_path,
                 const child_options& options) {
    c->output_path = output_path;
    c->exit_status = -1;
    if (c->name.empty()) c->name = argv[0];
    // O_APPEND keeps the output of an earlier run at the same path, so wait_for_file_text counts
    // that text too.
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) return false;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.push_back(*e);
    for (const std::string& e : options.env) env_strings.push_back(e);
    std::vector<char*> args;
    // These pointers refer to the strings in argv and env_strings, which must stay unchanged until
    // the fork.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    const pid_t pid = fork();
    if (pid == 0) exec_child(args, envp, output, options, uid, gid);
    close(output);
    if (pid < 0) return false;
    setpgid(pid, pid);  // also from here, so the group exists before any kill
    c->pid = pid;
    return true;
}

bool child_running(child* c) {
    if (c->pid <= 0) return false;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. Once it is reaped here, later calls end
    // at the pid check above.
    const pid_t r = waitpid(c->pid, &status, WNOHANG);
    if (r == c->pid) {
        record_exit(c, status);
        return false;
    }
    return true;
}

bool wait_child_exit(child* c, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    while (child_running(c)) {
        if (now_ms() > end) return false;
        sleep_ms(10);
    }
    return true;
}

void stop_child(child* c) {
    if (c->pid <= 0) return;
    // Kept apart because record_exit clears c->pid, and the last kill still needs the group id.
    const pid_t pid = c->pid;
    kill(-pid, SIGTERM);
    if (!wait_child_exit(c, 3000)) {
        kill(-pid, SIGKILL);
        int status = 0;
        // This wait has no time limit, since SIGKILL can't be caught or ignored.
        if (waitpid(pid, &status, 0) == pid) record_exit(c, status);
        c->pid = -1;
    }
    // Anything the child left in its group goes too.
    kill(-pid, SIGKILL);
}

// A file that can't be opened reads as empty, so wait_for_file_text may start before the file
// exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_text(std::string_view haystack, std::string_view needle) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" is found three times in "aaaa".
    for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

bool wait_for_file_text(const std::string& path, std::string_view text, int timeout_ms, size_t count) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (count_text(read_file(path), text) >= count) return true;
        if (now_ms() > end) return false;
        sleep_ms(20);
    }
}

uint16_t free_port(const char* address) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in sa = make_address(address, 0);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    // Binding to port 0 makes the kernel choose; getsockname then overwrites sa with the actual
    // port. The socket is closed before returning, so nothing reserves the port.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    close(s);
    return port;
}

// Unlike free_port, this keeps the socket open, so the port stays taken. *port is written only on
// success.
int listen_tcp(const char* address, uint16_t* port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in sa = make_address(address, 0);
    socklen_t len = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return s;
}

int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_tcp(const char* address, uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const sockaddr_in sa = make_address(address, port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool wait_for_listener(const char* address, uint16_t port, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        const int s = connect_tcp(address, port);
        if (s >= 0) {
            // The probe is a real connection, so the program listening there sees one that closes
            // without sending anything.
            close(s);
            return true;
        }
        if (now_ms() > end) return false;
        sleep_ms(20);
    }
}

bool send_text(int fd, std::string_view text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A partial send goes on from sent.
        const ssize_t r = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

// Text already in *seen succeeds without reading, and bytes received after the match stay there.
// To wait for a second occurrence, the caller must first remove the first.
bool read_until(int fd, std::string* seen, std::string_view text, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    while (seen->find(text) == std::string::npos) {
        const long long left = end - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[8192];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        seen->append(buffer, size_t(got));
    }
    return true;
}

bool wait_for_close(int fd, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        const long long left = end - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[8192];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // 0 is the end of the stream; errors such as a reset count as closed too, but an
        // interrupted call does not.
        if (got == 0 || (got < 0 && errno != EINTR)) return true;
    }
}

bool write_fifo(const std::string& path, std::string_view text, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    int fd;
    // Without a reader a non-blocking open fails (ENXIO) instead of hanging the test.
    while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (now_ms() > end) return false;
        sleep_ms(20);
    }
    // The text goes out in a single write, so one that the fifo takes only in part gives false.
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

std::string make_temp_dir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return "";
    return buffer.data();
}

void remove_tree(const std::string& path) {
    // make_temp_dir returns "" on failure, and passing that on does nothing.
    if (path.empty()) return;
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS removes symbolic links without following them.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string find_program(const char* name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Directories from PATH come first, so a program found there wins over the system's.
    dirs += ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin";
    std::stringstream s(dirs);
    std::string dir;
    while (std::getline(s, dir, ':')) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

} // namespace stack_harness
