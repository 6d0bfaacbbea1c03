// Standard output that nobody reads (a pipe not read, a terminal paused with Ctrl-S): new
// clients are still served and their traffic flows; once it is read again it shows whole
// lines only and one line with the count of those dropped. Standard output whose reader has
// gone ends nothing either.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/relayed_proxy.h"

namespace {

struct console_count {
    long lines = 0;            // connection and disconnection lines shown
    long records = 0;          // -o records shown
    long dropped_lines = 0;    // as the notices say
    long dropped_records = 0;
    int notices = 0;
    std::string wrong;         // the first line that is none of the expected ones
};

class StalledConsole : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        listener_ = listen_on("127.0.0.2", &server_port_, 512);
        ASSERT_GE(listener_, 0);
        std::vector<std::string> args = {"-s", "127.0.0.2:" + std::to_string(server_port_)};
        if (GetParam()) args.push_back("-o");
        proxy_ = start_proxy(args, {loopback_template});
        ASSERT_GT(proxy_.proc.pid, 0) << child_report(proxy_.proc);
        // A small pipe fills at once; from here on nobody reads it until the test says.
        ASSERT_GE(fcntl(proxy_.proc.stdout_fd, F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
        // The chat server: takes every connection; closes it at once unless told to keep it.
        server_ = std::thread([this] {
            while (!stop_) {
                const int fd = accept_within(listener_, 100);
                if (fd < 0) continue;
                std::lock_guard<std::mutex> hold(lock_);
                ++accepted_;
                if (keep_) kept_.push_back(fd);
                else close_fd(fd);
            }
        });
    }

    void TearDown() override {
        stop_ = true;
        server_.join();
        for (int fd : kept_) close_fd(fd);
        stop_program(proxy_.proc);
        close_fd(listener_);
    }

    // The next connection the server kept, within timeout_ms; -1 if none came.
    int kept_connection(size_t index, int timeout_ms = 5000) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (kept_.size() > index) return kept_[index];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void close_kept(size_t index) {
        std::lock_guard<std::mutex> hold(lock_);
        close_fd(kept_[index]);
        kept_[index] = -1;
    }

    int accepted() {
        std::lock_guard<std::mutex> hold(lock_);
        return accepted_;
    }

    // What standard output shows after the start-up lines.
    console_count count_output(const std::string& fill_line) const {
        console_count c;
        const std::string& out = proxy_.proc.out;
        const std::string start = "simultaneously:\n\n";
        size_t at = out.find(start);
        if (at == std::string::npos) {
            c.wrong = "(no start-up lines)";
            return c;
        }
        at += start.size();
        // A line not finished yet may stand at the end while the writer is still at work.
        for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string l = out.substr(at, end - at);
            long a = 0, b = 0;
            unsigned port = 0;
            char rest = 0;
            const char* notice = "- standard output did not keep up: ";
            const std::string tail = l.compare(0, std::strlen(notice), notice) == 0 ? l.substr(std::strlen(notice)) : "";
            const auto count = [](long k, const char* word) { return std::to_string(k) + " " + word + (k == 1 ? "" : "s"); };
            if (l == "  disconnected" ||
                (std::sscanf(l.c_str(), "  connection from   127.0.0.1 : %u%c", &port, &rest) == 1 && port > 0)) {
                ++c.lines;
            } else if (const size_t and_at = tail.find(" and ");
                       and_at != std::string::npos && std::sscanf(tail.c_str(), "%ld", &a) == 1 &&
                       std::sscanf(tail.c_str() + and_at + 5, "%ld", &b) == 1 &&
                       tail == count(a, "line") + " and " + count(b, "traffic record") + " dropped") {
                ++c.notices, c.dropped_lines += a, c.dropped_records += b;
            } else if (std::sscanf(tail.c_str(), "%ld", &a) == 1 && tail == count(a, "line") + " dropped") {
                ++c.notices, c.dropped_lines += a;
            } else if (std::sscanf(tail.c_str(), "%ld", &b) == 1 && tail == count(b, "traffic record") + " dropped") {
                ++c.notices, c.dropped_records += b;
            } else if (GetParam() && (l == "### CLIENT" || l == "### SERVER")) {
                ++c.records;
            } else if (!(GetParam() && (l.empty() || l == fill_line || l == probe_line || l == probe_reply))) {
                if (c.wrong.empty()) c.wrong = l.substr(0, 100);
            }
        }
        return c;
    }

    const std::string probe_line = "PRIVMSG #c :through\r";
    const std::string probe_reply = "through\r";
    int listener_ = -1;
    uint16_t server_port_ = 0;
    proxy_run proxy_;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    bool keep_ = false;
    int accepted_ = 0;
    std::vector<int> kept_;
};

} // namespace

TEST_P(StalledConsole, NewClientsAreServedAndReadingAgainShowsWholeLinesAndOneCount) {
    const bool traffic = GetParam();
    // More than the pipe and the console's queue hold: short visits without -o (two lines
    // each), lines of 16 KiB with -o (a record each).
    const int clients = traffic ? 16 : 3000;
    const int lines_each = traffic ? 4 : 0;
    const std::string fill_line = std::string(16382, 'x') + "\r";
    keep_ = traffic;
    for (int i = 0; i < clients; ++i) {
        const int client = connect_to("127.0.0.1", proxy_.port);
        ASSERT_GE(client, 0) << "client " << i;
        for (int k = 0; k < lines_each; ++k) ASSERT_TRUE(send_text(client, fill_line + "\n"));
        close_fd(client);
        if (traffic) {
            // The server takes the lines, and closes once its client has ended.
            const int server = kept_connection(size_t(i));
            ASSERT_GE(server, 0) << "client " << i;
            std::string text;
            for (int k = 0; k < lines_each; ++k) ASSERT_TRUE(read_frame(server, &text)) << "client " << i;
            EXPECT_TRUE(wait_for_close(server));
            close_kept(size_t(i));
        }
    }
    // One more client is served, both ways.
    for (int waited = 0; waited < 10000 && accepted() < clients; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> hold(lock_);
        ASSERT_EQ(accepted_, clients);
        keep_ = true;
    }
    relay_pair probe;
    probe.client = connect_to("127.0.0.1", proxy_.port);
    ASSERT_GE(probe.client, 0);
    probe.server = kept_connection(traffic ? size_t(clients) : 0);
    ASSERT_GE(probe.server, 0) << "the proxy did not connect a new client";
    EXPECT_TRUE(chat_through(probe, "through"));
    close_fd(probe.client);
    EXPECT_TRUE(wait_for_close(probe.server));
    close_kept(traffic ? size_t(clients) : 0);

    // Read again: everything adds up, whole lines only, one notice.
    const long lines_expected = 2L * (clients + 1);
    const long records_expected = traffic ? long(clients) * lines_each + 2 : 0;
    console_count c;
    for (int waited = 0; waited < 20000; waited += 100) {
        (void)wait_for_output(proxy_.proc, "\x01", 100);  // reads what came meanwhile
        c = count_output(fill_line);
        if (c.lines + c.dropped_lines >= lines_expected && c.records + c.dropped_records >= records_expected) break;
    }
    EXPECT_EQ(c.wrong, "");
    EXPECT_EQ(c.notices, 1);
    EXPECT_EQ(c.lines + c.dropped_lines, lines_expected);
    EXPECT_EQ(c.records + c.dropped_records, records_expected);
    EXPECT_GT(traffic ? c.dropped_records : c.dropped_lines, 0);
}

INSTANTIATE_TEST_SUITE_P(, StalledConsole, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "WithTraffic" : "Alone"; });

TEST(ClosedConsole, TheProgramGoesOnAndServesItsClients) {
    // As with "lumet -o | head -1": the reader of standard output is gone, and every console
    // line and traffic record after that goes nowhere.
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run run = start_proxy({"-o", "-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(run.proc.pid, 0) << child_report(run.proc);
    close_fd(run.proc.stdout_fd);
    run.proc.stdout_fd = -1;
    for (int round = 0; round < 2; ++round) {
        const int client = connect_to("127.0.0.1", run.port);
        const int server = accept_within(listener);
        ASSERT_GE(server, 0) << "round " << round;
        ASSERT_TRUE(send_text(client, "NICK x\r\n"));
        std::string text;
        ASSERT_TRUE(read_frame(server, &text));
        EXPECT_EQ(text, "NICK x\r\n");
        ASSERT_TRUE(send_text(server, make_frame(":s 001 x :hi\r\n")));
        EXPECT_EQ(recv_up_to(client, 14, 2000), ":s 001 x :hi\r\n");
        close_fd(client);
        EXPECT_TRUE(wait_for_close(server));
        close_fd(server);
    }
    EXPECT_TRUE(child_running(run.proc));
    EXPECT_EQ(run.proc.err, "");
    close_fd(listener);
    stop_program(run.proc);
}
