// Descriptors running out, through the real program: the clients that do not fit are turned
// away with one line each, the accept loop brings its listener back, and the sessions it
// holds go on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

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

    void crowd_beyond(rlim_t limit);
};

} // namespace

// Crowds the proxy past its descriptor limit; the clients that do not fit are turned away,
// the proxy goes on, and serves new clients once some leave.
void Descriptors::crowd_beyond(rlim_t limit) {
    set_descriptor_limit(limit, limit);
    std::vector<relay_pair> held;
    int turned_away = 0;
    for (int i = 0; i < 64 && turned_away < 3; ++i) {
        const relay_pair s = connect_pair(1500, 1000);
        if (s.server >= 0) {
            held.push_back(s);
            continue;
        }
        // No listener for a moment, or the client was let go at once: by its relay, which
        // found no descriptor, or by the accept, which found none either.
        if (s.client >= 0) {
            EXPECT_TRUE(wait_for_close(s.client, 3000)) << i;
        }
        ++turned_away;
    }
    ASSERT_EQ(turned_away, 3);
    EXPECT_GE(held.size(), 25u);
    ASSERT_TRUE(child_running(proxy_.proc));
    wait_for_output(proxy_.proc, "\x01 never printed", 300);

    // Each line after start-up says what happened in one line, with the table's text.
    const char* allowed[] = {"  connection from   127.0.0.1 : ", "  disconnected",
                             "- relay ended: Too many open files",
                             "- accept() failed, continue within one second",
                             "- the new listener failed (Too many open files), I try again within one second"};
    size_t resource_lines = 0;
    const std::string& out = proxy_.proc.out;
    const std::string started = "simultaneously:\n\n";
    const std::string since = out.substr(out.find(started) + started.size());
    std::istringstream lines(since);
    for (std::string line; std::getline(lines, line);) {
        bool known = false;
        for (const char* a : allowed) known |= line.rfind(a, 0) == 0;
        EXPECT_TRUE(known) << line;
        resource_lines += line.rfind("- ", 0) == 0;
    }
    EXPECT_GE(resource_lines, 1u) << since;
    // Only relays that found no descriptor ended, each with its line.
    EXPECT_EQ(count_text(since, "- relay ended: Too many open files\n"), count_text(since, "  disconnected\n"));
    EXPECT_EQ(proxy_.proc.err, "");

    // The relay_pairs held go on; once two leave, a new client is served again.
    EXPECT_TRUE(chat_through(held.front(), "first"));
    EXPECT_TRUE(chat_through(held.back(), "last"));
    const size_t before_leaving = proxy_.proc.out.size();
    for (int i = 0; i < 2; ++i) {
        close_fd(held[size_t(i)].client);
        EXPECT_TRUE(wait_for_close(held[size_t(i)].server));
        // The server closes in turn, as a chat server does when its client has gone.
        ::shutdown(held[size_t(i)].server, SHUT_WR);
    }
    EXPECT_TRUE(wait_for_output_count(proxy_.proc, "  disconnected\n", 2, 3000, before_leaving));
    const relay_pair fresh = connect_pair();
    ASSERT_GE(fresh.server, 0) << proxy_.proc.out.substr(before_leaving);
    EXPECT_TRUE(chat_through(fresh, "fresh"));
    EXPECT_TRUE(chat_through(held[2], "third"));
}

// Whether the last free descriptor goes to a client whose relay then finds none, or to a
// relay so that the accept and the new listener find none, depends on how many the proxy
// holds beside its sessions: one limit of each parity takes both ways.
TEST_F(Descriptors, ClientsBeyondAnEvenLimitAreTurnedAwayAndTheRestGoOn) { crowd_beyond(64); }
TEST_F(Descriptors, ClientsBeyondAnOddLimitAreTurnedAwayAndTheRestGoOn) { crowd_beyond(65); }

TEST_F(Descriptors, AFailedAcceptBringsTheListenerBackOnceDescriptorsAreThere) {
    const relay_pair held = connect_pair();
    ASSERT_GE(held.server, 0);
    ASSERT_TRUE(chat_through(held, "before"));
    rlimit saved;
    ASSERT_EQ(prlimit(proxy_.proc.pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    // No new descriptor at all: the accept fails, and so does each new listener.
    set_descriptor_limit(2, saved.rlim_max);
    const size_t mark = proxy_.proc.out.size();
    const int turned_away = connect_to("127.0.0.1", proxy_.port);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "- accept() failed, continue within one second\n", 3000, mark));
    std::vector<long long> seen = {now_ms()};
    const std::string retry = "- the new listener failed (Too many open files), I try again within one second\n";
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(wait_for_output_count(proxy_.proc, retry, n, 3000, mark)) << proxy_.proc.out.substr(mark);
        seen.push_back(now_ms());
    }
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 800) << i;
    EXPECT_TRUE(chat_through(held, "meanwhile"));

    set_descriptor_limit(saved.rlim_cur, saved.rlim_max);
    const relay_pair fresh = connect_pair();
    ASSERT_GE(fresh.server, 0) << proxy_.proc.out.substr(mark);
    EXPECT_TRUE(chat_through(fresh, "fresh"));
    EXPECT_TRUE(chat_through(held, "after"));
    EXPECT_TRUE(child_running(proxy_.proc));
    EXPECT_EQ(proxy_.proc.err, "");
    close_fd(turned_away);
}
