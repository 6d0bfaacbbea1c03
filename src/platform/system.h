#pragma once
// Threads, time, console and files: the few system services outside the socket layer.
#include <cstddef>
#include <cstdio>
#include <ctime>

// Starts fn(arg) on a new detached thread with the default stack; false if it could not.
bool system_start_thread(void (*fn)(void*), void* arg);

void system_sleep_ms(unsigned milliseconds);

// Memory straight from the system, in whole pages, zero-filled; null on failure.
void* system_map_pages(size_t size);
void system_unmap_pages(void* p, size_t size);
// Hands the whole pages within [p, p + size) back to the system; they read as zeros when
// touched again. Nothing where the platform cannot.
void system_release_pages(void* p, size_t size);

// Milliseconds on a clock that only moves forward, for time limits.
long long system_monotonic_ms();

// Makes standard output unbuffered. Where the run-time library translates newlines on the
// console streams (Windows), it turns that off, so "\n" stays one byte as on POSIX.
void system_unbuffer_stdout();

// Reads one character from standard input; a closed input counts as one.
void system_read_console_char();

// Opens a file for appending in binary mode. On POSIX a new file is readable by its owner
// only; elsewhere it gets the platform's default. An existing one keeps its mode. Null on
// failure, with errno set.
FILE* system_open_private_append(const char* path);

// The local time of t, in a record of the caller's (safe to call from any thread).
void system_local_time(std::time_t t, std::tm* out);
