#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace {

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads what is waiting on both streams, waiting at most wait_ms. False once both are closed.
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

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::string program_path() {
    const char* binary = std::getenv("LUMET_TEST_BINARY");
    return binary && *binary ? binary : LUMET_BINARY;
}

namespace {

std::vector<std::string> launched(const std::string& binary) {
    std::vector<std::string> argv;
    if (const char* launcher = std::getenv("LUMET_TEST_LAUNCHER"); launcher && *launcher) argv.push_back(launcher);
    argv.push_back(binary);
    return argv;
}

} // namespace

std::vector<std::string> program_command() { return launched(program_path()); }

std::vector<std::string> gateway_command() {
    const char* binary = std::getenv("LUMET_TEST_GATEWAY_BINARY");
    return launched(binary && *binary ? binary : LUMET_GATEWAY_BINARY);
}

child_process start_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& workdir) {
    std::vector<std::string> argv = program_command();
    argv.insert(argv.end(), args.begin(), args.end());
    return start_command(argv, env, workdir);
}

child_process start_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& workdir) {
    std::vector<std::string> argv_s = argv;

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
        bool replaced = false;
        for (const std::string& add : env) replaced |= add.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env_s.push_back(*e);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) std::abort();
    child_process c;
    c.pid = ::fork();
    if (c.pid == 0) {
        // A test that dies must not leave its program running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
        std::vector<char*> av, ev;
        for (std::string& a : argv_s) av.push_back(a.data());
        av.push_back(nullptr);
        for (std::string& e : env_s) ev.push_back(e.data());
        ev.push_back(nullptr);
        ::execvpe(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    c.stdin_fd = in_pipe[1];
    c.stdout_fd = out_pipe[0];
    c.stderr_fd = err_pipe[0];
    return c;
}

bool wait_for_output(child_process& c, const std::string& needle, int timeout_ms, size_t from) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (c.out.find(needle, from) != std::string::npos) return true;
        const long long left = end - now_ms();
        if (left <= 0) return false;
        if (!pump(c, int(left < 50 ? left : 50)) && c.out.find(needle, from) == std::string::npos) return false;
    }
}

int wait_for_exit(child_process& c, int timeout_ms) {
    if (c.pid < 0) return -1;
    const long long end = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pump(c, 20);
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) break;
        if (now_ms() > end) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            c.pid = -1;
            return -1;
        }
    }
    c.pid = -1;
    while (pump(c, 100)) {
    }
    if (c.stdin_fd >= 0) ::close(c.stdin_fd);
    c.stdin_fd = -1;
    return decode_status(status);
}

void stop_program(child_process& c) {
    if (c.pid < 0) return;
    ::kill(c.pid, SIGTERM);
    if (wait_for_exit(c, 3000) == -1 && c.pid > 0) ::kill(c.pid, SIGKILL);
}

void close_stdin(child_process& c) {
    if (c.stdin_fd >= 0) ::close(c.stdin_fd);
    c.stdin_fd = -1;
}

int count_open_fds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int count_threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}
