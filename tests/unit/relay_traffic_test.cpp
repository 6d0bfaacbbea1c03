// The relay's traffic loop over socket pairs: client lines in batches, server frames in
// pieces, each direction on its own, and the end of a side passed on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"
#include "relay/relay_traffic.h"
#include "unit/relay_pairs.h"
#include "support/fake_chat_server.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

std::string random_text(std::mt19937& rng, size_t size) {
    std::string t(size, '\0');
    for (char& c : t) {
        c = char(rng() % 256);
        if (c == '\n') c = 'n';
    }
    return t;
}

// Sends data in pieces of random size (1 to most bytes), from a thread of its own.
std::thread send_in_pieces(int fd, const std::string& data, uint32_t seed, size_t most) {
    return std::thread([fd, &data, seed, most] {
        std::mt19937 rng(seed);
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(data.size() - at, 1 + rng() % most);
            if (!send_all(fd, data.data() + at, n)) return;
            at += n;
        }
    });
}

} // namespace

TEST(RelayTraffic, ClientLinesInAnyPiecesBecomeOneFrameEachInOrder) {
    std::mt19937 rng(7);
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        // Mostly IRC-sized lines, some far longer than a frame holds, some with CR LF.
        const size_t size = i % 50 == 7 ? 65528 + rng() % 10000 : i % 9 == 0 ? 0 : rng() % 600;
        std::string line = random_text(rng, size) + (i % 3 ? "\r\n" : "\n");
        stream += line;
        // A line longer than one frame holds is closed off at 65528 bytes; the rest goes on.
        for (; line.size() > frame_max_plain; line.erase(0, frame_max_plain))
            expected.push_back(line.substr(0, frame_max_plain));
        expected.push_back(line);
    }
    stream += "partial line, never ended";
    relay_rig rig;
    std::thread sender = send_in_pieces(rig.client, stream, 11, 3000);
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string text;
        ASSERT_TRUE(read_frame(rig.server, &text)) << "frame " << i;
        ASSERT_EQ(text, expected[i]) << "frame " << i;
    }
    sender.join();
    // The client's end reaches the server behind its last bytes, which go as a last frame.
    ::shutdown(rig.client, SHUT_WR);
    std::string text;
    ASSERT_TRUE(read_frame(rig.server, &text));
    EXPECT_EQ(text, "partial line, never ended");
    EXPECT_TRUE(wait_for_close(rig.server, 2000));
}

TEST(RelayTraffic, ServerFramesInAnyPiecesPassTheirTextsInOrder) {
    std::mt19937 rng(5);
    std::string stream, expected;
    for (int i = 0; i < 300; ++i) {
        const size_t size = i % 40 == 3 ? frame_max_plain : rng() % 900;
        const std::string text = random_text(rng, size);
        stream += make_frame(text);
        expected += text;
    }
    relay_rig rig;
    std::thread sender = send_in_pieces(rig.server, stream, 3, 5000);
    std::string got;
    EXPECT_TRUE(read_until(rig.client, &got, expected.substr(expected.size() - 16), 10000));
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    sender.join();
}

TEST(RelayTraffic, AClientThatStopsReadingHoldsOnlyItsOwnDirection) {
    relay_rig rig;
    // The server floods the client, which reads nothing, until every buffer on the way is full.
    EXPECT_GT(fill_until_full(rig.server, make_frame(std::string(60000, 'f'))), relay_texts_size);
    // The client's lines still reach the server, every one.
    std::string lines;
    for (int i = 0; i < 600; ++i) lines += "PRIVMSG #c :line " + std::to_string(i) + "\r\n";
    std::thread sender = send_in_pieces(rig.client, lines, 1, 700);
    for (int i = 0; i < 600; ++i) {
        std::string text;
        ASSERT_TRUE(read_frame(rig.server, &text, 5000)) << "line " << i;
        ASSERT_EQ(text, "PRIVMSG #c :line " + std::to_string(i) + "\r\n");
    }
    sender.join();
}

TEST(RelayTraffic, AServerThatStopsReadingHoldsOnlyItsOwnDirection) {
    relay_rig rig;
    EXPECT_GT(fill_until_full(rig.client, std::string(60000, 'g') + "\n"), relay_lines_size + relay_frames_size);
    std::string frames, expected;
    for (int i = 0; i < 600; ++i) {
        const std::string text = ":srv NOTICE me :text " + std::to_string(i) + "\r\n";
        frames += make_frame(text);
        expected += text;
    }
    std::thread sender = send_in_pieces(rig.server, frames, 2, 900);
    std::string got;
    EXPECT_TRUE(read_until(rig.client, &got, ":text 599\r\n", 5000));
    EXPECT_EQ(got, expected);
    sender.join();
}

TEST(RelayTraffic, TheClientsEndIsPassedOnAndTheAnswerStillArrives) {
    relay_rig rig;
    ASSERT_TRUE(send_text(rig.client, "QUIT :bye\r\n"));
    ::shutdown(rig.client, SHUT_WR);
    std::string text;
    ASSERT_TRUE(read_frame(rig.server, &text));
    EXPECT_EQ(text, "QUIT :bye\r\n");
    EXPECT_TRUE(wait_for_close(rig.server, 2000));
    const std::string answer = ":srv NOTICE me :bye\r\nERROR :Closing link\r\n";
    ASSERT_TRUE(send_text(rig.server, make_frame(answer)));
    ::close(rig.server);
    rig.server = -1;
    std::string got;
    EXPECT_TRUE(read_until(rig.client, &got, "link\r\n", 2000));
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(wait_for_close(rig.client, 2000));  // the relay has ended
}

TEST(RelayTraffic, AnIdleRelayHandsBackItsPagesButNeverWhatWaits) {
    relay_pairs p;
    ASSERT_TRUE(open_relay_pairs(&p));
    relay_state& r = p.state;
    std::string text;
    for (int round = 0; round < 3; ++round) {
        // Half a line waits in the buffers: nothing may be handed back.
        ASSERT_TRUE(send_text(p.client, "PRIVMSG #a :half"));
        pump(&r, &r.to_frames);
        EXPECT_FALSE(relay_release_idle(&r));
        ASSERT_TRUE(send_text(p.client, " and the rest\r\n"));
        pump(&r, &r.to_frames);
        ASSERT_TRUE(read_frame(p.server, &text));
        EXPECT_EQ(text, "PRIVMSG #a :half and the rest\r\n");
        ASSERT_TRUE(send_text(p.server, make_frame(":srv PONG :" + std::to_string(round) + "\r\n")));
        pump(&r, &r.to_texts);
        const std::string pong = ":srv PONG :" + std::to_string(round) + "\r\n";
        std::string got;
        EXPECT_TRUE(read_until(p.client, &got, pong, 1000));
        EXPECT_EQ(got, pong);
        // All passed on: the pages go back, and the next round works on fresh ones.
        EXPECT_TRUE(relay_release_idle(&r));
    }
    close_relay_pairs(&p);
}

// What fd has ready now, without waiting.
std::string take_ready(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(n));
    return got;
}

// Sends what fd takes of pending now (most bytes at most), without waiting; the bytes sent.
size_t send_ready(int fd, std::string* pending, size_t most = SIZE_MAX) {
    const size_t n_most = std::min(most, pending->size());
    const ssize_t n = n_most == 0 ? 0 : ::send(fd, pending->data(), n_most, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return 0;
    pending->erase(0, size_t(n));
    return size_t(n);
}

// The server streams frames of every size: while the client takes all, the relay's calls
// grow to their largest; once the client looks away they are small again and the relay stops
// reading when its buffer is full; when it reads again, every text arrives, in order.
TEST(RelayTraffic, AStreamGrowsTheCallsAndAPausedReaderShrinksThemWithNoByteLost) {
    relay_pairs p;
    ASSERT_TRUE(open_relay_pairs(&p));
    relay_state& r = p.state;
    relay_direction& down = r.to_texts;
    ASSERT_TRUE(net_set_nonblocking(down.source, nullptr) && net_set_nonblocking(down.sink, nullptr));
    std::mt19937 rng(9);
    std::string texts, pending, got;
    auto add_frames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string text = random_text(rng, 1 + rng() % frame_max_plain);
            texts += text;
            pending += make_frame(text);
        }
    };
    // Streaming: a frame's worth at a time, the client reading after each turn.
    add_frames(120);
    size_t most = 0;
    while (!pending.empty()) {
        send_ready(p.server, &pending, frame_buffer_size);
        pump(&r, &down);
        got += take_ready(p.client);
        most = std::max(most, down.in_reach);
    }
    EXPECT_EQ(most, relay_texts_most);
    // The client looks away: the relay reads until its buffer is full, then waits.
    add_frames(200);
    for (int idle = 0; idle < 3;) {
        const size_t in_end = down.in_end;
        idle = send_ready(p.server, &pending) == 0 && down.in_end == in_end ? idle + 1 : 0;
        pump(&r, &down);
    }
    EXPECT_EQ(down.in_reach, relay_texts_size);
    EXPECT_EQ(relay_wants(&r, down.source) & net_readable, 0u);
    EXPECT_FALSE(relay_release_idle(&r));
    // It takes a little and looks away again: the calls stay small.
    got += take_ready(p.client);
    for (int turn = 0; turn < 4; ++turn) {
        send_ready(p.server, &pending);
        pump(&r, &down);
    }
    EXPECT_EQ(down.in_reach, relay_texts_size);
    // It reads again: everything arrives.
    for (int turn = 0; turn < 100000 && got.size() < texts.size(); ++turn) {
        send_ready(p.server, &pending);
        pump(&r, &down);
        got += take_ready(p.client);
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(got == texts) << got.size() << " of " << texts.size() << " bytes";
    EXPECT_TRUE(relay_release_idle(&r));
    EXPECT_EQ(down.in_reach, relay_texts_size);
    close_relay_pairs(&p);
}

// Each socket a relay sends on sends at once. A socket that refuses (here one that is not TCP)
// is still relayed; the refusal is one console line for the whole process, however many
// sockets refuse.
TEST(SendAtOnce, ATcpSocketSendsAtOnceAndARefusalIsSaidOnce) {
    const net_socket tcp = net_tcp_socket(nullptr);
    ASSERT_NE(tcp, net_invalid_socket);
    relay_send_at_once(tcp);
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(::getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_EQ(on, 1);
    net_close(tcp);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    net_error error = {};
    EXPECT_FALSE(net_set_no_delay(pair[0], &error));
    EXPECT_EQ(error.code, 10045);

    const std::string dir = make_temp_dir("lumet-send-at-once");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/stdout";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    relay_send_at_once(pair[0]);
    relay_send_at_once(pair[1]);
    console_drain();
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(file);
    const std::string said = read_file(path);
    remove_tree(dir);
    EXPECT_EQ(said,
              "- sending without delay (TCP_NODELAY) refused: Operation not supported on socket; relaying goes on, "
              "but an answer in several pieces may come about 40 ms late (a program that filters this computer's "
              "connections may refuse it)\n");
    close_fd(pair[0]);
    close_fd(pair[1]);
}

namespace {

struct silence_seen {
    std::atomic<int> count{0};
    std::atomic<long long> at{0};
};

void note_silence(const void* context, net_socket client) {
    silence_seen* seen = static_cast<silence_seen*>(const_cast<void*>(context));
    seen->at = now_ms();
    ++seen->count;
    (void)send_text(client, "silent\n");
}

} // namespace

// The silence timer starts at the first line the lines side sends; any whole frame from the
// frames side stops it, a frame begun and not finished does not. It is told once.
TEST(RelayTraffic, AFramesSideSilentAfterTheFirstLineIsToldOnce) {
    constexpr long long limit_ms = 300;
    struct row {
        const char* name;
        bool line;
        std::string answer;
        bool told;
    };
    const std::string frame = make_frame(":srv NOTICE * :hello\r\n");
    const row rows[] = {
        {"silent", true, "", true},
        {"a frame begun", true, frame.substr(0, 5), true},
        {"an empty frame's text", true, make_frame(""), false},
        {"answers", true, frame, false},
        {"no line", false, "", false},
    };
    for (const row& r : rows) {
        silence_seen seen;
        relay_options options = test_options(60000);
        options.silent = note_silence;
        options.silent_context = &seen;
        options.silent_ms = limit_ms;
        relay_rig rig(options);
        pause_ms(100);  // the limit runs from the line, not from the start
        const long long began = now_ms();
        if (r.line) {
            ASSERT_TRUE(send_text(rig.client, "NICK me\r\n")) << r.name;
            std::string line;
            ASSERT_TRUE(read_frame(rig.server, &line)) << r.name;
        }
        ASSERT_TRUE(send_text(rig.server, r.answer)) << r.name;
        pause_ms(int(limit_ms) * 3);
        EXPECT_EQ(seen.count, r.told ? 1 : 0) << r.name;
        if (r.told) {
            EXPECT_GE(seen.at - began, limit_ms) << r.name;
            EXPECT_LE(seen.at - began, 3 * limit_ms) << r.name;
            EXPECT_EQ(recv_up_to(rig.client, 7, 1000), "silent\n") << r.name;
        }
        // The relay goes on: a line still goes through.
        ASSERT_TRUE(send_text(rig.client, "PING :x\r\n")) << r.name;
        std::string line;
        EXPECT_TRUE(read_frame(rig.server, &line)) << r.name;
        EXPECT_EQ(line, "PING :x\r\n") << r.name;
        EXPECT_EQ(seen.count, r.told ? 1 : 0) << r.name;
    }
}

// Bytes of the server that a step before the traffic read behind its own answer are the
// start of the server's stream: a frame and a piece of the next, whose rest comes on the
// socket. The client gets the texts in order, and too much to hold is refused whole.
TEST(RelayTraffic, BytesReadBeforeTheRelayBeganComeFirst) {
    const std::string early = make_frame(":srv 001 you :Welcome\r\n") + make_frame(":srv 002 you :Your host\r\n");
    const size_t cut = early.size() - 9;
    relay_pairs p;
    ASSERT_TRUE(open_relay_pairs(&p));
    ASSERT_TRUE(net_set_nonblocking(p.state.to_frames.source, nullptr));
    ASSERT_TRUE(net_set_nonblocking(p.state.to_frames.sink, nullptr));
    const std::string too_much(relay_texts_size + 1, 'x');
    EXPECT_FALSE(relay_take_early(&p.state, reinterpret_cast<const uint8_t*>(too_much.data()), too_much.size()));
    ASSERT_TRUE(relay_take_early(&p.state, reinterpret_cast<const uint8_t*>(early.data()), cut));
    relay_end end = relay_end::wait_failed;
    std::thread loop([&] { end = relay_traffic(&p.state); });
    ASSERT_TRUE(send_text(p.server, early.substr(cut) + make_frame(":srv 003 you :Created\r\n")));
    std::string got;
    EXPECT_TRUE(read_until(p.client, &got, "Created\r\n", 5000)) << got;
    EXPECT_EQ(got, ":srv 001 you :Welcome\r\n:srv 002 you :Your host\r\n:srv 003 you :Created\r\n");
    close_fd(p.client);
    close_fd(p.server);
    p.client = p.server = -1;
    loop.join();
    EXPECT_EQ(end, relay_end::finished);
    close_relay_pairs(&p);
}
