#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform/system.h"

namespace {

struct thread_start {
    void (*fn)(void*);
    void* arg;
};

void* thread_main(void* raw) {
    thread_start start = *static_cast<thread_start*>(raw);
    delete static_cast<thread_start*>(raw);
    start.fn(start.arg);
    return nullptr;
}

} // namespace

bool system_start_thread(void (*fn)(void*), void* arg) {
    thread_start* start = new (std::nothrow) thread_start{fn, arg};
    if (!start) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const int r = pthread_create(&id, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete start;
        return false;
    }
    return true;
}

void system_sleep_ms(unsigned milliseconds) {
    timespec t{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void system_ignore_broken_pipe() { (void)::signal(SIGPIPE, SIG_IGN); }

void system_ignore_file_size_limit() { (void)::signal(SIGXFSZ, SIG_IGN); }

namespace {

// Starts fn on a thread that takes no signal but through sigwait: it blocks them all from its
// start, so that none meant for another such thread's sigwait ends the process there.
bool start_signal_thread(void (*fn)(void*)) {
    sigset_t all, before;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool started = system_start_thread(fn, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void (*reopen_fn)() = nullptr;

void wait_for_reopen(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && sig == SIGUSR1) reopen_fn();
    }
}

} // namespace

void system_on_reopen_signal(void (*fn)()) {
    // Blocked here and so in every thread started later: only sigwait takes it, on a thread
    // that may write files and print, which a signal handler may not.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
    reopen_fn = fn;
    if (!start_signal_thread(wait_for_reopen)) (void)::signal(SIGUSR1, SIG_IGN);
}
namespace {

void (*stop_fn)() = nullptr;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void wait_for_stop(void*) {
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop_fn();
    // The signal again, now with its own action and not blocked here: the process ends with
    // the status it always had.
    (void)::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)::raise(sig);
    ::_exit(128 + sig);
}

} // namespace

void system_on_stop_signal(void (*fn)()) {
    const sigset_t set = stop_signals();
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
    stop_fn = fn;
    if (!start_signal_thread(wait_for_stop)) (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void* system_map_pages(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void system_unmap_pages(void* p, size_t size) {
    if (p) ::munmap(p, size);
}

void system_release_pages(void* p, size_t size) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(p) + size) & ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

size_t system_usable_pages(void*, size_t size) { return size; }

long long system_monotonic_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void system_unbuffer_stdout() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

bool system_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
void system_write_stdout(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t r = ::write(STDOUT_FILENO, p, size);
        if (r > 0) {
            p += r;
            size -= size_t(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output shared with a program that made it non-blocking.
            pollfd out = {STDOUT_FILENO, POLLOUT, 0};
            (void)::poll(&out, 1, -1);
        } else {
            return;
        }
    }
}

bool system_console_is_own() { return false; }

namespace {
// The stream of an open descriptor if it names a regular file (not a FIFO, a device or a
// socket: ENXIO), made blocking again when asked; otherwise the descriptor is closed and
// errno says why.
FILE* regular_file_stream(int fd, const char* mode, bool blocking) {
    struct stat opened;
    int err = 0;
    if (::fstat(fd, &opened) != 0) err = errno;
    else if (!S_ISREG(opened.st_mode)) err = ENXIO;
    else if (blocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    FILE* f = err ? nullptr : ::fdopen(fd, mode);
    if (!f) {
        if (!err) err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}
} // namespace

FILE* system_open_regular_read(const char* path) {
    // Not blocking while it opens: a FIFO without a writer would wait for one. On a regular
    // file the flag changes nothing.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return fd < 0 ? nullptr : regular_file_stream(fd, "rb", false);
}

FILE* system_open_private_append(const char* path, file_refusal* refusal) {
    *refusal = {};
    // Not blocking while it opens: a FIFO without a reader fails at once (ENXIO) instead of
    // waiting for one. A link is never followed (ELOOP).
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Only to say why: what the name is now decides nothing, the open has failed.
        const int err = errno;
        struct stat named;
        if (::lstat(path, &named) == 0) {
            if (S_ISLNK(named.st_mode)) {
                refusal->kind = file_refusal_kind::symbolic_link;
            } else if (err == EACCES && named.st_uid != ::geteuid()) {
                // A sticky folder's guard (protected_regular) refuses another user's file.
                refusal->kind = file_refusal_kind::other_owner;
                refusal->owner = named.st_uid;
            }
        }
        errno = err;
        return nullptr;
    }
    // The file that was opened is the one judged.
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (opened.st_uid != ::geteuid()) {
            refusal->kind = file_refusal_kind::other_owner;
            refusal->owner = opened.st_uid;
        } else if (opened.st_nlink != 1) {
            refusal->kind = file_refusal_kind::several_links;
            refusal->links = opened.st_nlink;
        }
        if (refusal->kind != file_refusal_kind::none) {
            ::close(fd);
            errno = EACCES;
            return nullptr;
        }
    }
    return regular_file_stream(fd, "ab", true);
}

bool system_user_name(unsigned long id, char* out, size_t size) {
    char room[4096];
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(uid_t(id), &entry, room, sizeof room, &found) != 0 || !found || !found->pw_name) return false;
    std::snprintf(out, size, "%s", found->pw_name);
    return size > 0;
}

write_outcome system_write_whole(FILE* stream, const void* head, size_t head_size, const void* body,
                                 size_t body_size) {
    const int saved_errno = errno;
    write_outcome outcome = {0, 0};
    ::flockfile(stream);
    std::fflush(stream);
    const int fd = ::fileno(stream);
    // Gathered, so the body is not copied to sit behind its head.
    iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    iovec* next = parts;
    int left = 2;
    for (;;) {
        while (left > 0 && next->iov_len == 0) ++next, --left;
        if (left == 0) break;
        const ssize_t r = ::writev(fd, next, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write that takes nothing and names no error is a device that takes no more.
            outcome.error = r < 0 ? errno : EIO;
            break;
        }
        outcome.written += size_t(r);
        // A short write: step over what went out, and write the rest.
        for (size_t done = size_t(r); done > 0;) {
            const size_t step = done < next->iov_len ? done : next->iov_len;
            next->iov_base = static_cast<char*>(next->iov_base) + step;
            next->iov_len -= step;
            done -= step;
            if (next->iov_len == 0) ++next, --left;
        }
    }
    ::funlockfile(stream);
    errno = saved_errno;
    return outcome;
}

void system_lock_stream(FILE* stream) { ::flockfile(stream); }

void system_unlock_stream(FILE* stream) { ::funlockfile(stream); }

void system_local_time(std::time_t t, std::tm* out) { localtime_r(&t, out); }

bool system_working_folder(char* out, size_t size) { return ::getcwd(out, size) != nullptr; }

bool system_working_folder_writable() { return ::access(".", W_OK) == 0; }
