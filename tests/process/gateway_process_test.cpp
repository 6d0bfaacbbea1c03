// lumet-gateway as a program: a framed peer on one side (this test, speaking as lumet does)
// and a fake IRC server on the other (this test again, in plain text).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/blowfish.h"
#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"
#include "support/child_process.h"
#include "support/stack_harness.h"

namespace sh = stack_harness;

namespace {

std::vector<uint8_t> frame_of(const blowfish_tables& t, const std::string& text) {
    std::vector<uint8_t> frame(frame_head_size + text.size() + frame_tail_room);
    std::memcpy(frame.data() + frame_head_size, text.data(), text.size());
    frame.resize(encode_client_line_with(t, frame.data(), text.size()));
    return frame;
}

bool send_bytes(int fd, const std::vector<uint8_t>& bytes) {
    return sh::send_text(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads exactly size bytes, or fails at the time limit or the end of the stream.
bool read_exact(int fd, uint8_t* out, size_t size, int timeout_ms) {
    size_t have = 0;
    while (have < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        const ssize_t got = recv(fd, out + have, size - have, 0);
        if (got <= 0) return false;
        have += size_t(got);
    }
    return true;
}

// One frame from the gateway, deciphered; false at the end of the stream.
bool read_frame(int fd, std::string* text, size_t* length = nullptr) {
    uint8_t head[2];
    if (!read_exact(fd, head, 2, 5000)) return false;
    const size_t n = size_t(head[0]) << 8 | head[1];
    std::vector<uint8_t> body(n);
    if (!read_exact(fd, body.data(), n, 5000)) return false;
    if (length) *length = n;
    const uint16_t plain = decode_server_frame_with(default_subkey_tables(), body.data(), n);
    text->assign(reinterpret_cast<const char*>(body.data()), plain);
    return true;
}

struct gateway_process : ::testing::Test {
    std::string dir;
    sh::child gateway;
    int irc_listener = -1;
    uint16_t irc_port = 0;
    uint16_t gateway_port = 0;
    std::vector<int> sockets;

    void SetUp() override {
        dir = sh::make_temp_dir("lumet-gateway-test");
        ASSERT_FALSE(dir.empty());
        irc_listener = sh::listen_tcp("127.0.0.1", &irc_port);
        ASSERT_GE(irc_listener, 0);
        sockets.push_back(irc_listener);
    }

    void TearDown() override {
        sh::stop_child(&gateway);
        for (int s : sockets) close(s);
        // A sanitizer report ends the gateway, which a test may not notice by itself.
        EXPECT_EQ(sh::read_file(log()).find("Sanitizer"), std::string::npos);
        if (HasFailure()) std::printf("gateway output:\n%s\n", sh::read_file(log()).c_str());
        sh::remove_tree(dir);
    }

    std::string log() const { return dir + "/gateway.out"; }

    void start_gateway(const std::vector<std::string>& env = {}) {
        gateway_port = sh::free_port("127.0.0.2");
        const std::string listen = "127.0.0.2:" + std::to_string(gateway_port);
        std::vector<std::string> argv = gateway_command();
        argv.insert(argv.end(), {"-l", listen, "-i", "127.0.0.1:" + std::to_string(irc_port)});
        ASSERT_TRUE(sh::start_child(&gateway, argv, log(), {env, false, ""}));
        ASSERT_TRUE(sh::wait_for_file_text(log(), "gateway listening on " + listen, 5000)) << sh::read_file(log());
    }

    int keep(int fd) {
        if (fd >= 0) sockets.push_back(fd);
        return fd;
    }

    void drop(int fd) {
        std::erase(sockets, fd);
        close(fd);
    }

    // A framed connection and the IRC connection the gateway opened for it.
    void connect_pair(int* framed, int* irc) {
        *framed = keep(sh::connect_tcp("127.0.0.2", gateway_port));
        ASSERT_GE(*framed, 0);
        *irc = keep(sh::accept_within(irc_listener, 5000));
        ASSERT_GE(*irc, 0);
    }
};

TEST_F(gateway_process, relays_lines_and_frames_both_ways) {
    start_gateway();
    int framed, irc;
    connect_pair(&framed, &irc);
    const blowfish_tables& t = default_subkey_tables();

    // Two frames in one send reach the IRC server as the plain lines they carry.
    std::vector<uint8_t> both = frame_of(t, "NICK bob\r\n");
    const std::vector<uint8_t> user = frame_of(t, "USER bob 0 * :Bob\r\n");
    both.insert(both.end(), user.begin(), user.end());
    ASSERT_TRUE(send_bytes(framed, both));
    std::string plain;
    ASSERT_TRUE(sh::read_until(irc, &plain, "USER bob 0 * :Bob\r\n", 5000)) << plain;
    EXPECT_EQ(plain, "NICK bob\r\nUSER bob 0 * :Bob\r\n");

    // Each server line is one frame, however the bytes arrive.
    ASSERT_TRUE(sh::send_text(irc, ":srv 001 bob :hi\r\n:srv 002 bob :there\r\npart"));
    usleep(50 * 1000);
    ASSERT_TRUE(sh::send_text(irc, "ial\n"));
    std::string text;
    for (const char* want : {":srv 001 bob :hi\r\n", ":srv 002 bob :there\r\n", "partial\n"}) {
        ASSERT_TRUE(read_frame(framed, &text));
        EXPECT_EQ(text, want);
    }

    // A line longer than one frame holds goes out as frames of at most 65528 bytes.
    std::string huge(frame_max_plain + 99, 'q');
    huge += '\n';
    ASSERT_TRUE(sh::send_text(irc, huge));
    size_t length = 0;
    ASSERT_TRUE(read_frame(framed, &text, &length));
    EXPECT_EQ(length, frame_max_plain + 2);
    EXPECT_EQ(text, huge.substr(0, frame_max_plain));
    ASSERT_TRUE(read_frame(framed, &text));
    EXPECT_EQ(text, huge.substr(frame_max_plain));

    // The server's last words without a newline still arrive, then the link closes.
    ASSERT_TRUE(sh::send_text(irc, "ERROR :bye"));
    shutdown(irc, SHUT_WR);
    ASSERT_TRUE(read_frame(framed, &text));
    EXPECT_EQ(text, "ERROR :bye");
    EXPECT_TRUE(sh::wait_for_close(framed, 5000));
    EXPECT_TRUE(sh::wait_for_file_text(log(), "IRC server left", 5000));
    EXPECT_NE(sh::read_file(log()).find("connection from 127.0.0.1:"), std::string::npos);
}

// Frames that break the format are handled and reported; the link goes on.
TEST_F(gateway_process, bad_frames_are_survived) {
    start_gateway();
    int framed, irc;
    connect_pair(&framed, &irc);
    const blowfish_tables& t = default_subkey_tables();
    std::vector<uint8_t> beyond = {0x00, 0x0a, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0xff, 0xff};
    const std::vector<std::vector<uint8_t>> bad = {{0x00, 0x00}, {0x00, 0x01, 0x7f}, beyond};
    for (const auto& frame : bad) ASSERT_TRUE(send_bytes(framed, frame));
    ASSERT_TRUE(send_bytes(framed, frame_of(t, "PING :still here\r\n")));

    // The too-long plain length is cut to the one block there is.
    std::vector<uint8_t> block(beyond.begin() + 2, beyond.end());
    const uint16_t n = decode_server_frame_with(t, block.data(), block.size());
    ASSERT_EQ(n, 8u);
    const std::string expected = std::string(reinterpret_cast<const char*>(block.data()), 8) + "PING :still here\r\n";
    std::string plain;
    ASSERT_TRUE(sh::read_until(irc, &plain, "PING :still here\r\n", 5000));
    EXPECT_EQ(plain, expected);
    EXPECT_TRUE(sh::wait_for_file_text(log(), "- bad frame from 127.0.0.1:", 5000, 3));
    EXPECT_TRUE(sh::child_running(&gateway));
}

// A peer that vanishes mid-frame or mid-flood ends its own link only.
TEST_F(gateway_process, vanished_peers_end_only_their_link) {
    start_gateway();
    const blowfish_tables& t = default_subkey_tables();
    for (int side = 0; side < 2; ++side) {
        int framed, irc;
        connect_pair(&framed, &irc);
        const std::vector<uint8_t> half = frame_of(t, "PRIVMSG #c :cut short\r\n");
        ASSERT_TRUE(send_bytes(framed, std::vector<uint8_t>(half.begin(), half.begin() + 5)));
        const std::string flood(60000, 'f');
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(sh::send_text(irc, flood + "\n"));
        // A reset rather than an orderly close: the next send toward it fails.
        const linger hard{1, 0};
        const int gone = side == 0 ? framed : irc;
        setsockopt(gone, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        drop(gone);
        EXPECT_TRUE(sh::wait_for_close(side == 0 ? irc : framed, 5000)) << "side " << side;
    }
    EXPECT_TRUE(sh::wait_for_file_text(log(), "closed 127.0.0.1:", 5000, 2));
    ASSERT_TRUE(sh::child_running(&gateway));

    int framed, irc;
    connect_pair(&framed, &irc);
    ASSERT_TRUE(send_bytes(framed, frame_of(t, "PING :after\r\n")));
    std::string plain;
    EXPECT_TRUE(sh::read_until(irc, &plain, "PING :after\r\n", 5000));
}

TEST_F(gateway_process, unreachable_irc_server_closes_the_link) {
    drop(irc_listener);
    irc_listener = -1;
    start_gateway();
    const int framed = keep(sh::connect_tcp("127.0.0.2", gateway_port));
    ASSERT_GE(framed, 0);
    EXPECT_TRUE(sh::wait_for_close(framed, 5000));
    EXPECT_TRUE(sh::wait_for_file_text(log(), "unreachable (Connection refused)", 5000));
    EXPECT_TRUE(sh::child_running(&gateway));
}

// Both ends hold the tables LUMET_SUBKEYS names, not the built-in ones.
TEST_F(gateway_process, tables_from_lumet_subkeys) {
    blowfish_tables own = default_subkey_tables();
    own.p[0] ^= 0x01020304u;
    own.s[3][255] += 7;
    const std::string path = dir + "/subkeys.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (uint32_t w : own.p) std::fprintf(f, "%08x\n", w);
    for (const auto& box : own.s)
        for (uint32_t w : box) std::fprintf(f, "0x%08x,", w);
    std::fclose(f);
    start_gateway({"LUMET_SUBKEYS=" + path});
    int framed, irc;
    connect_pair(&framed, &irc);
    ASSERT_TRUE(send_bytes(framed, frame_of(own, "JOIN #own\r\n")));
    std::string plain;
    ASSERT_TRUE(sh::read_until(irc, &plain, "JOIN #own\r\n", 5000)) << plain;
    EXPECT_EQ(plain, "JOIN #own\r\n");
}

TEST_F(gateway_process, command_line_outcomes) {
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string says;
    };
    const std::string taken = "127.0.0.1:" + std::to_string(irc_port);
    const std::vector<row> rows = {
        {{"-h"}, {}, 0, "usage: lumet-gateway"},
        {{"--help"}, {}, 0, "-i, --irc HOST:PORT"},
        {{"-x"}, {}, 1, "\nError: unknown option \"-x\""},
        {{"-l"}, {}, 1, "\nError: -l needs a value"},
        {{"-l", "127.0.0.2:70000"}, {}, 1, "the port must be a number from 0 to 65535"},
        {{"-l", taken}, {}, 1, "\nError: cannot listen on " + taken + ": Address already in use"},
        {{"-l", "127.0.0.2:0"}, {"LUMET_SUBKEYS=" + dir + "/none"}, 1, "\nError: LUMET_SUBKEYS: subkey tables file"},
    };
    int i = 0;
    for (const row& r : rows) {
        sh::child c;
        std::vector<std::string> argv = gateway_command();
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const std::string out = dir + "/run" + std::to_string(i++) + ".out";
        ASSERT_TRUE(sh::start_child(&c, argv, out, {r.env, false, ""}));
        const bool ended = sh::wait_child_exit(&c, 5000);
        sh::stop_child(&c);
        ASSERT_TRUE(ended) << r.args[0];
        EXPECT_EQ(c.exit_status, r.status) << r.args[0];
        EXPECT_NE(sh::read_file(out).find(r.says), std::string::npos) << sh::read_file(out);
    }
}

} // namespace
