// Each end of a relay is passed on through the built program: a client that ends only its
// sending side still gets the server's answer, as a script or `nc -N` does it; a server that
// does the same still gets the client's lines; last words reach a client that is still talking;
// and relays whose clients have gone are let go even while their server reads nothing.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/expected_text.h"
#include "process/namespace_run.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/frame_units.h"
#include "support/process_info.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

struct half_close_run {
    int listener = -1;
    uint16_t server_port = 0;
    proxy_run proxy;
    int client = -1;
    int server = -1;

    half_close_run() {
        listener = listen_on("127.0.0.2", &server_port);
        proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
        client = connect_to("127.0.0.1", proxy.port);
        server = accept_within(listener);
    }
    ~half_close_run() {
        close_fd(client);
        close_fd(server);
        stop_program(proxy.proc);
        close_fd(listener);
    }
};

std::string numbered_line(int i) { return "PRIVMSG #c :line " + std::to_string(i) + " " + std::string(160, 'l') + "\r\n"; }

// Reads frames from fd until its end; how many were numbered lines in order, or -1.
int count_lines(int fd) {
    int n = 0;
    for (std::string text; read_frame(fd, &text, 5000); ++n)
        if (text != numbered_line(n)) return -1;
    return n;
}

} // namespace

TEST(HalfClose, TheServersWholeAnswerReachesTheClient) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    ASSERT_TRUE(send_text(run.client, "QUIT :done\r\n"));
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    std::string text;
    ASSERT_TRUE(read_frame(run.server, &text));
    EXPECT_EQ(text, "QUIT :done\r\n");
    // The client's end reaches the server after its last line.
    EXPECT_TRUE(wait_for_close(run.server, 2000));
    // The server answers as an IRC server does, in several frames, then closes.
    std::string answer;
    for (int i = 0; answer.size() < 1400; ++i) answer += ":srv NOTICE me :closing notice " + std::to_string(i) + "\r\n";
    answer += "ERROR :Closing Link: me (Quit: done)\r\n";
    for (size_t at = 0; at < answer.size(); at += 300) ASSERT_TRUE(send_text(run.server, make_frame(answer.substr(at, 300))));
    close_fd(run.server);
    run.server = -1;
    std::string got;
    EXPECT_TRUE(read_until(run.client, &got, "(Quit: done)\r\n", 3000));
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(wait_for_close(run.client, 2000));
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}

// A server's answer to registration can take a while: one that comes 6 s after the client's
// half-close, past the short quiet limit, still arrives. (The long limit itself, 30 s, is
// held in the unit tests with short limits.)
TEST(HalfClose, ALateAnswerToAClientThatHasEndedStillArrives) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    ASSERT_TRUE(send_text(run.client, "NICK me\r\nUSER me 0 * :me\r\n"));
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    std::string text;
    ASSERT_TRUE(read_frame(run.server, &text));
    ASSERT_TRUE(read_frame(run.server, &text));
    EXPECT_TRUE(wait_for_close(run.server, 2000));  // the client's end, after its lines
    pause_ms(6000);
    const std::string answer = ":srv 001 me :Welcome\r\n";
    ASSERT_TRUE(send_text(run.server, make_frame(answer)));
    ASSERT_EQ(::shutdown(run.server, SHUT_WR), 0);
    std::string got;
    EXPECT_EQ(read_to_end(run.client, &got), 0);
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}

// A burst of many short texts, then the server's close, to a client with a small receive
// buffer that reads only later: every text arrives, then the end, as over a direct connection.
TEST(HalfClose, ABurstBeforeTheServersCloseReachesAClientThatReadsLate) {
    // In a namespace of its own, whose sockets all have small send buffers: what lumet holds
    // then waits for the client in many pieces, as on a slow link. (Under a launcher (wine)
    // the program's sockets are the launcher's, outside any namespace of the test's: there it
    // runs with the system's buffers.)
    if (!program_is_launched()) {
        const namespace_run where = run_in_own_namespace({}, 60000);
        if (where == namespace_run::done) return;
        if (where == namespace_run::unavailable) GTEST_SKIP() << "no network namespace here";
        ASSERT_TRUE(write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096\n"));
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
    std::string texts, wire;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = ":srv 372 me :- burst line " + std::to_string(i) + "\r\n";
        texts += text;
        wire += make_frame(text);
    }
    wire += make_frame("ERROR :Closing link\r\n");
    texts += "ERROR :Closing link\r\n";
    // The server sends it all and closes, however long the client takes.
    std::thread server_side([&] {
        send_text(server, wire);
        close_fd(server);
    });
    pause_ms(300);
    std::string got;
    EXPECT_EQ(read_to_end(client, &got), 0);
    server_side.join();
    EXPECT_EQ(got.size(), texts.size());
    EXPECT_TRUE(got == texts);
    close_fd(client);
    EXPECT_TRUE(wait_for_output(proxy.proc, "  disconnected\n", 2000));
    stop_program(proxy.proc);
    close_fd(listener);
}

// A client pastes a lot, quits, half-closes and, once all of it has reached lumet, closes,
// while its server reads slowly and chats on: its next text meets the closed client, a reset. lumet keeps its side open while
// the server still takes what the system holds for it, so the whole paste and the QUIT
// arrive, as over a direct connection.
TEST(HalfClose, APasteBeforeTheClientsCloseReachesAServerThatReadsSlowly) {
    // Windows does not say what its send queue still holds (net_unsent).
    if (program_is_launched()) GTEST_SKIP() << "the system's send queue is not measured on Windows";
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    std::string paste;
    for (int i = 0; paste.size() < 600000; ++i) paste += numbered_line(i);
    paste += "QUIT :pasted\r\n";
    ASSERT_TRUE(send_text(run.client, paste));
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    // The client goes once lumet's side has taken all of it (on a direct connection, the
    // server's side would hold it then).
    EXPECT_TRUE(eventually(5000, [&] {
        int queued = 1;
        return ::ioctl(run.client, SIOCOUTQ, &queued) == 0 && queued == 0;
    }));
    close_fd(run.client);
    run.client = -1;
    // About 100 KB/s, and a line of chat every 200 ms.
    std::string got;
    std::string wire;
    char buf[4096];
    long long chat_at = now_ms();
    for (;;) {
        pollfd p = {run.server, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) break;
        const ssize_t n = ::recv(run.server, buf, sizeof buf, 0);
        if (n <= 0) break;
        wire.append(buf, size_t(n));
        if (now_ms() >= chat_at) {
            (void)send_text(run.server, make_frame(":srv NOTICE me :still here\r\n"));
            chat_at = now_ms() + 200;
        }
        pause_ms(40);
    }
    auto reader = std::make_unique<frame_reader>();
    reset_frame_reader(reader.get());
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(wire.data());
    for (size_t at = 0; at < wire.size();) {
        frame_status status;
        at += take_frame_bytes(reader.get(), default_subkey_tables(), bytes + at, wire.size() - at, &status);
        if (status == frame_status::text) got.append(reinterpret_cast<const char*>(reader->body), reader->text_size);
    }
    EXPECT_EQ(got.size(), paste.size());
    EXPECT_TRUE(got == paste);
}

TEST(HalfClose, TheServersHalfCloseReachesTheClientWhoseLinesStillGoThrough) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    ASSERT_TRUE(send_text(run.server, make_frame(":srv NOTICE me :going quiet\r\n")));
    ASSERT_EQ(::shutdown(run.server, SHUT_WR), 0);
    std::string got;
    EXPECT_EQ(read_to_end(run.client, &got), 0);
    EXPECT_EQ(got, ":srv NOTICE me :going quiet\r\n");
    // The client is still heard: every later line reaches the server, then the client's end.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(send_text(run.client, numbered_line(i)));
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    EXPECT_EQ(count_lines(run.server), 10);
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}

TEST(HalfClose, BothSidesHalfClosingWithStreamsRunningLoseNothing) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    std::string text;
    for (int i = 0; text.size() < 250000; ++i) text += ":srv NOTICE me :text " + std::to_string(i) + "\r\n";
    std::string lines;
    for (int i = 0; i < 1500; ++i) lines += numbered_line(i);
    // Each side streams and then half-closes, while it reads what the other sends.
    std::thread server_side([&] {
        for (size_t at = 0; at < text.size(); at += 1000) send_text(run.server, make_frame(text.substr(at, 1000)));
        ::shutdown(run.server, SHUT_WR);
    });
    std::thread client_side([&] {
        send_text(run.client, lines);
        ::shutdown(run.client, SHUT_WR);
    });
    int lines_seen = 0;
    std::thread server_reader([&] { lines_seen = count_lines(run.server); });
    std::string got;
    EXPECT_EQ(read_to_end(run.client, &got), 0);  // the end, not a reset
    server_side.join();
    client_side.join();
    server_reader.join();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    EXPECT_EQ(lines_seen, 1500);
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}

TEST(HalfClose, TheServersLastWordsReachAClientThatIsStillTalking) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    // The client says something every 5 ms and reads, until the server's end reaches it.
    std::atomic<bool> end_seen{false};
    std::thread talker([&] {
        for (int i = 0; !end_seen; ++i) {
            if (!send_text(run.client, "PING :" + std::to_string(i) + "\r\n")) return;
            pause_ms(5);
        }
    });
    std::string words;
    for (int i = 0; words.size() < (1 << 20); ++i) words += ":srv 372 me :- message of the day, line " + std::to_string(i) + "\r\n";
    words += "ERROR :Closing link\r\n";
    std::thread server_side([&] {
        for (size_t at = 0; at < words.size(); at += 4000) send_text(run.server, make_frame(words.substr(at, 4000)));
        // Once everything has left, the server closes with the client's lines unread: a reset.
        int queued = 1;
        for (int i = 0; i < 2000 && queued > 0; ++i) {
            ::ioctl(run.server, SIOCOUTQ, &queued);
            if (queued > 0) pause_ms(5);
        }
        close_fd(run.server);
        run.server = -1;
    });
    std::string got;
    const int end = read_to_end(run.client, &got, 10000);
    end_seen = true;
    talker.join();
    server_side.join();
    EXPECT_EQ(end, 0) << "the client's connection failed: " << std::strerror(end);
    EXPECT_EQ(got.size(), words.size());
    EXPECT_TRUE(got == words);
    close_fd(run.client);
    run.client = -1;
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}

TEST(HalfClose, AnAnswerThatKeepsComingPastTheQuietLimitArrivesWhole) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    ASSERT_TRUE(send_text(run.client, "LIST\r\n"));
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    std::string text;
    ASSERT_TRUE(read_frame(run.server, &text));
    ASSERT_TRUE(wait_for_close(run.server, 2000));
    // One line a second for six seconds: quiet never lasts the five.
    std::string answer;
    std::thread server_side([&] {
        for (int i = 0; i < 6; ++i) {
            pause_ms(1000);
            const std::string line = ":srv 322 me #c" + std::to_string(i) + " 1 :topic\r\n";
            answer += line;
            send_text(run.server, make_frame(line));
        }
        answer += ":srv 323 me :End of LIST\r\n";
        send_text(run.server, make_frame(":srv 323 me :End of LIST\r\n"));
        ::shutdown(run.server, SHUT_WR);
    });
    std::string got;
    const int end = read_to_end(run.client, &got, 4000);
    server_side.join();
    EXPECT_EQ(end, 0);
    EXPECT_EQ(got, answer);
}

TEST(HalfClose, RelaysWhoseClientsLeftAServerThatDoesNotReadAreLetGo) {
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    // One relay first, so that what a process starts once (a sanitizer's own thread) is there.
    {
        const int c = connect_to("127.0.0.1", proxy.port);
        const int s = accept_within(listener);
        close_fd(c);
        EXPECT_TRUE(wait_for_close(s));
        close_fd(s);
        EXPECT_TRUE(wait_for_output(proxy.proc, "  disconnected\n"));
    }
    const int fds_before = count_open_fds(proxy.proc.pid);
    // The relay's thread ends just after its line reaches the console: the count is taken
    // once it has.
    int threads_before = count_threads(proxy.proc.pid);
    for (const long long until = now_ms() + 1000; now_ms() < until; pause_ms(20))
        threads_before = std::min(threads_before, count_threads(proxy.proc.pid));
    constexpr int clients = 50;
    std::vector<int> client(clients, -1), server(clients, -1);
    for (int i = 0; i < clients; ++i) {
        client[size_t(i)] = connect_to("127.0.0.1", proxy.port);
        server[size_t(i)] = accept_within(listener);
        ASSERT_GE(server[size_t(i)], 0) << i;
    }
    // Every client floods its server, which reads nothing, until nothing moves any more; then
    // half of them reset, and half close with the server's greeting unread (which resets too:
    // a close whose end waits behind bytes nobody takes is seen by no one).
    const std::string line = numbered_line(0);
    std::vector<std::thread> floods;
    for (int i = 0; i < clients; ++i) {
        floods.emplace_back([&, i] {
            const int fd = client[size_t(i)];
            set_nonblocking(fd);
            for (int idle = 0; idle < 20;) {
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) idle = 0;
                else ++idle, pause_ms(10);
            }
        });
    }
    for (std::thread& t : floods) t.join();
    for (int i = 0; i < clients; i += 2) ASSERT_TRUE(send_text(server[size_t(i)], make_frame(":srv 001 me :hi\r\n")));
    pause_ms(100);
    const size_t mark = proxy.proc.out.size();
    const long long gone_at = now_ms();
    for (int i = 0; i < clients; ++i) {
        if (i % 2) reset_connection(client[size_t(i)]);
        else close_fd(client[size_t(i)]);
    }
    // Within the quiet limit and a margin, each relay ends with its descriptors and thread.
    EXPECT_TRUE(wait_for_output_count(proxy.proc, "  disconnected\n", clients, 15000, mark))
        << proxy.proc.out.substr(mark);
    EXPECT_LT(now_ms() - gone_at, 15000);
    // Under a launcher (wine) the sockets and threads are the launcher's to count.
    if (!program_is_launched()) {
        (void)eventually(3000, [&] { return count_open_fds(proxy.proc.pid) == fds_before; });
        EXPECT_EQ(count_open_fds(proxy.proc.pid), fds_before);
        (void)eventually(3000, [&] { return count_threads(proxy.proc.pid) == threads_before; });
        EXPECT_EQ(count_threads(proxy.proc.pid), threads_before);
    }
    for (int fd : server) close_fd(fd);
    stop_program(proxy.proc);
    close_fd(listener);
}
