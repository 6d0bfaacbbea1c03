// How a relay ends, through the built program: a client that looks away still gets the
// server's last words, however long it takes to read them (within the stall limit); a trickle
// after one side has ended holds the relay no longer than the quiet limit that holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "process/expected_text.h"
#include "process/namespace_run.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

std::string numbered_text(int i) {
    std::string text = ":srv 372 me :- message of the day, line " + std::to_string(i) + " ";
    return text + std::string(78 - text.size(), 'm') + "\r\n";  // 80 bytes
}

} // namespace

// The server sends 2,000 lines (160 KB) and ends; the client, whose buffers are small, looks
// away for 9 s, longer than the quiet limit, then reads: every line arrives whole, in order,
// then the end, as over a direct connection.
TEST(RelayEndsProcess, APausedReaderGetsTheServersLastWords) {
    // In a namespace of its own, whose sockets all have small buffers: lumet holds most of
    // the words while the client looks away. (Under a launcher (wine) the program's sockets
    // are outside the test's namespace: there the client's receive buffer alone is small.)
    if (!program_is_launched()) {
        const namespace_run where = run_in_own_namespace({}, 60000);
        if (where == namespace_run::done) return;
        if (where == namespace_run::unavailable) GTEST_SKIP() << "no network namespace here";
        ASSERT_TRUE(write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096\n"));
        ASSERT_TRUE(write_file("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096\n"));
    }
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int client = connect_with_small_buffer(proxy.port, 4096);
    ASSERT_GE(client, 0);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);
    std::string words, wire;
    for (int i = 0; i < 2000; ++i) {
        words += numbered_text(i);
        wire += make_frame(numbered_text(i));
    }
    ASSERT_EQ(words.size(), 160000u);
    // lumet takes it all (its buffer holds it), and the server ends.
    ASSERT_TRUE(send_text(server, wire));
    ASSERT_EQ(::shutdown(server, SHUT_WR), 0);
    pause_ms(9000);
    std::string got;
    EXPECT_EQ(read_to_end(client, &got, 10000), 0);
    size_t whole = 0;
    for (size_t at = 0; at < got.size() && got.compare(at, 80, words, at, 80) == 0; at += 80) ++whole;
    EXPECT_EQ(whole, 2000u) << got.size() << " bytes arrived";
    EXPECT_EQ(got.size(), words.size());
    EXPECT_TRUE(got == words);
    close_fd(client);
    close_fd(server);
    EXPECT_TRUE(wait_for_output(proxy.proc, "  disconnected\n", 5000));
    stop_program(proxy.proc);
    close_fd(listener);
}

// Once one side has ended, a byte a second from the other that makes no whole unit (a line
// with no end after the server's end; a frame that claims 65,535 bytes after the client's
// end) no longer holds the relay: it ends within three times the limit that holds, the quiet
// limit (5 s) or, while a client that has ended waits for its server's answer, the answer
// limit (30 s).
TEST(RelayEndsProcess, ATrickleAfterASidesEndNoLongerHoldsTheRelay) {
    struct trickle_case {
        const char* name;
        bool server_ends;  // else the client ends, and the server trickles
        long long limit_ms;
        int client = -1;
        int server = -1;
    };
    std::vector<trickle_case> cases = {
        {"a line without its end, after the server's end", true, 5000},
        {"a frame that never completes, after the client's end", false, 30000},
    };
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    for (trickle_case& c : cases) {
        c.client = connect_to("127.0.0.1", proxy.port);
        c.server = accept_within(listener);
        ASSERT_GE(c.server, 0) << c.name;
        if (c.server_ends) {
            ASSERT_TRUE(send_text(c.server, make_frame(":srv NOTICE me :bye\r\n")));
            ASSERT_EQ(::shutdown(c.server, SHUT_WR), 0);
            std::string got;
            EXPECT_EQ(read_to_end(c.client, &got, 10000), 0) << c.name;
            ASSERT_TRUE(send_text(c.client, "PRIVMSG #c :"));
        } else {
            ASSERT_TRUE(send_text(c.client, "NICK me\r\n"));
            ASSERT_EQ(::shutdown(c.client, SHUT_WR), 0);
            std::string text;
            ASSERT_TRUE(read_frame(c.server, &text)) << c.name;
            EXPECT_TRUE(wait_for_close(c.server, 3000)) << c.name;
            ASSERT_TRUE(send_text(c.server, std::string("\xff\xff", 2)));
        }
    }
    // A byte a second from each until its relay has let it go (its other end sees the close).
    const long long start = now_ms();
    std::vector<long long> ended_after(cases.size(), -1);
    for (size_t left = cases.size(); left > 0 && now_ms() - start < 100000;) {
        for (size_t i = 0; i < cases.size(); ++i) {
            trickle_case& c = cases[i];
            if (ended_after[i] >= 0) continue;
            (void)::send(c.server_ends ? c.client : c.server, "x", 1, MSG_NOSIGNAL);
            if (wait_for_close(c.server_ends ? c.server : c.client, int(1000 / cases.size()))) {
                ended_after[i] = now_ms() - start;
                --left;
            }
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_GE(ended_after[i], 0) << "still held after " << now_ms() - start << " ms";
        EXPECT_LT(ended_after[i], 3 * cases[i].limit_ms);
        close_fd(cases[i].client);
        close_fd(cases[i].server);
    }
    stop_program(proxy.proc);
    close_fd(listener);
}
