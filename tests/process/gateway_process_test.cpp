// lumet-gateway as a program: a framed peer on one side (this test, speaking as lumet does)
// and a fake IRC server on the other (this test again, in plain text).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frame/blowfish.h"
#include "frame/frame_codec.h"
#include "frame/subkey_tables.h"
#include "process/namespace_run.h"
#include "support/child_process.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

struct gateway_process : ::testing::Test {
    std::string dir;
    child_process gateway;
    int irc_listener = -1;
    uint16_t irc_port = 0;
    uint16_t gateway_port = 0;
    std::vector<int> sockets;

    void SetUp() override {
        dir = make_temp_dir("lumet-gateway-test");
        ASSERT_FALSE(dir.empty());
        irc_listener = listen_on("127.0.0.1", &irc_port);
        ASSERT_GE(irc_listener, 0);
        sockets.push_back(irc_listener);
    }

    void TearDown() override {
        stop_program(gateway);
        for (int s : sockets) close_fd(s);
        // A sanitizer report ends the gateway, which a test may not notice by itself.
        EXPECT_EQ(read_file(log()).find("Sanitizer"), std::string::npos);
        if (HasFailure()) std::printf("gateway output:\n%s\n", read_file(log()).c_str());
        remove_tree(dir);
    }

    std::string log() const { return dir + "/gateway.out"; }

    // On a port the system chooses, which the gateway names; in front of the test's IRC
    // server unless irc says otherwise.
    void start_gateway(const std::vector<std::string>& env = {}, std::string irc = "") {
        if (irc.empty()) irc = "127.0.0.1:" + std::to_string(irc_port);
        std::vector<std::string> argv = gateway_command();
        argv.insert(argv.end(), {"-l", "127.0.0.2:0", "-i", irc});
        gateway = start_logged_command(argv, log(), env);
        ASSERT_GT(gateway.pid, 0);
        const std::string head = "gateway listening on 127.0.0.2:";
        ASSERT_TRUE(wait_for_file_text(log(), ", IRC server " + irc + "\n", 5000)) << read_file(log());
        const std::string out = read_file(log());
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        const int port = std::atoi(out.c_str() + at + head.size());
        ASSERT_GT(port, 0) << out;
        ASSERT_LT(port, 65536) << out;
        gateway_port = uint16_t(port);
    }

    int keep(int fd) {
        if (fd >= 0) sockets.push_back(fd);
        return fd;
    }

    void forget(int fd) { std::erase(sockets, fd); }

    // A framed connection and the IRC connection the gateway opened for it.
    void connect_pair(int* framed, int* irc) {
        *framed = keep(connect_to("127.0.0.2", gateway_port));
        ASSERT_GE(*framed, 0);
        *irc = keep(accept_within(irc_listener, 5000));
        ASSERT_GE(*irc, 0);
    }
};

TEST_F(gateway_process, relays_lines_and_frames_both_ways) {
    start_gateway();
    int framed, irc;
    connect_pair(&framed, &irc);
    const blowfish_tables& t = default_subkey_tables();

    // Two frames in one send reach the IRC server as the plain lines they carry.
    ASSERT_TRUE(send_text(framed, make_frame("NICK bob\r\n", t) + make_frame("USER bob 0 * :Bob\r\n", t)));
    std::string plain;
    ASSERT_TRUE(read_until(irc, &plain, "USER bob 0 * :Bob\r\n", 5000)) << plain;
    EXPECT_EQ(plain, "NICK bob\r\nUSER bob 0 * :Bob\r\n");

    // Each server line is one frame, however the bytes arrive.
    ASSERT_TRUE(send_text(irc, ":srv 001 bob :hi\r\n:srv 002 bob :there\r\npart"));
    usleep(50 * 1000);
    ASSERT_TRUE(send_text(irc, "ial\n"));
    std::string text;
    for (const char* want : {":srv 001 bob :hi\r\n", ":srv 002 bob :there\r\n", "partial\n"}) {
        ASSERT_TRUE(read_frame(framed, &text));
        EXPECT_EQ(text, want);
    }

    // A line longer than one frame holds goes out as frames of at most 65528 bytes.
    std::string huge(frame_max_plain + 99, 'q');
    huge += '\n';
    ASSERT_TRUE(send_text(irc, huge));
    std::string wire;
    ASSERT_TRUE(read_frame(framed, &text, 5000, &wire));
    EXPECT_EQ(wire.size(), frame_head_size + frame_max_plain + 2);
    EXPECT_EQ(text, huge.substr(0, frame_max_plain));
    ASSERT_TRUE(read_frame(framed, &text));
    EXPECT_EQ(text, huge.substr(frame_max_plain));

    // The server's last words without a newline still arrive, then the link closes.
    ASSERT_TRUE(send_text(irc, "ERROR :bye"));
    shutdown(irc, SHUT_WR);
    ASSERT_TRUE(read_frame(framed, &text));
    EXPECT_EQ(text, "ERROR :bye");
    EXPECT_TRUE(wait_for_close(framed, 5000));
    ::shutdown(framed, SHUT_WR);  // lumet passes the end on to its client, which ends too
    EXPECT_TRUE(wait_for_file_text(log(), "IRC server left", 5000));
    EXPECT_NE(read_file(log()).find("connection from 127.0.0.1:"), std::string::npos);
}

// A frame of length 0 is skipped; the link goes on.
TEST_F(gateway_process, empty_frames_are_skipped) {
    start_gateway();
    int framed, irc;
    connect_pair(&framed, &irc);
    const blowfish_tables& t = default_subkey_tables();
    ASSERT_TRUE(send_text(framed, std::string("\x00\x00", 2) + make_frame("", t) + make_frame("PING :a\r\n", t)));
    std::string plain;
    ASSERT_TRUE(read_until(irc, &plain, "PING :a\r\n", 5000));
    EXPECT_EQ(plain, "PING :a\r\n");
    EXPECT_EQ(read_file(log()).find("bad frame"), std::string::npos);
}

// Past a frame that breaks the format nothing says where the next frame starts: the link
// ends, with one console line, whatever follows.
TEST_F(gateway_process, a_bad_frame_ends_the_link_with_one_line) {
    start_gateway();
    const blowfish_tables& t = default_subkey_tables();
    const std::string one_byte("\x00\x01\x7f", 3);
    std::string flood;
    while (flood.size() < (1 << 20)) flood += one_byte;
    struct row {
        std::string bad;
        const char* reason;
    };
    const row rows[] = {
        {one_byte, "bad frame (frame length 1)"},
        {std::string("\x00\x0a" "ABCDEFGH" "\x09\x00", 12), "bad frame (frame length 10)"},  // plain length 9
        {std::string("\x00\x03\x2a\xb4\xdd", 5), "bad frame (frame length 3)"},
        {flood, "bad frame (frame length 1)"},  // 1 MiB of one-byte frames
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reason);
        int framed, irc;
        connect_pair(&framed, &irc);
        // The link may close before all of it is taken: a failed send is fine.
        (void)send_text(framed, make_frame("PING :before\r\n", t) + r.bad + make_frame("PING :after\r\n", t));
        EXPECT_EQ(recv_up_to(irc, 4096, 5000), "PING :before\r\n");
        EXPECT_TRUE(wait_for_close(framed, 5000));
    }
    EXPECT_TRUE(wait_for_file_text(log(), ": bad frame (frame length", 5000, std::size(rows)));
    const std::string out = read_file(log());
    EXPECT_EQ(count_text(out, ": bad frame (frame length"), std::size(rows)) << out;
    for (const row& r : rows) EXPECT_NE(out.find(std::string(": ") + r.reason + "\n"), std::string::npos) << out;
    EXPECT_EQ(count_text(out, "\n"), 1 + 2 * std::size(rows)) << out;  // listening, then connection and closed
    EXPECT_TRUE(child_running(gateway));
}

// A peer that vanishes mid-frame or mid-flood ends its own link only.
TEST_F(gateway_process, vanished_peers_end_only_their_link) {
    start_gateway();
    const blowfish_tables& t = default_subkey_tables();
    for (int side = 0; side < 2; ++side) {
        int framed, irc;
        connect_pair(&framed, &irc);
        ASSERT_TRUE(send_text(framed, make_frame("PRIVMSG #c :cut short\r\n", t).substr(0, 5)));
        const std::string flood(60000, 'f');
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(send_text(irc, flood + "\n"));
        // A reset rather than an orderly close: the next send toward it fails.
        const int gone = side == 0 ? framed : irc;
        forget(gone);
        reset_connection(gone);
        // The other side hears the end, and ends in turn.
        const int other = side == 0 ? irc : framed;
        EXPECT_TRUE(wait_for_close(other, 5000)) << "side " << side;
        ::shutdown(other, SHUT_WR);
    }
    EXPECT_TRUE(wait_for_file_text(log(), "closed 127.0.0.1:", 5000, 2));
    ASSERT_TRUE(child_running(gateway));

    int framed, irc;
    connect_pair(&framed, &irc);
    ASSERT_TRUE(send_text(framed, make_frame("PING :after\r\n", t)));
    std::string plain;
    EXPECT_TRUE(read_until(irc, &plain, "PING :after\r\n", 5000));
}

// A link whose IRC server cannot be reached closes with the reason, and one whose lumet side
// resets meanwhile says so, not that the IRC server failed.
TEST_F(gateway_process, a_link_that_ends_while_the_irc_server_is_reached_says_why) {
    uint16_t refusing_port = 0;
    close_fd(listen_on("127.0.0.3", &refusing_port));
    std::vector<int> fillers;
    uint16_t silent_port = 0;
    const int silent = keep(listen_unanswering("127.0.0.6", &silent_port, &fillers));
    ASSERT_GE(silent, 0);
    for (int fd : fillers) keep(fd);
    struct row {
        std::string irc;
        bool lumet_resets;
        std::string says;
    };
    const std::string refusing = "127.0.0.3:" + std::to_string(refusing_port);
    const std::string unanswering = "127.0.0.6:" + std::to_string(silent_port);
    const row rows[] = {
        {refusing, false, ": IRC server " + refusing + " unreachable (Connection refused)\n"},
        {unanswering, true, ": lumet side failed while the IRC server " + unanswering + " was being reached\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.irc);
        start_gateway({}, r.irc);
        const int framed = keep(connect_to("127.0.0.2", gateway_port));
        ASSERT_GE(framed, 0);
        ASSERT_TRUE(wait_for_file_text(log(), "connection from 127.0.0.1:", 5000));
        if (r.lumet_resets) {
            forget(framed);
            reset_connection(framed);
        } else {
            EXPECT_TRUE(wait_for_close(framed, 5000));
        }
        EXPECT_TRUE(wait_for_file_text(log(), r.says, 5000)) << read_file(log());
        EXPECT_EQ(read_file(log()).find("Success"), std::string::npos) << read_file(log());
        EXPECT_TRUE(child_running(gateway));
        stop_program(gateway);
        std::remove(log().c_str());
    }
}

// A link that this machine cannot connect on (no local port left) says so, and does not blame
// the IRC server.
TEST_F(gateway_process, a_local_failure_is_not_the_irc_servers) {
    const namespace_run where = run_in_own_namespace({}, 30000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces here";
    if (where == namespace_run::done) return;
    start_gateway();
    // Two local ports for connections from here on; lumet's side comes from ports of its own.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001\n";
    ASSERT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"), "40000\t40001\n");
    for (uint16_t i = 0; i < 2; ++i) {
        ASSERT_GE(keep(connect_from("127.0.0.1", "127.0.0.2", gateway_port, uint16_t(30001 + i))), 0);
        ASSERT_GE(keep(accept_within(irc_listener, 5000)), 0);
    }
    const int third = keep(connect_from("127.0.0.1", "127.0.0.2", gateway_port, 30003));
    ASSERT_GE(third, 0);
    EXPECT_TRUE(wait_for_close(third, 5000));
    const std::string irc = "127.0.0.1:" + std::to_string(irc_port);
    EXPECT_TRUE(wait_for_file_text(log(), "closed 127.0.0.1:30003: no connection to the IRC server " + irc +
                                              " from this machine (Can't assign requested address)\n",
                                   5000))
        << read_file(log());
    EXPECT_EQ(read_file(log()).find("unreachable"), std::string::npos) << read_file(log());
}

// As with "lumet-gateway | head -1": the reader of its output has gone, and the links go on.
TEST_F(gateway_process, a_closed_standard_output_does_not_end_the_gateway) {
    std::vector<std::string> argv = gateway_command();
    argv.insert(argv.end(), {"-l", "127.0.0.2:0", "-i", "127.0.0.1:" + std::to_string(irc_port)});
    gateway = start_command(argv);
    ASSERT_GT(gateway.pid, 0);
    ASSERT_TRUE(wait_for_output(gateway, ", IRC server ")) << gateway.out << gateway.err;
    const std::string head = "gateway listening on 127.0.0.2:";
    ASSERT_NE(gateway.out.find(head), std::string::npos) << gateway.out;
    gateway_port = uint16_t(std::atoi(gateway.out.c_str() + gateway.out.find(head) + head.size()));
    close_fd(gateway.stdout_fd);
    gateway.stdout_fd = -1;
    const blowfish_tables& t = default_subkey_tables();
    for (int round = 0; round < 3; ++round) {
        int framed, irc;
        connect_pair(&framed, &irc);
        ASSERT_TRUE(send_text(framed, make_frame("PING :" + std::to_string(round) + "\r\n", t)));
        std::string plain;
        EXPECT_TRUE(read_until(irc, &plain, "\r\n", 5000)) << "round " << round;
        forget(framed);
        close_fd(framed);
        EXPECT_TRUE(wait_for_close(irc, 5000)) << "round " << round;
    }
    EXPECT_TRUE(child_running(gateway));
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
    ASSERT_TRUE(send_text(framed, make_frame("JOIN #own\r\n", own)));
    std::string plain;
    ASSERT_TRUE(read_until(irc, &plain, "JOIN #own\r\n", 5000)) << plain;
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
        {{"--version"}, {}, 0, "lumet-gateway 0.2.2\n"},
        {{"-l", "127.0.0.2:70000"}, {}, 1, "the port must be a number from 1 to 65535, or 0 for any free one"},
        {{"-i", "127.0.0.1:0"}, {}, 1, "the port must be a number from 1 to 65535\n"},
        {{"-l", taken}, {}, 1, "\nError: cannot listen on " + taken + ": Address already in use"},
        {{"-l", "127.0.0.2:0"}, {"LUMET_SUBKEYS=" + dir + "/none"}, 1, "\nError: LUMET_SUBKEYS: subkey tables file"},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv = gateway_command();
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        child_process c = start_command(argv, r.env);
        ASSERT_GT(c.pid, 0);
        close_stdin(c);
        const int status = wait_for_exit(c, 5000);
        ASSERT_NE(status, -1) << r.args[0];
        EXPECT_EQ(status, r.status) << r.args[0];
        EXPECT_NE((c.out + c.err).find(r.says), std::string::npos) << c.out << c.err;
    }
}

// Another program that reuses addresses too listens on the gateway's port between its bind
// and its listen (through the socket shim, so no race decides it): the gateway ends with the
// reason, as for a port taken before it started, and never says it listens.
TEST_F(gateway_process, a_failed_listen_ends_the_gateway) {
    if (program_is_launched()) GTEST_SKIP() << "the failing listen() is a Linux library's";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    std::vector<std::string> argv = gateway_command();
    argv.insert(argv.end(), {"-l", "127.0.0.2:0", "-i", "127.0.0.1:" + std::to_string(irc_port)});
    child_process c =
        start_command(argv, {"LD_PRELOAD=" LUMET_SOCKET_SHIM, "LUMET_SHIM_LISTEN_TAKEN=1", asan_options});
    ASSERT_GT(c.pid, 0);
    close_stdin(c);
    EXPECT_EQ(wait_for_exit(c, 5000), 1);
    EXPECT_EQ(c.out, "\nError: cannot listen on 127.0.0.2:0: Address already in use\n") << c.err;
}

} // namespace

TEST_F(gateway_process, a_half_close_from_lumet_is_passed_on_and_the_answer_still_arrives) {
    start_gateway();
    int framed, irc;
    connect_pair(&framed, &irc);
    ASSERT_TRUE(send_text(framed, make_frame("QUIT :done\r\n")));
    ASSERT_EQ(::shutdown(framed, SHUT_WR), 0);
    std::string plain;
    EXPECT_TRUE(read_until(irc, &plain, "QUIT :done\r\n", 5000));
    // The end reaches the IRC server after the last line, and its answer still goes back.
    EXPECT_TRUE(wait_for_close(irc, 3000));
    ASSERT_TRUE(send_text(irc, ":srv NOTICE me :bye\r\nERROR :Closing Link\r\n"));
    close_fd(irc);
    forget(irc);
    std::string text;
    ASSERT_TRUE(read_frame(framed, &text));
    EXPECT_EQ(text, ":srv NOTICE me :bye\r\n");
    ASSERT_TRUE(read_frame(framed, &text));
    EXPECT_EQ(text, "ERROR :Closing Link\r\n");
    EXPECT_TRUE(wait_for_close(framed, 3000));
    EXPECT_TRUE(wait_for_file_text(log(), "lumet side left", 3000)) << read_file(log());
}
