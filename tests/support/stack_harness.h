#pragma once
// Helpers for tests that run real programs side by side: lumet, lumet-gateway, an IRC
// server and IRC clients. Every child gets its own process group and dies with the test
// process, so a failing or crashing test leaves nothing behind.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stack_harness {

struct child {
    pid_t pid = -1;
    std::string name;
    std::string output_path;  // standard output and standard error
    int exit_status = -1;     // once reaped: the exit code, or 128 + signal
};

struct child_options {
    std::vector<std::string> env;  // extra NAME=VALUE entries
    bool as_nobody = false;        // drop to the nobody user first (only when root)
    std::string directory;         // working directory, if not empty
};

// Starts argv[0] (a path) with standard input from /dev/null. False if fork failed.
bool start_child(child* c, const std::vector<std::string>& argv, const std::string& output_path,
                 const child_options& options = {});

// True while the child has not exited; reaps it when it has.
bool child_running(child* c);

// Waits up to timeout_ms for the child to exit by itself; true if it did.
bool wait_child_exit(child* c, int timeout_ms);

// SIGTERM to the child's group, SIGKILL after a grace period; always reaps.
void stop_child(child* c);

std::string read_file(const std::string& path);
size_t count_text(std::string_view haystack, std::string_view needle);

// Polls the file until it holds text at least count times.
bool wait_for_file_text(const std::string& path, std::string_view text, int timeout_ms, size_t count = 1);

// A port that was free on address a moment ago (the kernel's pick for port 0).
uint16_t free_port(const char* address);

// True once something accepts TCP connections at address:port (polled).
bool wait_for_listener(const char* address, uint16_t port, int timeout_ms);

// A listening TCP socket on address and a port the kernel picks (in *port), or -1.
int listen_tcp(const char* address, uint16_t* port);

// Accepts one connection within the time limit, or -1.
int accept_within(int listener, int timeout_ms);

// A connected TCP socket, or -1.
int connect_tcp(const char* address, uint16_t port);

bool send_text(int fd, std::string_view text);

// Reads into *seen until it contains text; false at the time limit or the end of the stream.
bool read_until(int fd, std::string* seen, std::string_view text, int timeout_ms);

// Reads and drops data until the peer closes; true if it did within the time limit.
bool wait_for_close(int fd, int timeout_ms);

// Writes text to a fifo that a program reads, waiting for the reader to open it.
bool write_fifo(const std::string& path, std::string_view text, int timeout_ms);

std::string make_temp_dir(const char* prefix);
void remove_tree(const std::string& path);

// The program's path on PATH or in the system directories, or "" when not installed.
std::string find_program(const char* name);

} // namespace stack_harness
