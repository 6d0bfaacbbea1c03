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

#include "link/server_connect.h"
#include "attempt_driver.h"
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
        connect_result expected;
        int error;          // the socket error after a failure
        long long min_ms;   // how long the call must at least take
    };
    const connect_case cases[] = {
        {"listening", {address_of("127.0.0.2"), open_port}, connect_case::stays, connect_result::connected, 0, 0},
        {"refused", {address_of("127.0.0.2"), closed_port}, connect_case::stays, connect_result::server_failed, 10061, 0},
        {"no answer", {address_of("127.0.0.6"), silent_port}, connect_case::stays, connect_result::server_failed, 10060,
         280},
        // A client's end is kept and the attempt goes on to its outcome; a reset ends it.
        {"no answer, client ends", {address_of("127.0.0.6"), silent_port}, connect_case::ends,
         connect_result::server_failed, 10060, 280},
        {"client resets", {address_of("127.0.0.6"), silent_port}, connect_case::resets, connect_result::peer_gone, 10054, 0},
        // A connection that stands wins: the lines of a client that has just gone still count.
        {"listening, client ends", {address_of("127.0.0.2"), open_port}, connect_case::ends, connect_result::connected, 0,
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
        const connect_result got = drive_attempt(s, c.to, 300, net_socket(client.near), &ended, &error);
        const long long took = now_ms() - start;
        EXPECT_EQ(got, c.expected) << c.what;
        if (c.client == connect_case::ends && got != connect_result::connected) {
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
        if (got == connect_result::connected) {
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

// A connect that fails on this machine's side says nothing about the server: no local port
// is left for this destination, as when the local range is used up.
TEST(BoundedConnect, NoLocalPortIsAFailureOfItsOwn) {
    uint16_t open_port = 0;
    const int open = listen_on("127.0.0.2", &open_port);
    ASSERT_GE(open, 0);
    const net_endpoint to = {address_of("127.0.0.2"), open_port};
    // Two sockets on one local port: the second cannot have the same connection again.
    const net_socket first = net_tcp_socket(nullptr);
    ASSERT_TRUE(net_allow_rebind_at_once(first, nullptr));
    ASSERT_TRUE(net_bind(first, {address_of("127.0.0.1"), 0}, nullptr));
    bool ended = false;
    net_error error = {};
    ASSERT_EQ(drive_attempt(first, to, 1000, net_invalid_socket, &ended, &error), connect_result::connected);
    const net_socket second = net_tcp_socket(nullptr);
    ASSERT_TRUE(net_allow_rebind_at_once(second, nullptr));
    ASSERT_TRUE(net_bind(second, {address_of("127.0.0.1"), net_local_port(first)}, nullptr));
    EXPECT_EQ(drive_attempt(second, to, 1000, net_invalid_socket, &ended, &error), connect_result::local_failed);
    EXPECT_EQ(error.code, 10049);
    for (net_socket s : {first, second}) net_close(s);
    close_fd(open);
}

TEST(BoundedConnect, OnlyTheServersAnswersAreTheServers) {
    // refused, timed out, unreachable network and host, host down, reset, aborted
    for (int code : {10061, 10060, 10051, 10065, 10064, 10054, 10053}) EXPECT_TRUE(is_server_answer({code, 0})) << code;
    // no local address or port, no buffer, no descriptor (the process's or the system's),
    // the network of this machine down, refused by its own rules
    for (net_error e : {net_error{10049, 0}, {10055, 0}, {10024, 0}, {0, ENFILE}, {10050, 0}, {0, EPERM}, {10013, 0}})
        EXPECT_FALSE(is_server_answer(e)) << e.code << " " << e.sys;
}

// What a waiting client is told goes out whole or not at all, and never waits for a client
// that does not read.
TEST(WholeSend, AMessageGoesWholeOrNotAtAll) {
    connection c;
    ASSERT_GE(c.near, 0);
    const std::string notice = ":lumet NOTICE * :*** lumet: the chat server h:1 does not answer, trying the next\r\n";
    ASSERT_TRUE(net_set_nonblocking(net_socket(c.near), nullptr));
    EXPECT_EQ(net_try_send_whole(net_socket(c.near), notice.data(), notice.size(), nullptr), long(notice.size()));
    EXPECT_EQ(recv_up_to(c.far, notice.size()), notice);
    // The peer stops reading: once what lumet sent waits in its socket, a notice is left out
    // at once, and no piece of it goes.
    const std::string fill(1000, 'f');
    size_t filled = 0;
    for (;;) {
        const net_slice slice = {fill.data(), fill.size()};
        const long n = net_try_send(net_socket(c.near), &slice, 1, nullptr);
        if (n == net_would_block) break;
        ASSERT_GT(n, 0);
        filled += size_t(n);
    }
    const long long start = now_ms();
    EXPECT_EQ(net_try_send_whole(net_socket(c.near), notice.data(), notice.size(), nullptr), net_would_block);
    EXPECT_LT(now_ms() - start, 100);
    std::string rest;
    char got[65536];
    for (long n; rest.size() < filled && (n = ::recv(c.far, got, sizeof got, 0)) > 0;) rest.append(got, size_t(n));
    EXPECT_EQ(rest, std::string(filled, 'f'));
    EXPECT_EQ(recv_up_to(c.far, 1, 200), "");
}
