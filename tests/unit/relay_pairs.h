#pragma once
// A relay's steps over two socket pairs: this process holds the IRC client's end and the chat
// server's end, the relay state the other two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "frame/subkey_tables.h"
#include "relay/relay_traffic.h"
#include "support/clock.h"
#include "support/sockets.h"

struct relay_pairs {
    int client = -1;  // the IRC client's end
    int server = -1;  // the chat server's end
    relay_state state;
};

// Makes both pairs and the relay's buffers, with the built-in tables and no log.
inline bool open_relay_pairs(relay_pairs* p, const relay_options& options = relay_default_options) {
    int c[2], s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, c) != 0) return false;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return false;
    p->client = c[1];
    p->server = s[1];
    return open_relay_state(&p->state, c[0], s[0], &default_subkey_tables(), log_target::none, options);
}

// Limits of a test: a quiet limit of quiet_ms, the others as long unless given.
inline relay_options test_options(long long quiet_ms, long long answer_ms = 0, long long stall_ms = 0) {
    relay_options o = relay_default_options;
    o.limits = {quiet_ms, answer_ms ? answer_ms : quiet_ms, stall_ms ? stall_ms : relay_default_limits.stall_ms};
    return o;
}

// Closes the ends this process holds, and the relay's own unless it closed them itself.
inline void close_relay_pairs(relay_pairs* p, bool relay_sockets_too = true) {
    close_fd(p->client);
    close_fd(p->server);
    free_relay_state(&p->state);
    if (relay_sockets_too) {
        close_fd(p->state.to_frames.source);
        close_fd(p->state.to_frames.sink);
    }
}

// A relay between two socket pairs, its loop on a thread of its own, which closes the relay's
// sockets when the loop ends, as the relay does.
struct relay_rig : relay_pairs {
    std::thread loop;
    relay_end end = relay_end::wait_failed;
    std::atomic<bool> over{false};  // the loop has ended and closed the relay's sockets

    explicit relay_rig(long long quiet_limit_ms = relay_default_limits.quiet_ms) : relay_rig(test_options(quiet_limit_ms)) {}
    explicit relay_rig(const relay_options& options) {
        EXPECT_TRUE(open_relay_pairs(this, options));
        EXPECT_TRUE(net_set_nonblocking(state.to_frames.source, nullptr) && net_set_nonblocking(state.to_frames.sink, nullptr));
        loop = std::thread([this] {
            end = relay_traffic(&state);
            close_relay_sockets(&state);
            over = true;
        });
    }
    // Waits for the loop to end; false if it has not within timeout_ms.
    bool wait_over(int timeout_ms) {
        const long long until = now_ms() + timeout_ms;
        while (!over) {
            if (now_ms() > until) return false;
            pause_ms(5);
        }
        loop.join();
        return true;
    }
    ~relay_rig() {
        close_fd(client);
        close_fd(server);
        client = server = -1;
        if (loop.joinable()) loop.join();
        close_relay_pairs(this, false);
    }
};

// Sends unit after unit until the peer has taken nothing for 200 ms: every buffer on the way
// is full. Returns the bytes sent; the last unit may be cut short, and waits for its end.
inline size_t fill_until_full(int fd, const std::string& unit) {
    EXPECT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    size_t sent = 0;
    for (int idle = 0; idle < 20;) {
        const size_t at = sent % unit.size();
        const ssize_t n = ::send(fd, unit.data() + at, unit.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            idle = 0;
        } else {
            ++idle;
            pause_ms(10);
        }
    }
    EXPECT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    return sent;
}
