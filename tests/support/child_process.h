#pragma once
// Programs the tests start: the built lumet and lumet-gateway as a user would start them, and
// the IRC server and clients of the end-to-end tests. Each child leads a process group of its
// own and dies with the test process, so a failing test leaves nothing running.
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
    int status = -1;  // once reaped: the exit code, or 128 + the signal
    bool stopped = false;  // it was still running when stop_program signalled it
    long long started_ms = 0;  // now_ms() at the start
    long long reaped_ms = 0;  // now_ms() once reaped
};

// What a test shows when a child did not do what it should: whether it runs on, was stopped by
// the test, or ended by itself (with its status, and when), then all it printed on each stream.
std::string child_report(const child_process& c);

// True for a variable of lumet's own (LUMET_HOST_TEMPLATE, LUMET_SUBKEYS, LUMET_ALLOW, the
// unit's LUMET_OPTIONS, and any added later): every LUMET_* but the harness's (LUMET_TEST_*,
// LUMET_DEMO_*, LUMET_SHIM_*, LUMET_JOBS, LUMET_SANITIZE, LUMET_WERROR, and the scripts'
// LUMET_TALLY and LUMET_WINE_NO_ASLR). A user's profile may export them; no child inherits
// them, so every test sees only the settings it gives. scripts/phases.sh and the install
// check keep the same rule.
bool is_lumet_setting(const std::string& name);

// Runs argv[0] (looked up in PATH if it has no slash) with argv, with pipes on its standard
// streams. env entries are NAME=VALUE, added to this process's environment (without lumet's
// own settings, see above) or replacing an entry there.
child_process start_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            const std::string& workdir = "");

// The same with standard input from /dev/null and both output streams appended to
// output_file, for programs that run beside a whole test and are read back from their file.
// out and err stay empty. pid is -1 if the file cannot be opened. nofile above 0 sets the
// child's soft descriptor limit.
child_process start_logged_command(const std::vector<std::string>& argv, const std::string& output_file,
                                   const std::vector<std::string>& env = {}, const std::string& workdir = "",
                                   long nofile = 0);

// The program under test: LUMET_TEST_BINARY, or the built lumet.
std::string program_path();

// The command that runs the program under test: LUMET_TEST_LAUNCHER (if set, for example
// wine), then program_path(). Arguments go after it.
std::vector<std::string> program_command();

// True when the program under test runs through LUMET_TEST_LAUNCHER (the Windows build under
// wine), where what is particular to the POSIX platform layer does not apply.
bool program_is_launched();

// The same for lumet-gateway: LUMET_TEST_LAUNCHER, then LUMET_TEST_GATEWAY_BINARY or the built
// gateway.
std::vector<std::string> gateway_command();

// The program under test: build/lumet, or LUMET_TEST_BINARY run through LUMET_TEST_LAUNCHER.
// on_terminal: its standard output is a pseudo-terminal (raw, so its bytes arrive as written)
// instead of a pipe.
child_process start_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const std::string& workdir = "", bool on_terminal = false);

// Reads both streams until stdout holds needle after offset from; false on time-out or exit.
bool wait_for_output(child_process& c, const std::string& needle, int timeout_ms = 5000, size_t from = 0);

// The same until needle stands count times after from.
bool wait_for_output_count(child_process& c, const std::string& needle, size_t count, int timeout_ms = 5000,
                           size_t from = 0);

// True while the child has not exited; reaps it (status set) once it has.
bool child_running(child_process& c);

// Reads both streams until the child exits; returns its exit status, or -1 after timeout_ms
// (it is then killed with its group). A death by signal returns 128 + the signal.
int wait_for_exit(child_process& c, int timeout_ms = 5000);

// SIGTERM to the child's group (then SIGKILL if it lingers), reads what is left, and reaps the
// child; anything it left in its group goes too.
void stop_program(child_process& c);

// Closes the program's standard input.
void close_stdin(child_process& c);


// The words that start a command in network namespaces of its own (with mounts, a mount
// namespace too). A normal user gets a user namespace as well (unshare -r), so such tests
// run wherever user namespaces are allowed, not only as root.
std::vector<std::string> unshare_command(bool mounts);

// Empty when unshare_command(mounts) works here; otherwise why not, for the test's skip.
std::string namespaces_missing(bool mounts);
