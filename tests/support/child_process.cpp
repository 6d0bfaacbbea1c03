#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/clock.h"
#include "support/files.h"

extern char** environ;

namespace {

// Reads what is waiting on both streams, waiting at most wait_ms. False once both are closed
// (or the child never had pipes).
bool pump(child_process& c, int wait_ms) {
    pollfd fds[2] = {{c.stdout_fd, POLLIN, 0}, {c.stderr_fd, POLLIN, 0}};
    if (c.stdout_fd < 0 && c.stderr_fd < 0) return false;
    if (::poll(fds, 2, wait_ms) <= 0) return true;
    int* targets[2] = {&c.stdout_fd, &c.stderr_fd};
    std::string* sinks[2] = {&c.out, &c.err};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            sinks[i]->append(buf, size_t(r));
        } else {
            ::close(*targets[i]);
            *targets[i] = -1;
        }
    }
    return true;
}

// One step of waiting for the child: its output if it has pipes, else a short pause.
void pump_or_pause(child_process& c, int wait_ms) {
    if (!pump(c, wait_ms)) pause_ms(wait_ms < 10 ? wait_ms : 10);
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// True once the child has exited. It is left unreaped: until then its pid, and so its group
// id, cannot be taken by another process.
bool has_exited(const child_process& c) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return ::waitid(P_PID, id_t(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid;
}

void note_reaped(child_process& c, int status) {
    c.status = decode_status(status);
    c.reaped_ms = now_ms();
}

// Kills what is left of the child's group, reaps the child, and reads the rest of its output.
void end_child(child_process& c) {
    ::kill(-c.pid, SIGKILL);
    int status = 0;
    if (::waitpid(c.pid, &status, 0) == c.pid) note_reaped(c, status);
    c.pid = -1;
    while (pump(c, 100)) {
    }
    close_stdin(c);
}

// The environment of this process with lumet's own settings left out, env's entries added and
// an entry of the same name replaced.
std::vector<std::string> child_environment(const std::vector<std::string>& env) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
        if (is_lumet_setting(name)) continue;
        bool replaced = false;
        for (const std::string& add : env) replaced |= add.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) all.push_back(*e);
    }
    all.insert(all.end(), env.begin(), env.end());
    return all;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Forks and runs argv with in, out and err as its standard streams; -1 if fork failed.
// Everything the child needs is made before the fork: a threaded test may not allocate after it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& workdir,
            int in, int out, int err, long nofile = 0) {
    std::vector<std::string> argv_s = argv;
    std::vector<std::string> env_s = child_environment(env);
    const std::vector<char*> av = pointers(argv_s);
    const std::vector<char*> ev = pointers(env_s);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (nofile > 0) limit.rlim_cur = rlim_t(nofile);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test that dies must not leave its program running; it may have died already.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (nofile > 0) ::setrlimit(RLIMIT_NOFILE, &limit);
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
        ::execvpe(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    // Also from here, so the group exists before the test may signal it.
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
}

std::vector<std::string> launched(const std::string& binary) {
    std::vector<std::string> argv;
    if (program_is_launched()) argv.push_back(std::getenv("LUMET_TEST_LAUNCHER"));
    argv.push_back(binary);
    return argv;
}

} // namespace

bool is_lumet_setting(const std::string& name) {
    if (name.rfind("LUMET_", 0) != 0) return false;
    for (const char* prefix : {"LUMET_TEST_", "LUMET_DEMO_", "LUMET_SHIM_"}) {
        if (name.rfind(prefix, 0) == 0) return false;
    }
    for (const char* own : {"LUMET_JOBS", "LUMET_SANITIZE", "LUMET_WERROR", "LUMET_TALLY", "LUMET_WINE_NO_ASLR"}) {
        if (name == own) return false;
    }
    return true;
}

namespace {

// A pseudo-terminal whose far end shows every byte as it is written (raw: no newline turned
// into CR LF). Its two ends in *master and *slave; false if there is none to be had.
bool open_raw_terminal(int* master, int* slave) {
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) return false;
    char name[128];
    termios mode;
    if (::grantpt(*master) == 0 && ::unlockpt(*master) == 0 && ::ptsname_r(*master, name, sizeof name) == 0 &&
        (*slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0) {
        if (::tcgetattr(*slave, &mode) == 0) {
            ::cfmakeraw(&mode);
            if (::tcsetattr(*slave, TCSANOW, &mode) == 0) return true;
        }
        ::close(*slave);
    }
    ::close(*master);
    return false;
}

child_process start_command_to(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& workdir, bool terminal) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) std::abort();
    if (terminal ? !open_raw_terminal(&out_pipe[0], &out_pipe[1]) : ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
    child_process c;
    c.started_ms = now_ms();
    c.pid = spawn(argv, env, workdir, in_pipe[0], out_pipe[1], err_pipe[1]);
    if (c.pid < 0) std::abort();
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    c.stdin_fd = in_pipe[1];
    c.stdout_fd = out_pipe[0];
    c.stderr_fd = err_pipe[0];
    return c;
}

} // namespace

child_process start_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& workdir) {
    return start_command_to(argv, env, workdir, false);
}

child_process start_logged_command(const std::vector<std::string>& argv, const std::string& output_file,
                                   const std::vector<std::string>& env, const std::string& workdir, long nofile) {
    child_process c;
    c.started_ms = now_ms();
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0) c.pid = spawn(argv, env, workdir, in, out, out, nofile);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return c;
}

bool program_is_launched() {
    const char* launcher = std::getenv("LUMET_TEST_LAUNCHER");
    return launcher && *launcher;
}

std::string program_path() {
    const char* binary = std::getenv("LUMET_TEST_BINARY");
    return binary && *binary ? binary : LUMET_BINARY;
}

std::vector<std::string> program_command() { return launched(program_path()); }

std::vector<std::string> gateway_command() {
    const char* binary = std::getenv("LUMET_TEST_GATEWAY_BINARY");
    return launched(binary && *binary ? binary : LUMET_GATEWAY_BINARY);
}

child_process start_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& workdir, bool on_terminal) {
    std::vector<std::string> argv = program_command();
    argv.insert(argv.end(), args.begin(), args.end());
    return start_command_to(argv, env, workdir, on_terminal);
}

namespace {

// Reads both streams until done() holds; false on time-out, or once the child has exited
// without it.
template <typename Done>
bool pump_until(child_process& c, int timeout_ms, Done done) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (done()) return true;
        const long long left = end - now_ms();
        if (left <= 0) return false;
        if (!pump(c, int(left < 50 ? left : 50)) && !done()) return false;
    }
}

} // namespace

bool wait_for_output(child_process& c, const std::string& needle, int timeout_ms, size_t from) {
    return pump_until(c, timeout_ms, [&] { return c.out.find(needle, from) != std::string::npos; });
}

bool wait_for_output_count(child_process& c, const std::string& needle, size_t count, int timeout_ms, size_t from) {
    return pump_until(c, timeout_ms, [&] {
        return count_text(std::string_view(c.out).substr(std::min(from, c.out.size())), needle) >= count;
    });
}

bool child_running(child_process& c) {
    if (c.pid <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r == c.pid) note_reaped(c, status);
    c.pid = -1;
    return false;
}

int wait_for_exit(child_process& c, int timeout_ms) {
    if (c.pid < 0) return c.status;
    const long long end = now_ms() + timeout_ms;
    while (child_running(c)) {
        if (now_ms() > end) {
            end_child(c);
            return -1;
        }
        pump_or_pause(c, 20);
    }
    while (pump(c, 100)) {
    }
    close_stdin(c);
    return c.status;
}

void stop_program(child_process& c) {
    if (c.pid < 0) return;
    c.stopped = !has_exited(c);
    ::kill(-c.pid, SIGTERM);
    const long long end = now_ms() + 3000;
    while (!has_exited(c) && now_ms() < end) pump_or_pause(c, 20);
    end_child(c);
}

std::string child_report(const child_process& c) {
    std::string how;
    if (c.pid > 0) {
        how = "still running";
    } else if (c.stopped) {
        how = "stopped by the test (status " + std::to_string(c.status) + ")";
    } else if (c.status >= 0) {
        how = "ended by itself with status " + std::to_string(c.status) + " within " +
              std::to_string(c.reaped_ms - c.started_ms) + " ms of its start";
    } else {
        how = "never started";
    }
    return how + "\n--- its standard output:\n" + c.out + "\n--- its standard error:\n" + c.err + "\n---";
}

void close_stdin(child_process& c) {
    if (c.stdin_fd >= 0) ::close(c.stdin_fd);
    c.stdin_fd = -1;
}

std::vector<std::string> unshare_command(bool mounts) {
    std::string flags = geteuid() == 0 ? "-n" : "-rn";
    if (mounts) flags += "m";
    return {"unshare", flags};
}

std::string namespaces_missing(bool mounts) {
    std::vector<std::string> argv = unshare_command(mounts);
    const std::string words = argv[0] + " " + argv[1];
    argv.push_back("true");
    child_process c = start_command(argv);
    close_stdin(c);
    if (wait_for_exit(c, 10000) == 0) return "";
    std::string why = c.err.substr(0, c.err.find('\n'));
    return words + " fails here" + (why.empty() ? std::string() : ": " + why);
}
