/*
 * Drives a whole crowd of clients from one thread and stamps when each one started, connected and
 * got its line back. make_arrivals builds the clients, arrive connects them and moves them on from
 * a single wait, and close_arrivals releases their sockets afterwards. The address of each arrival
 * is the key its events carry, so the vector must not grow or move while arrive runs. watch and
 * step_arrival turn a client from waiting to write into waiting to read.
 */
#include "load_arrivals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "load_rig.h"
#include "platform/net.h"
#include "support/clock.h"
#include "support/sockets.h"

namespace {

void watch(net_loop* loop, arrival* a, unsigned want) {
    if (want == a->watching) return;
    if (!net_loop_watch(loop, a->fd, want, a, nullptr)) fail("arrivals: cannot watch a client");
    a->watching = want;
}

// One step of a client on its way: the line goes out once the connection stands (the
// socket is writable), then its echo is taken. True while it is still on its way.
bool step_arrival(arrival* a, unsigned got, double now) {
    char buf[256];
    if (a->sent < a->line.size()) {
        const ssize_t n = ::send(a->fd, a->line.data() + a->sent, a->line.size() - a->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The stamp is taken when the wait returned, just before this send, and a line that goes
        // out in pieces keeps its first stamp.
        if (n > 0 && a->sent == 0) a->connected = now;
        if (n > 0) a->sent += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) a->failed = true;
        return !a->failed;
    }
    if (!(got & (net_readable | net_hung_up))) return true;
    const ssize_t n = ::recv(a->fd, buf, sizeof buf, MSG_DONTWAIT);
    // The length test comes first, so the compare stays inside the line. A 24-byte line may come
    // back as 10 bytes and then 14, but a 25th byte in the same read, a differing byte or an end
    // of stream fails the client.
    if (n > 0 && a->back + size_t(n) <= a->line.size() && std::memcmp(buf, a->line.data() + a->back, size_t(n)) == 0)
        a->back += size_t(n);
    else if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) a->failed = true;
    if (a->back == a->line.size()) a->through = now;
    return !a->failed && a->through < 0;
}

} // namespace

std::vector<arrival> make_arrivals(int count) {
    std::vector<arrival> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "PRIVMSG #crowd :%06d\r\n", i);
        all[size_t(i)].line = line;
    }
    return all;
}

void arrive(std::vector<arrival>* all, int batch, double gap_s, uint16_t port, double wait_s) {
    net_loop* loop = net_loop_open(nullptr);
    if (!loop) fail("arrivals: cannot open a readiness wait");
    size_t issued = 0;
    int on_way = 0;
    double next_batch = now_seconds();
    double last_issued = next_batch;
    net_loop_event events[256];
    for (;;) {
        if (issued < all->size() && now_seconds() >= next_batch) {
            for (int k = 0; k < batch && issued < all->size(); ++k, ++issued) {
                arrival& a = (*all)[issued];
                a.started = now_seconds();
                a.fd = connect_start("127.0.0.1", port);
                a.failed = a.fd < 0;
                if (a.failed) continue;
                watch(loop, &a, net_writable);
                ++on_way;
            }
            // Counted from the planned time, not from now, so a late turn is made up by batches on
            // the turns that follow, one batch a turn.
            next_batch += gap_s;
            last_issued = now_seconds();
        }
        // A client cut off by the time limit keeps through at -1 with failed still false, which
        // tells it from one that broke.
        if (issued == all->size() && (on_way == 0 || now_seconds() > last_issued + wait_s)) break;
        const int n = net_loop_wait(loop, issued < all->size() ? 1 : 10, events, 256, nullptr);
        const double now = now_seconds();
        for (int i = 0; i < n; ++i) {
            auto* a = static_cast<arrival*>(events[i].key);
            // A client that is finished must not be stepped again, or on_way would be taken down
            // twice for it.
            if (a->fd < 0 || a->failed || a->through >= 0) continue;
            if (!step_arrival(a, events[i].got, now)) {
                net_loop_forget(loop, a->fd);
                --on_way;
            } else {
                watch(loop, a, a->sent < a->line.size() ? net_writable : net_readable);
            }
        }
    }
    for (arrival& a : *all)
        if (a.fd >= 0 && a.watching) net_loop_forget(loop, a.fd);
    net_loop_close(loop);
}

void close_arrivals(std::vector<arrival>* all) {
    for (arrival& a : *all) {
        if (a.fd >= 0) ::close(a.fd);
        a.fd = -1;
    }
}
