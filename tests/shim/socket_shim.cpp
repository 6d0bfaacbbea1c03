// Preloaded into lumet by a process test to make a system call fail, as on a system where it
// does: with LUMET_SHIM_SOCKET_ERRNO the first socket() fails with that errno, with
// LUMET_SHIM_SEND_ERRNO the first send(). Every other call is the system's own.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int socket(int domain, int type, int protocol) {
    static std::atomic<bool> failed{false};
    const char* value = std::getenv("LUMET_SHIM_SOCKET_ERRNO");
    if (value && !failed.exchange(true)) {
        errno = std::atoi(value);
        return -1;
    }
    using socket_call = int (*)(int, int, int);
    static const socket_call next = reinterpret_cast<socket_call>(dlsym(RTLD_NEXT, "socket"));
    return next(domain, type, protocol);
}

extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
    static std::atomic<bool> failed{false};
    const char* value = std::getenv("LUMET_SHIM_SEND_ERRNO");
    if (value && !failed.exchange(true)) {
        errno = std::atoi(value);
        return -1;
    }
    using send_call = ssize_t (*)(int, const void*, size_t, int);
    static const send_call next = reinterpret_cast<send_call>(dlsym(RTLD_NEXT, "send"));
    return next(fd, data, size, flags);
}
