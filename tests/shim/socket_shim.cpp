// Preloaded into lumet by a process test: the first socket() fails with the errno given in
// LUMET_SHIM_SOCKET_ERRNO, as on a system that lacks the call, and every later one is the
// system's own.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int socket(int domain, int type, int protocol) {
    static std::atomic<bool> failed{false};
    if (!failed.exchange(true)) {
        const char* value = std::getenv("LUMET_SHIM_SOCKET_ERRNO");
        errno = value ? std::atoi(value) : ENOSYS;
        return -1;
    }
    using socket_call = int (*)(int, int, int);
    static const socket_call next = reinterpret_cast<socket_call>(dlsym(RTLD_NEXT, "socket"));
    return next(domain, type, protocol);
}
