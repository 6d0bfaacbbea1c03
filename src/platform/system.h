#pragma once
// Threads, time, console and files: the few system services outside the socket layer.
#include <cstddef>
#include <cstdio>
#include <ctime>

// Starts fn(arg) on a new detached thread with the default stack; false if it could not.
bool system_start_thread(void (*fn)(void*), void* arg);

void system_sleep_ms(unsigned milliseconds);

// Output to a pipe or socket whose reader has gone fails instead of ending the process
// (SIGPIPE is ignored); there is no such signal on Windows.
void system_ignore_broken_pipe();

// A write to a file beyond the process's file size limit fails (EFBIG) instead of ending the
// process (SIGXFSZ is ignored); there is no such signal on Windows.
void system_ignore_file_size_limit();

// From now on the request to reopen files (SIGUSR1) never ends the process: each one runs
// fn on a thread of its own. Called before any other thread starts, which all keep the signal
// blocked. Nothing on Windows, which has no such signal.
void system_on_reopen_signal(void (*fn)());

// From now on a request to stop (SIGINT, SIGTERM, SIGHUP) first runs fn on a thread of its
// own, then ends the process as the signal would have. Called before any other thread starts,
// which all keep these signals blocked. On Windows, Ctrl+C, Ctrl+Break and the closing of the
// console window run fn before the process ends as it would.
void system_on_stop_signal(void (*fn)());

// Memory straight from the system, in whole pages, zero-filled; null on failure.
void* system_map_pages(size_t size);
void system_unmap_pages(void* p, size_t size);
// Hands the whole pages within [p, p + size) back to the system; they read as zeros when
// touched again. Nothing where the platform cannot.
void system_release_pages(void* p, size_t size);
// Where mapped pages are only reserved until used (Windows), makes pages from p on usable: at
// least min(size, system_page_step) bytes, more if they are already. Returns how many bytes
// from p are usable now (0 if none can be had); elsewhere simply size.
constexpr size_t system_page_step = 64 * 1024;
size_t system_usable_pages(void* p, size_t size);

// Milliseconds on a clock that only moves forward, for time limits.
long long system_monotonic_ms();

// Makes standard output unbuffered. Where the run-time library translates newlines on the
// console streams (Windows), it turns that off, so "\n" stays one byte as on POSIX.
void system_unbuffer_stdout();

// Whether standard output is a terminal (isatty; _isatty on Windows).
bool system_stdout_is_terminal();
// Writes all of data to standard output, waiting as long as it takes; gives up on an error
// (a reader gone). For the console's writer thread, which alone may wait on it.
void system_write_stdout(const void* data, size_t size);

// Reads one character from standard input; a closed input counts as one.
void system_read_console_char();
// True once system_read_console_char has been called.
bool system_console_char_read();

// True when this process is the only one on its console: on Windows, a program started by
// a double-click, whose window closes the moment it ends. Never on POSIX, where the
// terminal outlives what runs in it.
bool system_console_is_own();

// Why a file for appending was refused, beyond errno's text.
enum class file_refusal_kind { none, symbolic_link, other_owner, several_links };
struct file_refusal {
    file_refusal_kind kind = file_refusal_kind::none;
    unsigned long owner = 0;  // other_owner: the file's owner (a uid)
    unsigned long links = 0;  // several_links: how many names the file has
};

// Opens a file for appending in binary mode, only if it is the running user's own: a regular
// file of this user with no other name (one link), the name itself no symbolic link (never
// followed). The checks are made on the file opened, so nothing can be swapped in between. A
// new file is readable by its owner only. A FIFO, a device or a directory is refused without
// waiting on it. Null on failure or refusal, with errno set (ENXIO for what is not a regular
// file) and *refusal saying which of the checks refused it. On Windows the owner is not
// checked (the file gets the folder's permissions); a link to elsewhere (a reparse point)
// and a file with several names are refused as on POSIX.
FILE* system_open_private_append(const char* path, file_refusal* refusal);

// The name of the user with this id, into out; false when there is none.
bool system_user_name(unsigned long id, char* out, size_t size);

// Opens a regular file for reading in binary mode, without waiting on what is not one: a
// FIFO, a device or a directory is refused with errno ENXIO. Null on failure or refusal.
FILE* system_open_regular_read(const char* path);

// What system_write_whole got out: all of head and body, or `written` bytes of them before
// a write failed with the errno in `error` (0 when all went out).
struct write_outcome {
    size_t written;
    int error;
};

// Writes the bytes of a record, its head and then its body, to stream's file with one write
// call (more only if the system writes short), holding the stream's lock meanwhile, so that
// other output on the stream goes before or after them, never between. Bytes the stream still
// buffers go first. A write that fails ends it: nothing after the failure is tried, so what
// went out is the record's start.
write_outcome system_write_whole(FILE* stream, const void* head, size_t head_size, const void* body = nullptr,
                                 size_t body_size = 0);

// Holds stream's lock (which a thread may take again: system_write_whole does) so that
// several writes reach it with nothing of other threads between them.
void system_lock_stream(FILE* stream);
void system_unlock_stream(FILE* stream);

// The local time of t, in a record of the caller's (safe to call from any thread).
void system_local_time(std::time_t t, std::tm* out);

// The process's working folder, written into out (size bytes with its terminating zero);
// false when it cannot be had or does not fit.
bool system_working_folder(char* out, size_t size);
// Whether the process may make files in its working folder.
bool system_working_folder_writable();
