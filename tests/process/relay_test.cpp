// Relaying through the real program: client lines out as frames, server frames back as text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/blowfish.h"
#include "frame/frame_codec.h"
#include "process/expected_text.h"
#include "process/relayed_proxy.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/process_info.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

// The proxy's relaying, one client or a few at a time.
class Relay : public RelayedProxy {};

// Reads frames until their texts add up to size bytes.
std::vector<std::string> read_frames_totalling(int fd, size_t size) {
    std::vector<std::string> frames;
    size_t total = 0;
    std::string text;
    while (total < size && read_frame(fd, &text)) {
        frames.push_back(text);
        total += text.size();
    }
    return frames;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

} // namespace

TEST_F(Relay, SixteenByteLineIsOneTwentyByteFrame) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    const std::string line = "PRIVMSG #a :hi\r\n";
    ASSERT_TRUE(send_text(p.client, line));
    std::string wire(20, '\0');
    ASSERT_TRUE(recv_exact(p.server, wire.data(), 20));
    std::string cipher = line;
    bf_encrypt_blocks(default_subkey_tables(), reinterpret_cast<uint8_t*>(cipher.data()), 16);
    EXPECT_EQ(wire, std::string("\x00\x12", 2) + cipher + std::string("\x10\x00", 2));
    EXPECT_EQ(recv_up_to(p.server, 1, 100), "");  // nothing more
}

// The bytes between a line's end and its last block's end go out as zeros: on a fresh
// relay, whose buffer held whatever the heap gave it, and after a longer line.
TEST_F(Relay, PadBytesAreZero) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    const std::string longer(37, 'L');
    for (const std::string& line : {std::string("A\n"), longer + "\n", std::string("B\n")}) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(send_text(p.client, line));
        const size_t b = (line.size() + 7) & ~size_t(7);
        std::string wire(b + 4, '\0');
        ASSERT_TRUE(recv_exact(p.server, wire.data(), wire.size()));
        EXPECT_EQ(wire.substr(0, 2), std::string({char(0), char(b + 2)}));
        EXPECT_EQ(wire.substr(2 + b), std::string({char(line.size()), char(0)}));
        std::string plain = wire.substr(2, b);
        bf_decrypt_blocks(default_subkey_tables(), reinterpret_cast<uint8_t*>(plain.data()), b);
        EXPECT_EQ(plain, line + std::string(b - line.size(), '\0'));
    }
}

TEST_F(Relay, TwoLinesInOneSegmentAreTwoFramesInOrder) {
    const relay_pair p = connect_pair();
    ASSERT_TRUE(send_text(p.client, "NICK a\r\nUSER a 0 * :A\r\n"));
    std::string first, second;
    ASSERT_TRUE(read_frame(p.server, &first));
    ASSERT_TRUE(read_frame(p.server, &second));
    EXPECT_EQ(first, "NICK a\r\n");
    EXPECT_EQ(second, "USER a 0 * :A\r\n");
}

TEST_F(Relay, ALineArrivingByteByByteIsStillOneFrame) {
    const relay_pair p = connect_pair();
    const std::string line = "JOIN #slow\r\n";
    for (char c : line) {
        ASSERT_TRUE(send_all(p.client, &c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string text;
    ASSERT_TRUE(read_frame(p.server, &text));
    EXPECT_EQ(text, line);
}

TEST_F(Relay, LongLinesArriveWholeInFramesOfAtMost65528Bytes) {
    struct long_case {
        std::string stream;
        std::vector<size_t> frame_sizes;
    };
    auto filler = [](size_t n) {
        std::string s(n, 'a');
        for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
        return s;
    };
    const long_case cases[] = {
        {filler(65527) + "\n", {65528}},
        {filler(65528) + "\n", {65528, 1}},
        {filler(65533) + "xyz\n", {65528, 9}},
        {filler(200000) + "\r\n", {65528, 65528, 65528, 3418}},
        {"short\n" + filler(70000) + "\n" + "end\n", {6, 65528, 4473, 4}},
    };
    for (const long_case& c : cases) {
        const relay_pair p = connect_pair();
        ASSERT_GE(p.server, 0);
        std::thread sender([&] { send_text(p.client, c.stream); });
        const std::vector<std::string> frames = read_frames_totalling(p.server, c.stream.size());
        sender.join();
        EXPECT_EQ(joined(frames), c.stream);
        std::vector<size_t> sizes;
        for (const std::string& f : frames) sizes.push_back(f.size());
        EXPECT_EQ(sizes, c.frame_sizes);
    }
}

TEST_F(Relay, ServerFramesReachTheClientAsPlainText) {
    const relay_pair p = connect_pair();
    const std::string small = ":srv 001 a :Welcome\r\n";
    std::string big(65528, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
    ASSERT_TRUE(send_text(p.server, make_frame(small) + make_frame(big)));
    EXPECT_EQ(recv_up_to(p.client, small.size() + big.size(), 5000), small + big);
}

TEST_F(Relay, OddServerFramesPassOnlyWhatTheyHoldAndTheRelayGoesOn) {
    const blowfish_tables& t = default_subkey_tables();
    auto enciphered = [&](std::string s) {
        bf_encrypt_blocks(t, reinterpret_cast<uint8_t*>(s.data()), s.size() & ~size_t(7));
        return s;
    };
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x00\x00", 2), ""},                                  // frame length 0: skipped
        {std::string("\x00\x02\x00\x00", 4), ""},                          // plain length 0
        {std::string("\x00\x01Z", 3), ""},                                 // too short for a plain length
        // A plain length beyond the ciphertext: the frame is broken, and passes nothing that
        // could run into the next text.
        {std::string("\x00\x0a", 2) + enciphered("ABCDEFGH") + "\xff\xff", ""},
        {std::string("\x00\x05", 2) + "abc" + std::string("\x03\x00", 2), "abc"},       // no whole block
        {std::string("\x00\x0d", 2) + enciphered("12345678xyz") + std::string("\x0b\x00", 2), "12345678xyz"},
    };
    const relay_pair p = connect_pair();
    for (const auto& [frame, text] : cases) {
        const std::string after = "PING :after\r\n";
        ASSERT_TRUE(send_text(p.server, frame + make_frame(after)));
        EXPECT_EQ(recv_up_to(p.client, text.size() + after.size(), 3000), text + after);
    }
}

TEST_F(Relay, TheServersCloseReachesTheClientAndTheRelayEndsWithIt) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  connection from   127.0.0.1 : "));
    const size_t mark = proxy_.proc.out.size();
    close_fd(p.server);
    pairs_.back().server = -1;
    EXPECT_TRUE(wait_for_close(p.client));
    // An IRC client closes once the server has gone; then the relay ends.
    close_fd(p.client);
    pairs_.back().client = -1;
    EXPECT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 2000, mark));
}

TEST_F(Relay, ClientClosingClosesTheServerConnection) {
    const relay_pair p = connect_pair();
    ASSERT_TRUE(send_text(p.client, "QUIT\r\n"));
    close_fd(p.client);
    pairs_.back().client = -1;
    std::string text;
    ASSERT_TRUE(read_frame(p.server, &text));
    EXPECT_EQ(text, "QUIT\r\n");
    // The client's end is passed on; the server closes in turn, and the relay ends.
    EXPECT_TRUE(wait_for_close(p.server));
    close_fd(p.server);
    pairs_.back().server = -1;
    EXPECT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 2000));
}

TEST_F(Relay, APeerResettingMidFrameEndsOnlyItsRelay) {
    const relay_pair a = connect_pair();
    const relay_pair b = connect_pair();
    ASSERT_GE(b.server, 0);
    ASSERT_TRUE(send_text(a.server, std::string("\x00\x22", 2) + "12345"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reset_connection(a.server);
    pairs_[0].server = -1;
    EXPECT_TRUE(wait_for_close(a.client));
    // A client that goes while the server is sending to it ends only its relay too.
    ASSERT_TRUE(send_text(b.client, "PRIVMSG #b :still here\r\n"));
    std::string text;
    ASSERT_TRUE(read_frame(b.server, &text));
    EXPECT_EQ(text, "PRIVMSG #b :still here\r\n");
    ASSERT_TRUE(send_text(b.server, make_frame("PONG\r\n")));
    EXPECT_EQ(recv_up_to(b.client, 6), "PONG\r\n");

    const relay_pair c = connect_pair();
    reset_connection(c.client);
    pairs_.back().client = -1;
    const std::string frame = make_frame(std::string(60000, 'z'));
    for (int i = 0; i < 50 && send_text(c.server, frame); ++i) {
    }
    EXPECT_TRUE(wait_for_close(c.server));
    const relay_pair d = connect_pair();
    ASSERT_TRUE(send_text(d.client, "PING x\r\n"));
    ASSERT_TRUE(read_frame(d.server, &text));
    EXPECT_EQ(text, "PING x\r\n");
}

TEST_F(Relay, WhenBothSidesAreReadyBothGoThrough) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    ASSERT_TRUE(send_text(p.server, make_frame("hello\r\n")));
    ASSERT_EQ(recv_up_to(p.client, 7), "hello\r\n");
    // Both sides become ready while the proxy stands still: a client line, and the server's end.
    ASSERT_EQ(kill(proxy_.proc.pid, SIGSTOP), 0);
    siginfo_t stopped = {};
    ASSERT_EQ(waitid(P_PID, id_t(proxy_.proc.pid), &stopped, WSTOPPED), 0);  // every thread stands still
    ASSERT_TRUE(send_text(p.client, "QUIT\r\n"));
    ::shutdown(p.server, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(proxy_.proc.pid, SIGCONT), 0);
    // The server's end reaches the client, and the client's line still reaches the server.
    EXPECT_TRUE(wait_for_close(p.client));
    std::string text;
    ASSERT_TRUE(read_frame(p.server, &text));
    EXPECT_EQ(text, "QUIT\r\n");
    ::shutdown(p.client, SHUT_WR);
    EXPECT_TRUE(wait_for_close(p.server));
    EXPECT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n"));
}

TEST_F(Relay, AClientLineGoesThroughWhileTheServerNeverPauses) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    // Frames of length 0 pass nothing to the client and keep the server side ready on every
    // pass; the client is still read in each of them.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string empty_frames(65536, '\0');
        while (!stop && send_text(p.server, empty_frames)) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(send_text(p.client, "PRIVMSG #f :through\r\n"));
    std::string text;
    const bool got = read_frame(p.server, &text, 2000);
    stop = true;
    ::shutdown(p.server, SHUT_WR);  // a send still waiting ends at once
    flood.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(text, "PRIVMSG #f :through\r\n");
}

TEST_F(Relay, TwoClientsAreRelayedIndependently) {
    const relay_pair a = connect_pair();
    const relay_pair b = connect_pair();
    ASSERT_GE(a.server, 0);
    ASSERT_GE(b.server, 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(send_text(a.client, "A" + std::to_string(i) + "\n"));
        ASSERT_TRUE(send_text(b.client, "B" + std::to_string(i) + "\n"));
        ASSERT_TRUE(send_text(a.server, make_frame("to a " + std::to_string(i) + "\n")));
        ASSERT_TRUE(send_text(b.server, make_frame("to b " + std::to_string(i) + "\n")));
    }
    for (int i = 0; i < 20; ++i) {
        std::string ta, tb;
        ASSERT_TRUE(read_frame(a.server, &ta));
        ASSERT_TRUE(read_frame(b.server, &tb));
        EXPECT_EQ(ta, "A" + std::to_string(i) + "\n");
        EXPECT_EQ(tb, "B" + std::to_string(i) + "\n");
    }
    std::string to_a, to_b;
    for (int i = 0; i < 20; ++i) {
        to_a += "to a " + std::to_string(i) + "\n";
        to_b += "to b " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(recv_up_to(a.client, to_a.size()), to_a);
    EXPECT_EQ(recv_up_to(b.client, to_b.size()), to_b);
}

TEST_F(Relay, MoreThan1024DescriptorsKeepWorking) {
    constexpr int clients = 600;  // 1200 relay descriptors in the proxy
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4 * clients) GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<relay_pair> all;
    for (int i = 0; i < clients; ++i) {
        all.push_back(connect_pair());
        ASSERT_GE(all.back().server, 0) << i;
    }
    for (int i = clients - 1; i >= 0; i -= 97) {
        ASSERT_TRUE(send_text(all[size_t(i)].client, "LINE " + std::to_string(i) + "\n"));
        std::string text;
        ASSERT_TRUE(read_frame(all[size_t(i)].server, &text));
        EXPECT_EQ(text, "LINE " + std::to_string(i) + "\n");
        ASSERT_TRUE(send_text(all[size_t(i)].server, make_frame("BACK\n")));
        EXPECT_EQ(recv_up_to(all[size_t(i)].client, 5), "BACK\n");
    }
}

TEST(RelayFailover, DefaultHostsAreTriedInRotationOrder) {
    uint16_t port = 0;
    const int listener = listen_on("127.0.4.9", &port);
    ASSERT_GE(listener, 0);
    const std::string p = std::to_string(port);
    proxy_run proxy = start_proxy({"-s", ":" + p}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const size_t mark = proxy.proc.out.size();
    const int client = connect_to("127.0.0.1", proxy.port);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);
    auto failed = [&](const std::string& host, const std::string& next, const std::string& next_dotted) {
        return "- the server " + host + ":" + p + " seems down, I try the next\n- resolv hostname:         " + next +
               " ... ok\n- server:                  " + next_dotted + " : " + p + "\n";
    };
    const std::string expected = failed("0x7f.0.02.9", "0x7f.0.01.9", "127.0.1.9") +
                                 failed("0x7f.0.01.9", "0x7f.0.03.9", "127.0.3.9") +
                                 failed("0x7f.0.03.9", "0x7f.0.04.9", "127.0.4.9") +
                                 "- connected to 0x7f.0.04.9:" + p + " after 4 attempts\n";
    // Three failed attempts, one a second.
    ASSERT_TRUE(wait_for_output(proxy.proc, " after 4 attempts\n", 8000, mark));
    const std::string after = proxy.proc.out.substr(mark);
    EXPECT_EQ(after.substr(after.find('\n') + 1), expected);
    ASSERT_TRUE(send_text(client, "PING\n"));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    EXPECT_EQ(text, "PING\n");
    // The next client goes straight to the host that answered.
    const size_t mark2 = proxy.proc.out.size();
    const int client2 = connect_to("127.0.0.1", proxy.port);
    const int server2 = accept_within(listener);
    EXPECT_GE(server2, 0);
    EXPECT_EQ(proxy.proc.out.find("seems down", mark2), std::string::npos);
    for (int fd : {client, server, client2, server2, listener}) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(RelayFailover, RetriesEndWhenTheClientHasGone) {
    // Bound but not listening: every attempt is refused, and a host outside the family is
    // tried again and again while its client waits.
    uint16_t port = 0;
    const int taken = listen_on("127.0.0.3", &port);
    ASSERT_GE(taken, 0);
    close_fd(taken);
    proxy_run proxy = start_proxy({"-s", "127.0.0.3:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int client = connect_to("127.0.0.1", proxy.port);
    const std::string down = "- the server 127.0.0.3:" + std::to_string(port) + " seems down, I try the next\n";
    ASSERT_TRUE(wait_for_output(proxy.proc, down + "- resolv hostname:         127.0.0.3 ... ok\n"));
    close_fd(client);
    ASSERT_TRUE(wait_for_output(proxy.proc, "  disconnected\n"));
    // Nothing is retried for nobody once the client has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wait_for_output(proxy.proc, "(nothing)", 100);
    const std::string& out = proxy.proc.out;
    EXPECT_EQ(out.substr(out.find("  disconnected\n")), "  disconnected\n");
    stop_program(proxy.proc);
}

// Urgent (out-of-band) data, such as a telnet interrupt, is not part of the stream: the relay
// takes no notice of it, neither by waking for it without end nor in the bytes it passes on.
TEST_F(Relay, UrgentDataNeverMakesARelaySpin) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    ASSERT_TRUE(chat_through(p, "before"));
    ASSERT_EQ(::send(p.client, "!", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(p.server, "!", 1, MSG_OOB), 1);
    pause_ms(200);
    const long before = cpu_time_ms(proxy_.proc.pid);
    pause_ms(1000);
    const long used = cpu_time_ms(proxy_.proc.pid) - before;
    EXPECT_LT(used, 300) << "ms of processor time in one idle second";
    EXPECT_TRUE(chat_through(p, "after"));
}
