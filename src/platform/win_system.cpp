// Threads, time, console and files on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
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

void system_ignore_broken_pipe() {
    // Nothing to do: a write to a closed pipe just fails here.
}

void system_ignore_file_size_limit() {
    // Nothing to do: there is no such signal here.
}

void system_on_reopen_signal(void (*)()) {
    // No such signal here: a log is rotated by stopping lumet.
}

namespace {

void (*stop_fn)() = nullptr;

// Runs on a thread of the system's own; FALSE hands the event on to the default handler,
// which ends the process.
BOOL WINAPI on_console_stop(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) stop_fn();
    return FALSE;
}

} // namespace

void system_on_stop_signal(void (*fn)()) {
    stop_fn = fn;
    (void)SetConsoleCtrlHandler(on_console_stop, TRUE);
}

// Reserved only: a relay's pages are committed as its traffic reaches them, and decommitted
// when it goes idle, so an idle relay holds no memory.
void* system_map_pages(size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE); }

void system_unmap_pages(void* p, size_t) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

void system_release_pages(void* p, size_t size) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uintptr_t page = info.dwPageSize;
    const uintptr_t from = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(p) + size) & ~(page - 1);
    if (to > from) (void)VirtualFree(reinterpret_cast<void*>(from), to - from, MEM_DECOMMIT);
}

size_t system_usable_pages(void* p, size_t size) {
    if (size == 0) return 0;
    MEMORY_BASIC_INFORMATION m;
    if (VirtualQuery(p, &m, sizeof m) == 0) return 0;
    const size_t in_region = size_t(static_cast<char*>(m.BaseAddress) + m.RegionSize - static_cast<char*>(p));
    const size_t have = m.State == MEM_COMMIT ? (in_region < size ? in_region : size) : 0;
    const size_t want = size < system_page_step ? size : system_page_step;
    if (have >= want) return have;
    // Committing pages that already are is allowed: the range may hold both kinds.
    return VirtualAlloc(p, want, MEM_COMMIT, PAGE_READWRITE) ? want : have;
}

long long system_monotonic_ms() { return (long long)GetTickCount64(); }

void system_unbuffer_stdout() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Binary mode on both console streams: "\n" stays one byte, as on POSIX, and -o shows
    // the traffic's own line ends unchanged.
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
}

bool system_stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
void system_write_stdout(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const unsigned chunk = size > 0x7fffffffu ? 0x7fffffffu : unsigned(size);
        const int r = _write(1, p, chunk);
        if (r <= 0) return;
        p += r;
        size -= size_t(r);
    }
}

bool system_console_is_own() {
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

namespace {

// Opens path with mode, but only a regular file: not a device such as NUL or CON.
FILE* open_regular(const char* path, const char* mode) {
    FILE* f = std::fopen(path, mode);
    if (!f) return nullptr;
    struct _stat64 st;
    if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(f);
        errno = ENXIO;
        return nullptr;
    }
    return f;
}

} // namespace

FILE* system_open_regular_read(const char* path) { return open_regular(path, "rb"); }

FILE* system_open_private_append(const char* path, file_refusal* refusal) {
    *refusal = {};
    // Append-only access, and a link to elsewhere (a reparse point) opened as itself, not
    // followed; the share modes are fopen's.
    const HANDLE h = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EACCES
                : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION                  ? EACCES
                : code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND                    ? ENOENT
                                                                                                  : EINVAL;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    int err = 0;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        err = ENXIO;
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        refusal->kind = file_refusal_kind::symbolic_link;
        err = EACCES;
    } else if (info.nNumberOfLinks != 1) {
        refusal->kind = file_refusal_kind::several_links;
        refusal->links = info.nNumberOfLinks;
        err = EACCES;
    }
    const int fd = err ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY | _O_WRONLY);
    FILE* f = fd < 0 ? nullptr : _fdopen(fd, "ab");
    if (!f) {
        if (fd >= 0) _close(fd);
        else CloseHandle(h);
        errno = err ? err : EMFILE;
    }
    return f;
}

bool system_user_name(unsigned long, char*, size_t) { return false; }

write_outcome system_write_whole(FILE* stream, const void* head, size_t head_size, const void* body,
                                 size_t body_size) {
    const int saved_errno = errno;
    write_outcome outcome = {0, 0};
    _lock_file(stream);
    std::fflush(stream);
    const int fd = _fileno(stream);
    // No gathered write here; under the lock, and with no signal to cut in, two writes keep
    // the record whole all the same.
    const void* parts[2] = {head, body};
    size_t sizes[2] = {head_size, body_size};
    for (int i = 0; i < 2 && outcome.error == 0; ++i) {
        const char* p = static_cast<const char*>(parts[i]);
        while (sizes[i] > 0) {
            const unsigned chunk = sizes[i] > 0x7fffffffu ? 0x7fffffffu : unsigned(sizes[i]);
            const int r = _write(fd, p, chunk);
            if (r <= 0) {
                outcome.error = r < 0 ? errno : EIO;
                break;
            }
            p += r;
            sizes[i] -= size_t(r);
            outcome.written += size_t(r);
        }
    }
    _unlock_file(stream);
    errno = saved_errno;
    return outcome;
}

void system_lock_stream(FILE* stream) { _lock_file(stream); }

void system_unlock_stream(FILE* stream) { _unlock_file(stream); }

void system_local_time(std::time_t t, std::tm* out) { (void)localtime_s(out, &t); }

bool system_working_folder_writable() { return ::_access(".", 2) == 0; }

bool system_working_folder(char* out, size_t size) {
    const DWORD n = ::GetCurrentDirectoryA(DWORD(size), out);
    return n > 0 && n < size;
}
