// Threads, time, console and files on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <ctime>
#include <new>

#include "platform/system.h"

namespace {

struct thread_start {
    void (*fn)(void*);
    void* arg;
};

DWORD WINAPI thread_main(LPVOID raw) {
    thread_start start = *static_cast<thread_start*>(raw);
    delete static_cast<thread_start*>(raw);
    start.fn(start.arg);
    return 0;
}

} // namespace

bool system_start_thread(void (*fn)(void*), void* arg) {
    thread_start* start = new (std::nothrow) thread_start{fn, arg};
    if (!start) return false;
    // Default stack, no flags; the handle is not needed, the thread runs on detached.
    const HANDLE thread = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
    if (!thread) {
        delete start;
        return false;
    }
    CloseHandle(thread);
    return true;
}

void system_sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

void* system_map_pages(size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void system_unmap_pages(void* p, size_t) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

void system_release_pages(void*, size_t) {}

long long system_monotonic_ms() { return (long long)GetTickCount64(); }

void system_unbuffer_stdout() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Binary mode on both console streams: "\n" stays one byte, as on POSIX, and -o shows
    // the traffic's own line ends unchanged.
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
}

void system_read_console_char() { (void)std::getchar(); }

FILE* system_open_private_append(const char* path) { return std::fopen(path, "ab"); }

void system_local_time(std::time_t t, std::tm* out) { (void)localtime_s(out, &t); }
