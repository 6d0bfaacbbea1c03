// A relay end to end over real sockets: a client line out as a frame, a frame back as text,
// and the move over refused default hosts to the one that answers.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "process/expected_text.h"
#include "support/fake_chat_server.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

std::string server_lines(const std::string& host, const std::string& dotted, uint16_t port) {
    return "- resolv hostname:         " + host + " ... ok\n- server:                  " + dotted + " : " +
           std::to_string(port) + "\n";
}

// The log file header for the local time t.
std::string log_header(std::time_t t) {
    std::tm local;
    localtime_r(&t, &local);
    char text[200];
    std::snprintf(text, sizeof text,
                  "----------------------------------\nLog file appended at:\n  %02d/%02d/%02d   (dd/mm/yy)\n"
                  "  %02d:%02d:%02d\n----------------------------------\n\n",
                  local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

} // namespace

TEST(RelayWire, LineGoesOutAsOneFrameAndAFrameComesBackAsText) {
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run run = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)});
    ASSERT_GT(run.proc.pid, 0) << run.proc.out << run.proc.err;
    const int client = connect_to("127.0.0.1", run.port);
    ASSERT_GE(client, 0);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);

    const std::string line = "PRIVMSG #a :hi\r\n";
    ASSERT_TRUE(send_text(client, line));
    std::string text, wire;
    ASSERT_TRUE(read_frame(server, &text, 5000, &wire));
    EXPECT_EQ(text, line);
    // 16 bytes: frame length 00 12, two blocks, plain length 10 00 low byte first.
    ASSERT_EQ(wire.size(), 20u);
    EXPECT_EQ(wire.substr(0, 2), std::string("\x00\x12", 2));
    EXPECT_EQ(wire.substr(18, 2), std::string("\x10\x00", 2));
    EXPECT_NE(wire.substr(2, 16), line);

    const std::string reply = ":orvix 001 me :Welcome\r\n";
    ASSERT_TRUE(send_text(server, make_frame(reply)));
    EXPECT_EQ(recv_up_to(client, reply.size(), 5000), reply);

    // The server leaving ends the relay: the client is closed and the console says so.
    close_fd(server);
    EXPECT_TRUE(wait_for_close(client));
    EXPECT_TRUE(wait_for_output(run.proc, "  disconnected\n"));
    close_fd(client);
    close_fd(listener);
    stop_program(run.proc);
}

TEST(RelayWire, RefusedDefaultHostsAreSkippedInRotationOrder) {
    // Only the fourth host of the rotation (02, 01, 03, 04) listens.
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.4.9", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run run = start_proxy({"-s", ":" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(run.proc.pid, 0) << run.proc.out << run.proc.err;
    const size_t started = run.proc.out.size();
    const int client = connect_to("127.0.0.1", run.port);
    ASSERT_GE(client, 0);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);

    const std::string p = std::to_string(server_port);
    struct step {
        const char* failed;
        const char* next;
        const char* dotted;
    };
    std::string expected;
    for (const step& s : {step{"02", "01", "127.0.1.9"}, step{"01", "03", "127.0.3.9"}, step{"03", "04", "127.0.4.9"}})
        expected += "- the server 0x7f.0." + std::string(s.failed) + ".9:" + p + " seems down, I try the next\n" +
                    server_lines("0x7f.0." + std::string(s.next) + ".9", s.dotted, server_port);
    ASSERT_TRUE(wait_for_output(run.proc, "127.0.4.9 : " + p + "\n", 5000, started)) << run.proc.out;
    const size_t announced = run.proc.out.find('\n', started) + 1;
    EXPECT_EQ(run.proc.out.substr(announced), expected);

    // The relay works over the host that answered.
    ASSERT_TRUE(send_text(client, "PING x\n"));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    EXPECT_EQ(text, "PING x\n");
    close_fd(client);
    close_fd(server);
    close_fd(listener);
    stop_program(run.proc);
}

TEST(RelayWire, ClientLeavingStopsTheRetriesOfADownServer) {
    // A host outside the default family is tried again and again, until nobody waits for it.
    const uint16_t down_port = free_port("127.0.0.2");
    proxy_run run = start_proxy({"-s", "127.0.0.2:" + std::to_string(down_port)});
    ASSERT_GT(run.proc.pid, 0) << run.proc.out << run.proc.err;
    const int client = connect_to("127.0.0.1", run.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(wait_for_output(run.proc, "- the server 127.0.0.2:" + std::to_string(down_port) + " seems down"));
    close_fd(client);
    EXPECT_TRUE(wait_for_output(run.proc, "  disconnected\n"));
    stop_program(run.proc);
}

TEST(RelayWire, LogFileHoldsTheTrafficBytesAsTheyAre) {
    // Carriage returns and newlines reach the file untranslated, in both directions.
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    const std::string dir = make_temp_dir();
    const std::time_t before = std::time(nullptr);
    proxy_run run = start_proxy({"-l", "-s", "127.0.0.2:" + std::to_string(server_port)}, {}, dir);
    const std::time_t after = std::time(nullptr);
    ASSERT_GT(run.proc.pid, 0) << run.proc.out << run.proc.err;
    const int client = connect_to("127.0.0.1", run.port);
    ASSERT_GE(client, 0);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(send_text(client, "NICK a\r\n"));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    ASSERT_TRUE(send_text(server, make_frame("PING :b\r\n")));
    ASSERT_EQ(recv_up_to(client, 9, 5000), "PING :b\r\n");
    close_fd(server);
    ASSERT_TRUE(wait_for_close(client));
    ASSERT_TRUE(wait_for_output(run.proc, "  disconnected\n"));
    // The disconnection record follows the console line: give it a moment before the stop.
    const std::string last = "### DISCONNECTED ###\n";
    std::string log;
    for (int i = 0; i < 100; ++i) {
        log = read_file(dir + "/zandor_irc.log");
        if (log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_program(run.proc);

    const std::string header = log.substr(0, log_header(before).size());
    EXPECT_TRUE(header == log_header(before) || header == log_header(after)) << header;
    const std::string records = "\n### CLIENT\nNICK a\r\n\n### SERVER\nPING :b\r\n### DISCONNECTED ###\n";
    ASSERT_GE(log.size(), records.size());
    EXPECT_EQ(log.substr(log.size() - records.size()), records);
    close_fd(client);
    close_fd(listener);
    remove_tree(dir);
}
