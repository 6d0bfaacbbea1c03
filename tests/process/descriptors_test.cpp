// Descriptors running out, through the real program: the clients that do not fit wait in the
// backlog or are let go at once, never reset; the listener stays, so no other program can take
// the port meanwhile; the sessions it holds go on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "process/relayed_proxy.h"
#include "support/clock.h"
#include "support/files.h"

namespace {

class Descriptors : public RelayedProxy {
protected:
    void set_descriptor_limit(rlim_t soft, rlim_t hard) {
        const rlimit limit = {soft, hard};
        ASSERT_EQ(prlimit(proxy_.proc.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    }

    // What another program gets when it tries to take the proxy's port as the proxy itself
    // does it: 0 when it got the port, else the errno of its bind.
    int other_program_binds() const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(proxy_.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int r = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
        ::close(s);
        return r;
    }

    void crowd_beyond(rlim_t limit);
};

const std::string nick(size_t i) { return "NICK n" + std::to_string(i) + "\r\n"; }

} // namespace

// Crowds the proxy past its descriptor limit. The clients that do not fit, each of which has
// sent a line, wait in the backlog or see their connection closed, never reset; the proxy
// goes on, and serves the waiting clients and new ones once some leave.
void Descriptors::crowd_beyond(rlim_t limit) {
    set_descriptor_limit(limit, limit);
    std::vector<relay_pair> held;
    std::vector<size_t> waiting;  // clients in the backlog, by their index in pairs_
    int turned_away = 0;
    for (int i = 0; i < 64 && turned_away < 3; ++i) {
        relay_pair p;
        const size_t mark = proxy_.proc.out.size();
        p.client = connect_to("127.0.0.1", proxy_.port, 1500);
        ASSERT_GE(p.client, 0) << i;
        ASSERT_TRUE(send_text(p.client, nick(pairs_.size())));
        // Relayed, or turned away, as the proxy says, however loaded the machine is.
        const long long until = now_ms() + 5000;
        while ((p.server = accept_within(listener_, 100)) < 0 && now_ms() < until &&
               !wait_for_output(proxy_.proc, "- relay ended: ", 10, mark) &&
               !wait_for_output(proxy_.proc, "- accept() failed", 10, mark)) {
        }
        pairs_.push_back(p);
        if (p.server >= 0) {
            std::string text;
            ASSERT_TRUE(read_frame(p.server, &text));
            EXPECT_EQ(text, nick(pairs_.size() - 1));
            held.push_back(p);
            continue;
        }
        // Let go at once by its relay, which found no descriptor, or left in the backlog by
        // the accept, which found none either.
        const peer_end end = watch_peer(p.client, 1000);
        EXPECT_NE(end, peer_end::reset) << i;
        if (end == peer_end::open) waiting.push_back(pairs_.size() - 1);
        ++turned_away;
    }
    ASSERT_EQ(turned_away, 3);
    EXPECT_GE(held.size(), 25u);
    ASSERT_TRUE(child_running(proxy_.proc));
    EXPECT_EQ(other_program_binds(), EADDRINUSE);
    wait_for_output(proxy_.proc, "\x01 never printed", 1200);
    EXPECT_EQ(other_program_binds(), EADDRINUSE);

    // Each line after start-up says what happened in one line, with the table's text.
    const char* allowed[] = {"  connection from   127.0.0.1 : ", "  disconnected",
                             "- relay ended: Too many open files",
                             "- accept() failed, continue within one second"};
    const std::string& out = proxy_.proc.out;
    const std::string started = "simultaneously:\n\n";
    const std::string since = out.substr(out.find(started) + started.size());
    std::istringstream lines(since);
    for (std::string line; std::getline(lines, line);) {
        bool known = false;
        for (const char* a : allowed) known |= line.rfind(a, 0) == 0;
        EXPECT_TRUE(known) << line;
    }
    // A waiting client is one the accept found no descriptor for; one let go, its relay.
    EXPECT_EQ(count_text(since, "- relay ended: Too many open files\n"), size_t(turned_away) - waiting.size());
    if (!waiting.empty()) {
        EXPECT_GE(count_text(since, "- accept() failed, continue within one second\n"), 1u);
    }
    EXPECT_EQ(count_text(since, "- relay ended: Too many open files\n"), count_text(since, "  disconnected\n"));
    EXPECT_EQ(proxy_.proc.err, "");

    // The relay_pairs held go on; once some leave, the waiting clients are served, their
    // lines first, and then a new client.
    EXPECT_TRUE(chat_through(held.front(), "first"));
    EXPECT_TRUE(chat_through(held.back(), "last"));
    const size_t before_leaving = proxy_.proc.out.size();
    // One pair more than the waiting clients and the new one need: the proxy may hold a
    // descriptor more meanwhile (the accept takes one before it waits).
    const size_t leaving = waiting.size() + 2;
    for (size_t i = 0; i < leaving; ++i) {
        close_fd(held[i].client);
        EXPECT_TRUE(wait_for_close(held[i].server));
        // The server closes in turn, as a chat server does when its client has gone.
        ::shutdown(held[i].server, SHUT_WR);
    }
    EXPECT_TRUE(wait_for_output_count(proxy_.proc, "  disconnected\n", leaving, 3000, before_leaving));
    // Their relays may reach the server in any order; each one's line says whose it is.
    for (size_t n = 0; n < waiting.size(); ++n) {
        const int server = accept_within(listener_, 3000);
        ASSERT_GE(server, 0) << proxy_.proc.out.substr(before_leaving);
        std::string text;
        ASSERT_TRUE(read_frame(server, &text));
        const size_t w = size_t(std::atoi(text.c_str() + 6));
        ASSERT_EQ(text, nick(w));
        ASSERT_NE(std::find(waiting.begin(), waiting.end(), w), waiting.end()) << text;
        pairs_[w].server = server;
        EXPECT_TRUE(chat_through(pairs_[w], "waited"));
    }
    const relay_pair fresh = connect_pair();
    if (fresh.server < 0) wait_for_output(proxy_.proc, "\x01 never printed", 1000);
    ASSERT_GE(fresh.server, 0) << proxy_.proc.out.substr(before_leaving);
    EXPECT_TRUE(chat_through(fresh, "fresh"));
    EXPECT_TRUE(chat_through(held[leaving], "next"));
}

// Whether the last free descriptor goes to a client whose relay then finds none, or to a
// relay so that the accept finds none, depends on how many the proxy holds beside its
// sessions: one limit of each parity takes both ways.
TEST_F(Descriptors, ClientsBeyondAnEvenLimitWaitOrAreLetGoAndTheRestGoOn) { crowd_beyond(64); }
TEST_F(Descriptors, ClientsBeyondAnOddLimitWaitOrAreLetGoAndTheRestGoOn) { crowd_beyond(65); }

TEST_F(Descriptors, AfterAFailedAcceptTheSameListenerGoesOn) {
    const relay_pair held = connect_pair();
    ASSERT_GE(held.server, 0);
    ASSERT_TRUE(chat_through(held, "before"));
    rlimit saved;
    ASSERT_EQ(prlimit(proxy_.proc.pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    // No new descriptor at all. An accept already under way holds the one it took before it
    // waited: its client is let go at once, as its relay finds none, and sees its connection
    // end, not a reset. If the accept had not begun yet (a loaded machine), that client waits
    // in the backlog as the next one does. Every accept after it fails, once a second.
    set_descriptor_limit(2, saved.rlim_max);
    const size_t mark = proxy_.proc.out.size();
    const std::string failed = "- accept() failed, continue within one second\n";
    relay_pair waiting;
    std::string waiting_line = "NICK l\r\n";
    waiting.client = connect_to("127.0.0.1", proxy_.port);
    ASSERT_GE(waiting.client, 0);
    ASSERT_TRUE(send_text(waiting.client, waiting_line));
    const peer_end first = watch_peer(waiting.client, 2000);
    EXPECT_NE(first, peer_end::reset);
    if (first != peer_end::open) {
        close_fd(waiting.client);
        EXPECT_TRUE(wait_for_output(proxy_.proc, "- relay ended: Too many open files\n", 3000, mark));
        ASSERT_TRUE(wait_for_output(proxy_.proc, failed, 3000, mark));
        // A client that arrives now waits in the backlog.
        waiting_line = "NICK w\r\n";
        waiting.client = connect_to("127.0.0.1", proxy_.port);
        ASSERT_GE(waiting.client, 0);
        ASSERT_TRUE(send_text(waiting.client, waiting_line));
    }
    pairs_.push_back(waiting);
    // The failed accepts from now on, each a second after the last.
    wait_for_output(proxy_.proc, "\x01 never printed", 50);
    const size_t before = count_text(proxy_.proc.out.substr(mark), failed);
    std::vector<long long> seen;
    for (size_t n = before + 1; n <= before + 3; ++n) {
        ASSERT_TRUE(wait_for_output_count(proxy_.proc, failed, n, 3000, mark)) << proxy_.proc.out.substr(mark);
        seen.push_back(now_ms());
        EXPECT_EQ(other_program_binds(), EADDRINUSE) << n;
    }
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 800) << i;
    EXPECT_TRUE(chat_through(held, "meanwhile"));
    EXPECT_EQ(watch_peer(waiting.client, 100), peer_end::open);

    // Descriptors are there again: the waiting client is served, its line first.
    set_descriptor_limit(saved.rlim_cur, saved.rlim_max);
    waiting.server = accept_within(listener_, 3000);
    pairs_.back() = waiting;
    ASSERT_GE(waiting.server, 0) << proxy_.proc.out.substr(mark);
    std::string text;
    ASSERT_TRUE(read_frame(waiting.server, &text));
    EXPECT_EQ(text, waiting_line);
    EXPECT_TRUE(chat_through(waiting, "waited"));
    const relay_pair fresh = connect_pair();
    ASSERT_GE(fresh.server, 0) << proxy_.proc.out.substr(mark);
    EXPECT_TRUE(chat_through(fresh, "fresh"));
    EXPECT_TRUE(chat_through(held, "after"));
    EXPECT_TRUE(child_running(proxy_.proc));
    EXPECT_EQ(proxy_.proc.err, "");
}
