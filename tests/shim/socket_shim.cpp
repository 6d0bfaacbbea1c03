// Preloaded into lumet or lumet-gateway by a process test to make a socket call fail, with
// no race to win:
// - LUMET_SHIM_SOCKET_ERRNO: the first socket() fails with that errno, as on a system that
//   lacks the call;
// - LUMET_SHIM_SEND_ERRNO: the first send() fails with that errno;
// - LUMET_SHIM_LISTEN_TAKEN: right before the program's listen(), another socket that reuses
//   addresses too binds the same address and port and listens there first, as a second
//   program started at the same moment may; the program's listen then fails as it would;
// - LUMET_SHIM_LISTEN_ERRNO: listen() fails with that errno;
// - LUMET_SHIM_HOLD_FILE_WRITES: while a file of that path exists, each writev() to a
//   regular file waits for it to go, as on a disk that hangs.
// Every other call is the system's own.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

template <typename Call>
Call next_call(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

using socket_call = int (*)(int, int, int);
using listen_call = int (*)(int, int);

// The other program's listener, on the address and port s is bound to.
void listen_first_on_address_of(int s) {
    static const socket_call open_socket = next_call<socket_call>("socket");
    static const listen_call listen_on = next_call<listen_call>("listen");
    sockaddr_in at = {};
    socklen_t size = sizeof at;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) != 0) return;
    const int other = open_socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (other < 0 || setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen_on(other, 16) != 0)
        std::abort();  // the test would find no failure to check
}

} // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static std::atomic<bool> failed{false};
    const char* value = std::getenv("LUMET_SHIM_SOCKET_ERRNO");
    if (value && !failed.exchange(true)) {
        errno = std::atoi(value);
        return -1;
    }
    static const socket_call next = next_call<socket_call>("socket");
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
    static const send_call next = next_call<send_call>("send");
    return next(fd, data, size, flags);
}

extern "C" int listen(int s, int backlog) {
    if (const char* value = std::getenv("LUMET_SHIM_LISTEN_ERRNO")) {
        errno = std::atoi(value);
        return -1;
    }
    if (std::getenv("LUMET_SHIM_LISTEN_TAKEN")) listen_first_on_address_of(s);
    static const listen_call next = next_call<listen_call>("listen");
    return next(s, backlog);
}

extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
    if (const char* hold = std::getenv("LUMET_SHIM_HOLD_FILE_WRITES")) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            while (access(hold, F_OK) == 0) usleep(5000);
    }
    using writev_call = ssize_t (*)(int, const iovec*, int);
    static const writev_call next = next_call<writev_call>("writev");
    return next(fd, parts, count);
}
