// How a relay ends: first the policy alone, a table of states and clocks; then each side's
// end or failure over sockets, while the other direction is idle, flowing or stalled, and
// while the side's own direction is stalled. Whatever a side sent before it ended is passed
// on with its end; a failed side is sent nothing more.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_traffic.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/sockets.h"
#include "unit/relay_pairs.h"

namespace {

// The quiet limit in these tests, and how long past it an end may take on a loaded machine.
constexpr long long quiet_ms = 300;
// The stall limit where a case ends by it.
constexpr long long own_stall_ms = 1000;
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

// The options of a case: a short stall limit where it ends by it.
relay_options case_options(const end_case& c) {
    return c.expected == relay_end::stalled ? test_options(quiet_ms, 20000, own_stall_ms) : limits;
}
int case_end_ms(const end_case& c) {
    return int(c.expected == relay_end::stalled ? own_stall_ms : quiet_ms) + end_margin_ms;
}

void client_case(const end_case& c) {
    relay_rig rig(case_options(c));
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
        // The server reads nothing: the client's end leaves it its last words, which wait
        // until the stall limit; a failed client's are let go after the quiet limit.
        EXPECT_TRUE(rig.wait_over(case_end_ms(c)));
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
    relay_rig rig(case_options(c));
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
        // The client reads nothing: the server's last words wait for it until the stall limit;
        // a failed server's are let go after the quiet limit.
        EXPECT_TRUE(rig.wait_over(case_end_ms(c)));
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
        {side::client, how::ends, rest::own_stalled, stalled},  // its last words wait for the open server
        {side::client, how::fails, rest::idle, finished},
        {side::client, how::fails, rest::flowing, finished},
        {side::client, how::fails, rest::stalled, finished},
        {side::client, how::fails, rest::own_stalled, quiet},
        {side::server, how::ends, rest::idle, finished},
        {side::server, how::ends, rest::flowing, finished},
        {side::server, how::ends, rest::stalled, quiet},  // the server never reads the rest
        {side::server, how::ends, rest::own_stalled, stalled},  // its last words wait for the open client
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

// Once a side has ended, a trickle from the other holds the relay no longer than the quiet
// limit: bytes that make no whole unit (a line without its end, a frame that claims 65,535
// bytes and never completes), or that go nowhere (their sink has gone), are no movement.
TEST(RelayEnds, ATrickleAfterASidesEndIsEndedByTheQuietLimit) {
    enum class trickle { open_line_after_server_end, open_frame_after_client_end, dropped_after_client_reset };
    struct trickle_case {
        const char* name;
        trickle what;
    };
    const trickle_case cases[] = {
        {"a line that never ends, after the server's end", trickle::open_line_after_server_end},
        {"a frame that never completes, after the client's end", trickle::open_frame_after_client_end},
        {"bytes for a client that reset", trickle::dropped_after_client_reset},
    };
    for (const trickle_case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_rig rig(quiet_ms);
        int from = rig.client;
        std::string head;
        if (c.what == trickle::open_line_after_server_end) {
            ::shutdown(rig.server, SHUT_WR);
            EXPECT_TRUE(at_end(rig.client));
            head = "PRIVMSG #c :";
        } else if (c.what == trickle::open_frame_after_client_end) {
            ::shutdown(rig.client, SHUT_WR);
            EXPECT_TRUE(at_end(rig.server));
            from = rig.server;
            head = std::string("\xff\xff", 2);  // a frame of 65,535 bytes
        } else {
            ASSERT_TRUE(send_text(rig.server, make_frame("hi\r\n")));
            reset_end(&rig.client);
            from = rig.server;
            head = make_frame(":srv NOTICE me :trickle");
        }
        ASSERT_TRUE(send_text(from, head));
        // A byte every third of the quiet limit, for up to ten limits.
        const long long start = now_ms();
        while (!rig.over && now_ms() - start < 10 * quiet_ms) {
            pause_ms(int(quiet_ms / 3));
            (void)::send(from, "x", 1, MSG_NOSIGNAL);
        }
        EXPECT_TRUE(rig.wait_over(end_margin_ms));
        EXPECT_LT(now_ms() - start, 3 * quiet_ms + end_margin_ms);
        EXPECT_EQ(rig.end, relay_end::quiet);
    }
}

namespace {

constexpr relay_limits table_limits = {5000, 30000, 300000};
constexpr long long table_now = 1'000'000;

using relay_input::closing;
using relay_output::shut;
constexpr relay_input in_open = relay_input::open;
constexpr relay_input in_ended = relay_input::ended;
constexpr relay_input in_failed = relay_input::failed;
constexpr relay_output out_open = relay_output::open;
constexpr relay_output out_failed = relay_output::failed;

// A direction: its states, what waits in the relay, since when its sink took nothing (ms
// before now) and what the system holds for it.
relay_direction_view way(relay_input input, relay_output output, size_t waiting = 0, long long stalled_for = 0,
                         long unsent = 0, bool end_seen_clean = true) {
    return {input, output, end_seen_clean, waiting, table_now - stalled_for, unsent};
}

struct policy_case {
    const char* name;
    relay_direction_view to_frames;  // client to server
    relay_direction_view to_texts;   // server to client
    long long quiet_for;             // ms since the last movement
    bool ends;
    relay_end end;
    long long deadline_in;           // when it does not end: ms from now to the next deadline; -1 none
};

} // namespace

TEST(RelayEnds, ThePolicyDecidesFromTheStatesAndTheClocksAlone) {
    using enum relay_end;
    const policy_case cases[] = {
        {"both open, nothing waits, idle for long", way(in_open, out_open), way(in_open, out_open), 3'600'000, false,
         finished, -1},
        {"both open, the client took nothing for the stall limit", way(in_open, out_open),
         way(in_open, out_open, 500, 300000), 0, true, stalled, 0},
        {"both open, the client took nothing for a while", way(in_open, out_open), way(in_open, out_open, 500, 1000),
         0, false, finished, 299000},
        {"each side ended and was passed on", way(in_ended, shut), way(in_ended, shut), 0, true, finished, 0},
        {"the client failed, the server ended", way(in_failed, shut), way(in_ended, out_failed), 0, true, finished,
         0},
        {"the server ended, the client is quiet for the limit", way(in_open, out_open), way(in_ended, shut), 5000,
         true, quiet, 0},
        {"the server ended, the client is quiet for less", way(in_open, out_open), way(in_ended, shut), 4000, false,
         finished, 1000},
        {"the client ended, the server's answer may take the long limit", way(in_ended, shut),
         way(in_open, out_open), 6000, false, finished, 24000},
        {"the client ended, the server said nothing for the long limit", way(in_ended, shut),
         way(in_open, out_open), 30000, true, quiet, 0},
        {"the client failed, the server is quiet for the short limit", way(in_failed, out_open),
         way(in_open, out_failed), 5000, true, quiet, 0},
        // A paused reader: the server's last words wait for a client still open.
        {"the server's last words wait for the open client", way(in_open, out_open),
         way(in_ended, out_open, 160000, 60000), 60000, false, finished, 240000},
        {"the server's end seen behind words that wait for the open client", way(in_open, out_open),
         way(closing, out_open, 160000, 9000), 9000, false, finished, 291000},
        {"the server's last words, the client took nothing for the stall limit", way(in_open, out_open),
         way(in_ended, out_open, 160000, 300000), 300000, true, stalled, 0},
        {"the client's last words wait for the open server", way(in_ended, out_open, 9000, 7000),
         way(in_open, out_open), 7000, false, finished, 293000},
        // What does not hold the relay past the quiet limit.
        {"the server's words wait, but the client has ended too", way(in_ended, shut),
         way(in_ended, out_open, 160000, 6000), 6000, true, quiet, 0},
        {"the server's words wait, but the server failed", way(in_open, out_failed),
         way(in_failed, out_open, 160000, 6000), 6000, true, quiet, 0},
        {"the server's end seen on a broken connection", way(in_open, out_failed),
         way(closing, out_open, 160000, 6000, 0, false), 6000, true, quiet, 0},
        {"the server's hang-up seen where the wait cannot tell an end from a reset", way(in_open, out_open),
         way(closing, out_open, 160000, 6000, 0, false), 6000, true, quiet, 0},
        {"the client floods a server that has ended", way(in_open, out_open, 60000, 6000), way(in_ended, shut),
         6000, true, quiet, 0},
        // What the system holds is looked at again a few times per quiet limit.
        {"the server ended, the system holds bytes for the client", way(in_open, out_open),
         way(in_ended, shut, 0, 0, 4096), 2000, false, finished, 1000},
        {"the server ended, the system holds bytes for the client, near the limit", way(in_open, out_open),
         way(in_ended, shut, 0, 0, 4096), 4500, false, finished, 500},
    };
    for (const policy_case& c : cases) {
        SCOPED_TRACE(c.name);
        const relay_view v = {c.to_frames, c.to_texts, table_now - c.quiet_for};
        const relay_verdict got = relay_when_ends(v, table_limits, table_now);
        EXPECT_EQ(got.ends, c.ends);
        if (c.ends) EXPECT_EQ(got.end, c.end);
        else EXPECT_EQ(got.deadline, c.deadline_in < 0 ? -1 : table_now + c.deadline_in);
    }
}

namespace {

std::mutex traced_lock;
std::vector<std::string> traced;
void keep_trace(const char* line) {
    std::lock_guard<std::mutex> hold(traced_lock);
    traced.push_back(line);
}

} // namespace

// Every change of a direction's states goes through one step, which a test can follow; a
// change that cannot happen stops a checked build and is ignored in a release one.
TEST(RelayEnds, EachStateChangeIsOneCheckedStep) {
    relay_rig rig(quiet_ms);
    {
        std::lock_guard<std::mutex> hold(traced_lock);
        traced.clear();
    }
    relay_trace_states(keep_trace);
    ASSERT_TRUE(send_text(rig.client, "QUIT :bye\r\n"));
    ::shutdown(rig.client, SHUT_WR);
    std::string text;
    ASSERT_TRUE(read_frame(rig.server, &text));
    EXPECT_TRUE(at_end(rig.server));
    ::shutdown(rig.server, SHUT_WR);
    EXPECT_TRUE(at_end(rig.client));
    EXPECT_TRUE(rig.wait_over(end_margin_ms));
    relay_trace_states(nullptr);
    EXPECT_EQ(rig.end, relay_end::finished);
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(traced_lock);
        lines = traced;
    }
    // A hang-up may be seen before the end is read (closing); the rest is fixed.
    std::vector<std::string> kept;
    for (const std::string& l : lines)
        if (l.find("-> closing") == std::string::npos) kept.push_back(l);
    const std::vector<std::string> expected = {"to_frames input open -> ended", "to_frames output open -> shut",
                                               "to_texts input open -> ended", "to_texts output open -> shut"};
    const std::vector<std::string> expected_after_closing = {
        "to_frames input closing -> ended", "to_frames output open -> shut", "to_texts input closing -> ended",
        "to_texts output open -> shut"};
    ASSERT_EQ(kept.size(), 4u) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i] == expected[i] || kept[i] == expected_after_closing[i]) << kept[i];

    // An input that has ended cannot open again.
    relay_pairs p;
    ASSERT_TRUE(open_relay_pairs(&p));
    relay_set_input(&p.state, &p.state.to_texts, relay_input::ended);
    if (relay_checks_states) {
        EXPECT_DEATH(relay_set_input(&p.state, &p.state.to_texts, relay_input::open),
                     "relay state change that cannot happen: to_texts input ended -> open");
        EXPECT_DEATH(relay_set_output(&p.state, &p.state.to_frames, relay_output::open),
                     "relay state change that cannot happen: to_frames output open -> open");
    } else {
        relay_set_input(&p.state, &p.state.to_texts, relay_input::open);
        EXPECT_EQ(p.state.to_texts.input, relay_input::ended);
    }
    close_relay_pairs(&p);
}
