// The platform's bounded waits: a connect with a time limit that watches the client, and a
// wait that notices a client that has gone without taking the lines it sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/clock.h"
#include "support/sockets.h"

namespace {

uint32_t address_of(const char* dotted) {
    uint32_t a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// Both ends of a connection over loopback.
struct connection {
    int near = -1;  // the end the code under test watches
    int far = -1;   // its peer

    connection() {
        uint16_t port = 0;
        const int l = listen_on("127.0.0.2", &port);
        far = connect_to("127.0.0.2", port);
        near = accept_within(l);
        close_fd(l);
    }
    ~connection() {
        close_fd(near);
        close_fd(far);
    }
};

} // namespace

TEST(ClientGone, LinesWaitingAreLeftAndOnlyACloseOrResetEndsTheWait) {
    enum class peer { stays, closes, resets, closes_later };
    struct gone_case {
        peer what;
        bool ended;  // the end has been seen before: only a reset counts
        net_wait_result expected;
        long long min_ms, max_ms;  // how long the wait takes
    };
    // The wait is long enough that "at once" and "only at the limit" stay apart on a loaded
    // machine, where a thread may wait a few hundred milliseconds for a processor.
    constexpr int wait_ms = 1500;
    const gone_case cases[] = {
        {peer::stays, false, net_wait_result::elapsed, wait_ms - 50, 2 * wait_ms},
        {peer::closes, false, net_wait_result::peer_ended, 0, wait_ms - 500},
        {peer::resets, false, net_wait_result::peer_gone, 0, wait_ms - 500},
        {peer::closes_later, false, net_wait_result::peer_ended, 100, wait_ms - 500},
        {peer::closes, true, net_wait_result::elapsed, wait_ms - 50, 2 * wait_ms},
        {peer::resets, true, net_wait_result::peer_gone, 0, wait_ms - 500},
    };
    for (const gone_case& c : cases) {
        connection link;
        ASSERT_GE(link.near, 0);
        const std::string lines = "NICK a\r\nUSER a 0 * :A\r\n";
        ASSERT_TRUE(send_text(link.far, lines));
        pause_ms(20);
        if (c.what == peer::closes) ::shutdown(link.far, SHUT_WR);
        if (c.what == peer::resets) {
            reset_connection(link.far);
            link.far = -1;
        }
        std::thread later;
        if (c.what == peer::closes_later) later = std::thread([&] {
            pause_ms(150);
            ::shutdown(link.far, SHUT_WR);
        });
        const long long start = now_ms();
        const net_wait_result got = net_wait_client_gone(net_socket(link.near), wait_ms, c.ended, nullptr);
        const long long took = now_ms() - start;
        if (later.joinable()) later.join();
        EXPECT_EQ(got, c.expected) << int(c.what);
        EXPECT_GE(took, c.min_ms) << int(c.what);
        EXPECT_LT(took, c.max_ms) << int(c.what);
        // The lines are all still there for the relay to read.
        if (c.what != peer::resets) {
            EXPECT_EQ(recv_up_to(link.near, lines.size(), 200), lines) << int(c.what);
        }
    }
}

TEST(BoundedConnect, EachOutcome) {
    std::vector<int> fillers;
    uint16_t silent_port = 0;
    const int silent = listen_unanswering("127.0.0.6", &silent_port, &fillers);
    ASSERT_GE(silent, 0);
    uint16_t open_port = 0;
    const int open = listen_on("127.0.0.2", &open_port);
    ASSERT_GE(open, 0);
    uint16_t closed_port = 0;
    close_fd(listen_on("127.0.0.2", &closed_port));

    struct connect_case {
        const char* what;
        net_endpoint to;
        enum { stays, ends, resets } client;
        net_wait_result expected;
        int error;          // the thread's socket error after a failure
        long long min_ms;   // how long the call must at least take
    };
    const connect_case cases[] = {
        {"listening", {address_of("127.0.0.2"), open_port}, connect_case::stays, net_wait_result::connected, 0, 0},
        {"refused", {address_of("127.0.0.2"), closed_port}, connect_case::stays, net_wait_result::connect_failed, 10061, 0},
        {"no answer", {address_of("127.0.0.6"), silent_port}, connect_case::stays, net_wait_result::connect_failed, 10060,
         280},
        // A client's end is kept and the attempt goes on to its outcome; a reset ends it.
        {"no answer, client ends", {address_of("127.0.0.6"), silent_port}, connect_case::ends,
         net_wait_result::connect_failed, 10060, 280},
        {"client resets", {address_of("127.0.0.6"), silent_port}, connect_case::resets, net_wait_result::peer_gone, 0, 0},
        // A connection that stands wins: the lines of a client that has just gone still count.
        {"listening, client ends", {address_of("127.0.0.2"), open_port}, connect_case::ends, net_wait_result::connected, 0,
         0},
    };
    for (const connect_case& c : cases) {
        connection client;
        ASSERT_GE(client.near, 0);
        if (c.client == connect_case::ends) ::shutdown(client.far, SHUT_WR);
        if (c.client == connect_case::resets) {
            reset_connection(client.far);
            client.far = -1;
        }
        const net_socket s = net_tcp_socket(nullptr);
        net_error error = {};
        bool ended = false;
        const long long start = now_ms();
        const net_wait_result got = net_connect_within(s, c.to, 300, net_socket(client.near), &ended, &error);
        const long long took = now_ms() - start;
        EXPECT_EQ(got, c.expected) << c.what;
        if (c.client == connect_case::ends && got != net_wait_result::connected) {
            EXPECT_TRUE(ended) << c.what;
        }
        if (c.client == connect_case::stays) {
            EXPECT_FALSE(ended) << c.what;
        }
        if (c.error != 0) {
            EXPECT_EQ(error.code, c.error) << c.what;
        }
        EXPECT_GE(took, c.min_ms) << c.what;
        EXPECT_LT(took, 1000) << c.what;
        if (got == net_wait_result::connected) {
            // Still non-blocking, as the relay moves its traffic: a read finds nothing at once.
            const int peer = accept_within(open);
            ASSERT_GE(peer, 0);
            char byte = 0;
            errno = 0;
            EXPECT_EQ(::recv(int(s), &byte, 1, 0), -1);
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            close_fd(peer);
        }
        net_close(s);
    }
    for (int fd : fillers) close_fd(fd);
    close_fd(silent);
    close_fd(open);
}
