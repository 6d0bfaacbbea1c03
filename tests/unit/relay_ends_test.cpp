// How a relay ends: each side's end or failure, while the other direction is idle, flowing
// or stalled, and while the side's own direction is stalled. Whatever a side sent before it
// ended is passed on with its end; a failed side is sent nothing more.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "relay/relay_traffic.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/sockets.h"
#include "unit/relay_pairs.h"

namespace {

// The quiet limit in these tests, and how long past it an end may take on a loaded machine.
constexpr long long quiet_ms = 300;
constexpr int end_margin_ms = 3000;
// The limit for a server's answer to a client that has ended is long here: only that case
// may wait for it, and every other case ends well within it.
const relay_options limits = test_options(quiet_ms, 20000);

enum class side { client, server };
enum class how { ends, fails };
enum class rest {
    idle,         // the other direction carries nothing
    flowing,      // the other direction streams all along
    stalled,      // the other direction's receiver reads nothing
    own_stalled,  // the ending side's own receiver reads nothing
    own_late,     // the ending side's own receiver reads only after the end, which comes
                  // behind many small units lumet has not all read yet
};

struct end_case {
    side who;
    how what;
    rest other;
    relay_end expected;
};

const char* name(const end_case& c) {
    static thread_local std::string text;
    text = std::string(c.who == side::client ? "client" : "server") + (c.what == how::ends ? " ends" : " fails") +
           (c.other == rest::idle      ? ", other idle"
            : c.other == rest::flowing ? ", other flowing"
            : c.other == rest::stalled ? ", other stalled"
            : c.other == rest::own_late ? ", own receiver late"
                                        : ", own stalled");
    return text.c_str();
}

std::string nth_text(int i) { return ":srv NOTICE me :text " + std::to_string(i) + "\r\n"; }
std::string nth_line(int i) { return "PRIVMSG #c :line " + std::to_string(i) + "\r\n"; }

// True when the next thing on fd within timeout_ms is the end of the stream.
bool at_end(int fd, int timeout_ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Everything fd receives until its end (or timeout_ms of nothing).
std::string read_to_end(int fd, int timeout_ms = 3000) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return got + "(no end)";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, size_t(n));
    }
}

// Closes fd with bytes unread, which resets the connection: the peer's read fails.
void reset_end(int* fd) {
    pause_ms(50);  // what the relay sent has arrived
    close_fd(*fd);
    *fd = -1;
}

// A stream of numbered units from fd until stop, counted in *sent.
std::thread stream_units(int fd, bool frames, std::atomic<bool>* stop, std::atomic<int>* sent) {
    return std::thread([=] {
        for (int i = 0; !*stop; ++i) {
            const std::string unit = frames ? make_frame(nth_text(i)) : nth_line(i);
            if (!send_text(fd, unit)) return;
            ++*sent;
            if (i % 50 == 49) pause_ms(1);
        }
    });
}

// Units sent until every buffer on the way is full, then the side's end or reset; the
// receiver reads only then. Whole units all arrive, in order, then the end; a unit cut short
// by a clean end is the client's last line, by a reset or a server's end it is lost (as its
// bytes would not make a unit on a direct connection either).
void late_receiver_case(const end_case& c) {
    relay_rig rig(limits);
    const bool client = c.who == side::client;
    const int ender = client ? rig.client : rig.server;
    // The receiver's path is narrow: what the relay holds waits for it in many pieces.
    const int small = 4096;
    const int toward_receiver = client ? rig.state.to_frames.sink : rig.state.to_texts.sink;
    ASSERT_EQ(::setsockopt(toward_receiver, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(client ? rig.server : rig.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // The other peer says something the ender never reads: its close is then a reset.
    if (c.what == how::fails) {
        ASSERT_TRUE(send_text(client ? rig.server : rig.client, client ? make_frame("hi\r\n") : "PING :x\r\n"));
    }
    std::string units;
    for (int i = 0; units.size() < 2'000'000; ++i) units += client ? nth_line(i) : nth_text(i);
    // One stream of units, framed for the server's side.
    std::string wire;
    if (client) {
        wire = units;
    } else {
        for (int i = 0; wire.size() < 2'000'000; ++i) wire += make_frame(nth_text(i));
    }
    const size_t sent = fill_until_full(ender, wire);
    ASSERT_LT(sent, wire.size());
    if (c.what == how::ends) ::shutdown(ender, SHUT_WR);
    else reset_end(client ? &rig.client : &rig.server);
    std::string got;
    if (client) {
        for (std::string text; read_frame(rig.server, &text, 3000);) got += text;
        // Lines as they were sent: whole ones, and after a clean end the cut one as the last.
        std::string expected = units.substr(0, sent);
        if (c.what == how::fails) expected.erase(expected.rfind('\n') + 1);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    } else {
        got = read_to_end(rig.client);
        std::string expected;
        for (int i = 0, at = 0;; ++i) {
            at += int(make_frame(nth_text(i)).size());
            if (size_t(at) > sent) break;
            expected += nth_text(i);
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
    ::shutdown(client ? rig.server : rig.client, SHUT_WR);
    EXPECT_TRUE(rig.wait_over(int(quiet_ms) + end_margin_ms));
    EXPECT_EQ(rig.end, c.expected);
}

void client_case(const end_case& c) {
    relay_rig rig(limits);
    size_t flooded = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> streamed{0};
    std::thread streamer, reader;
    std::string client_got;
    if (c.other == rest::stalled) flooded = fill_until_full(rig.server, make_frame(std::string(60000, 'f')));
    if (c.other == rest::own_stalled) (void)fill_until_full(rig.client, std::string(60000, 'g') + "\n");
    if (c.other == rest::flowing) {
        streamer = stream_units(rig.server, true, &stop, &streamed);
        if (c.what == how::ends) reader = std::thread([&] { client_got = read_to_end(rig.client); });
    }
    if (c.other == rest::idle || c.other == rest::own_stalled) {
        ASSERT_TRUE(send_text(rig.server, make_frame("hi\r\n")));
    }
    // The client's last line has no newline (a stalled client can send nothing more).
    if (c.other != rest::own_stalled) {
        ASSERT_TRUE(send_text(rig.client, "PRIVMSG #a :one\r\nQUIT :partial"));
    }
    if (c.what == how::ends) ::shutdown(rig.client, SHUT_WR);
    else reset_end(&rig.client);
    if (c.other == rest::own_stalled) {
        // The server reads nothing: once the client has gone, the relay is let go.
        EXPECT_TRUE(rig.wait_over(int(quiet_ms) + end_margin_ms));
        EXPECT_EQ(rig.end, c.expected);
        return;
    }
    // The server gets every whole line; after a clean end the last bytes too, then the end.
    std::string text;
    ASSERT_TRUE(read_frame(rig.server, &text));
    EXPECT_EQ(text, "PRIVMSG #a :one\r\n");
    if (c.what == how::ends) {
        ASSERT_TRUE(read_frame(rig.server, &text));
        EXPECT_EQ(text, "QUIT :partial");
    }
    EXPECT_TRUE(at_end(rig.server));
    // The server ends in turn, as a chat server does once its client has.
    stop = true;
    if (streamer.joinable()) streamer.join();
    ::shutdown(rig.server, SHUT_WR);
    if (c.what == how::ends) {
        // A half-closed client still gets everything the server sent, then the end.
        std::string expected;
        if (c.other == rest::idle) expected = "hi\r\n";
        if (c.other == rest::flowing) {
            reader.join();
            for (int i = 0; i < streamed; ++i) expected += nth_text(i);
        } else {
            client_got = read_to_end(rig.client);
        }
        const size_t frame = make_frame(std::string(60000, 'f')).size();
        if (c.other == rest::stalled) expected = std::string(flooded / frame * 60000, 'f');
        EXPECT_EQ(client_got.size(), expected.size());
        EXPECT_TRUE(client_got == expected);
    }
    EXPECT_TRUE(rig.wait_over(end_margin_ms));
    EXPECT_EQ(rig.end, c.expected);
}

void server_case(const end_case& c) {
    relay_rig rig(limits);
    std::atomic<bool> stop{false};
    std::atomic<int> streamed{0};
    std::thread streamer, reader;
    int lines_read = 0;
    bool lines_in_order = true;
    if (c.other == rest::stalled) (void)fill_until_full(rig.client, std::string(60000, 'g') + "\n");
    if (c.other == rest::own_stalled) (void)fill_until_full(rig.server, make_frame(std::string(60000, 'f')));
    if (c.other == rest::flowing) {
        streamer = stream_units(rig.client, false, &stop, &streamed);
        if (c.what == how::ends) {
            reader = std::thread([&] {
                for (std::string text; read_frame(rig.server, &text, 3000); ++lines_read)
                    lines_in_order &= text == nth_line(lines_read);
            });
        }
    }
    if (c.other == rest::idle || c.other == rest::own_stalled) {
        ASSERT_TRUE(send_text(rig.client, "PING :x\r\n"));
    }
    // The server's last words, then its end or its failure.
    const std::string last = ":srv NOTICE me :last\r\nERROR :closing\r\n";
    if (c.other != rest::own_stalled) {
        ASSERT_TRUE(send_text(rig.server, make_frame(last.substr(0, 22)) + make_frame(last.substr(22))));
    }
    if (c.what == how::ends) ::shutdown(rig.server, SHUT_WR);
    else reset_end(&rig.server);
    if (c.other == rest::own_stalled) {
        // The client reads nothing: the server has gone, and the relay is let go.
        EXPECT_TRUE(rig.wait_over(int(quiet_ms) + end_margin_ms));
        EXPECT_EQ(rig.end, c.expected);
        return;
    }
    // Every text the server sent reaches the client, then the server's end.
    std::string got;
    EXPECT_TRUE(read_until(rig.client, &got, "ERROR :closing\r\n", 3000));
    EXPECT_EQ(got, last);
    EXPECT_TRUE(at_end(rig.client));
    // A client that is still talking goes on a while, then ends too.
    if (c.other == rest::flowing) pause_ms(100);
    stop = true;
    if (streamer.joinable()) streamer.join();
    ::shutdown(rig.client, SHUT_WR);
    if (c.what == how::ends && c.other == rest::flowing) {
        // A half-closed server still gets every line, then the client's end.
        reader.join();
        EXPECT_EQ(lines_read, streamed.load());
        EXPECT_TRUE(lines_in_order);
    }
    if (c.what == how::ends && c.other == rest::idle) {
        std::string text;
        ASSERT_TRUE(read_frame(rig.server, &text));
        EXPECT_EQ(text, "PING :x\r\n");
        EXPECT_TRUE(at_end(rig.server));
    }
    EXPECT_TRUE(rig.wait_over(int(quiet_ms) + end_margin_ms));
    EXPECT_EQ(rig.end, c.expected);
}

} // namespace

TEST(RelayEnds, EachSidesEndOrFailureWhateverTheOtherDirectionDoes) {
    using enum relay_end;
    const end_case cases[] = {
        {side::client, how::ends, rest::idle, finished},
        {side::client, how::ends, rest::flowing, finished},
        {side::client, how::ends, rest::stalled, finished},
        {side::client, how::ends, rest::own_stalled, quiet},
        {side::client, how::fails, rest::idle, finished},
        {side::client, how::fails, rest::flowing, finished},
        {side::client, how::fails, rest::stalled, finished},
        {side::client, how::fails, rest::own_stalled, quiet},
        {side::server, how::ends, rest::idle, finished},
        {side::server, how::ends, rest::flowing, finished},
        {side::server, how::ends, rest::stalled, quiet},  // the server never reads the rest
        {side::server, how::ends, rest::own_stalled, quiet},
        {side::server, how::fails, rest::idle, finished},
        {side::server, how::fails, rest::flowing, finished},
        {side::server, how::fails, rest::stalled, finished},
        {side::server, how::fails, rest::own_stalled, quiet},
        {side::client, how::ends, rest::own_late, finished},
        {side::client, how::fails, rest::own_late, finished},
        {side::server, how::ends, rest::own_late, finished},
        {side::server, how::fails, rest::own_late, finished},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(name(c));
        if (c.other == rest::own_late) late_receiver_case(c);
        else if (c.who == side::client) client_case(c);
        else server_case(c);
    }
}

// Once a side has ended, only quiet ends the relay: an answer that keeps coming keeps it.
TEST(RelayEnds, AnAnswerThatKeepsComingOutlastsTheQuietLimit) {
    relay_rig rig(quiet_ms);
    ::shutdown(rig.client, SHUT_WR);
    EXPECT_TRUE(at_end(rig.server));
    std::string expected;
    const long long start = now_ms();
    for (int i = 0; now_ms() - start < 4 * quiet_ms; ++i) {
        expected += nth_text(i);
        ASSERT_TRUE(send_text(rig.server, make_frame(nth_text(i))));
        pause_ms(int(quiet_ms / 3));
    }
    ::shutdown(rig.server, SHUT_WR);
    EXPECT_EQ(read_to_end(rig.client), expected);
    EXPECT_TRUE(rig.wait_over(end_margin_ms));
    EXPECT_EQ(rig.end, relay_end::finished);
}

// What a server still sends to a client that has gone is read and dropped, but it is no
// traffic: a server that never stops talking does not keep the relay.
TEST(RelayEnds, AServerThatTalksOnToAGoneClientDoesNotKeepTheRelay) {
    relay_rig rig(quiet_ms);
    std::atomic<bool> stop{false};
    std::atomic<int> streamed{0};
    std::thread streamer = stream_units(rig.server, true, &stop, &streamed);
    ASSERT_TRUE(send_text(rig.client, "PING :x\r\n"));
    reset_end(&rig.client);
    const long long start = now_ms();
    EXPECT_TRUE(rig.wait_over(int(quiet_ms) + end_margin_ms)) << "still relaying after " << now_ms() - start << " ms";
    stop = true;
    streamer.join();
    EXPECT_EQ(rig.end, relay_end::quiet);
}

// Once the client has ended while the server is still open, the server's answer may take the
// long limit; a server that says nothing is let go after it, not after the short one.
TEST(RelayEnds, AServersAnswerToAClientThatHasEndedMayTakeTheLongLimit) {
    constexpr long long answer_ms = 1500;
    {
        relay_rig rig(test_options(quiet_ms, answer_ms));
        ASSERT_TRUE(send_text(rig.client, "NICK me\r\n"));
        ::shutdown(rig.client, SHUT_WR);
        std::string text;
        ASSERT_TRUE(read_frame(rig.server, &text));
        EXPECT_TRUE(at_end(rig.server));
        pause_ms(int(3 * quiet_ms));
        ASSERT_TRUE(send_text(rig.server, make_frame(":srv 001 me :Welcome\r\n")));
        ::shutdown(rig.server, SHUT_WR);
        EXPECT_EQ(read_to_end(rig.client), ":srv 001 me :Welcome\r\n");
        EXPECT_TRUE(rig.wait_over(end_margin_ms));
        EXPECT_EQ(rig.end, relay_end::finished);
    }
    {
        relay_rig rig(test_options(quiet_ms, answer_ms));
        const long long start = now_ms();
        ::shutdown(rig.client, SHUT_WR);
        EXPECT_TRUE(at_end(rig.server));
        EXPECT_TRUE(rig.wait_over(int(answer_ms) + end_margin_ms));
        EXPECT_GE(now_ms() - start, answer_ms - 50);
        EXPECT_EQ(rig.end, relay_end::quiet);
    }
}

// With both sides open, a sink that takes nothing while bytes wait for it ends the relay
// after the stall limit, not before.
TEST(RelayEnds, ASinkThatTakesNothingForTheStallLimitEndsTheRelay) {
    constexpr long long stall_ms = 1000;
    relay_rig rig(test_options(quiet_ms, quiet_ms, stall_ms));
    const long long start = now_ms();
    (void)fill_until_full(rig.client, std::string(100, 'g') + "\n");
    EXPECT_TRUE(rig.wait_over(int(stall_ms) + end_margin_ms));
    EXPECT_GE(now_ms() - start, stall_ms - 50);
    EXPECT_EQ(rig.end, relay_end::stalled);
}

// What the relay has handed to the system for a peer that is still taking it counts as
// movement: a slow reader is not cut off by the quiet limit once the other side has ended.
TEST(RelayEnds, APeerTakingWhatTheSystemHoldsKeepsTheRelay) {
    relay_rig rig(limits);
    std::string texts, wire;
    for (int i = 0; texts.size() < 60000; ++i) {
        texts += nth_text(i);
        wire += make_frame(nth_text(i));
    }
    ASSERT_TRUE(send_text(rig.server, wire));
    ::shutdown(rig.server, SHUT_WR);
    // Read in small bites, each well within the quiet limit of the last, for many limits.
    std::string got;
    char buf[2048];
    const long long start = now_ms();
    while (got.size() < texts.size()) {
        pause_ms(int(quiet_ms / 4));
        const ssize_t n = ::recv(rig.client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, size_t(n));
        if (n == 0 || now_ms() - start > 30000) break;
    }
    EXPECT_GT(now_ms() - start, 4 * quiet_ms);
    EXPECT_FALSE(rig.over);
    EXPECT_TRUE(got == texts);
    EXPECT_TRUE(at_end(rig.client));
    ::shutdown(rig.client, SHUT_WR);
    EXPECT_TRUE(rig.wait_over(end_margin_ms));
    EXPECT_EQ(rig.end, relay_end::finished);
}
