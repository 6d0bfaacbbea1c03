#pragma once
// Starts the built program as a user would, with pipes on its standard streams.
#include <sys/types.h>

#include <string>
#include <vector>

struct child_process {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string out;  // standard output read so far
    std::string err;  // standard error read so far
};

// Runs argv[0] (looked up in PATH if it has no slash) with argv.
child_process start_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            const std::string& workdir = "");

// The program under test: LUMET_TEST_BINARY, or the built lumet.
std::string program_path();

// The command that runs the program under test: LUMET_TEST_LAUNCHER (if set, for example
// wine), then program_path(). Arguments go after it.
std::vector<std::string> program_command();

// The same for lumet-gateway: LUMET_TEST_LAUNCHER, then LUMET_TEST_GATEWAY_BINARY or the built
// gateway. A launcher given by path also works where the command is started with execve.
std::vector<std::string> gateway_command();

// The program under test: build/lumet, or LUMET_TEST_BINARY run through LUMET_TEST_LAUNCHER.
// env entries are NAME=VALUE, added to (or replacing in) this process's environment.
child_process start_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const std::string& workdir = "");

// Reads both streams until stdout holds needle after offset from; false on time-out or exit.
bool wait_for_output(child_process& c, const std::string& needle, int timeout_ms = 5000, size_t from = 0);

// Reads both streams until the program exits; returns its exit status, or -1 after timeout_ms
// (the program is then killed). A death by signal returns 128 + the signal.
int wait_for_exit(child_process& c, int timeout_ms = 5000);

// Sends SIGTERM (then SIGKILL if it lingers), reads what is left, and reaps the program.
void stop_program(child_process& c);

// Closes the program's standard input.
void close_stdin(child_process& c);

// The number of open descriptors and threads of a running program.
int count_open_fds(pid_t pid);
int count_threads(pid_t pid);
