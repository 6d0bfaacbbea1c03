// lumet --check: the server is picked and connected to as a relay would, one harmless line
// goes out, and the first frame back says whether the server speaks IRC with lumet's tables.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "process/expected_text.h"
#include "support/blowfish_reference.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

// Runs lumet with --check against loopback listeners that play the chat server, then judges the
// run by its exit status, its printed text and, in some tests, the time it took. run_check starts
// the program, accepts its connection and hands the socket to a callback from the test, which may
// read the probe frame and send back a good frame, one made with other tables, plain text or
// nothing. Where a server is wanted, the test opens its listener before the run and closes it
// afterwards. The verdict is taken from the last printed line, through last_line.
const std::string probe = "PING :lumet-check\r\n";
const std::string verdict_head = "- check:                   ";

// Writes the p words bare, one to a line, and the s words with 0x and commas on a single line, so
// the file mixes two notations. Returns an empty path if the file cannot be opened, which the
// caller must check.
std::string tables_file(const std::string& dir, const blowfish_tables& t) {
    const std::string path = dir + "/subkeys.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return "";
    for (uint32_t w : t.p) std::fprintf(f, "%08x\n", w);
    for (const auto& box : t.s)
        for (uint32_t w : box) std::fprintf(f, "0x%08x,", w);
    std::fclose(f);
    return path;
}

// The last line lumet printed.
std::string last_line(const std::string& out) {
    // Leaves a final newline out of the search but keeps it in the result: for "A\nB\n", end is 3,
    // the search from index 2 finds the newline at 1, and "B\n" is returned. Empty output gives an
    // empty string.
    const size_t end = out.size() - (out.empty() || out.back() != '\n' ? 0 : 1);
    const size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

struct checked {
    int status;
    std::string out;
    long long took_ms;
};

// Runs lumet --check with args while serve(server connection) plays the chat server.
template <typename Serve>
checked run_check(int listener, const std::vector<std::string>& args, const std::vector<std::string>& env, Serve serve,
                  int limit_ms = 10000) {
    std::vector<std::string> all = {"--check"};
    all.insert(all.end(), args.begin(), args.end());
    const long long began = now_ms();
    child_process c = start_program(all, env);
    close_stdin(c);
    // A listener of -1 means that no server is played: nothing is accepted and serve is not
    // called. If no connection comes in time, serve is skipped too, and the test sees it in the
    // status and output.
    const int link = listener >= 0 ? accept_within(listener, limit_ms) : -1;
    if (link >= 0) serve(link);
    const int status = wait_for_exit(c, limit_ms + 5000);
    // Closed only after the wait for the exit, so the return of serve does not itself end the
    // connection. A callback that wants the program to see the end must shut the socket down.
    close_fd(link);
    return {status, c.out, now_ms() - began};
}

void expect_no_listener(const checked& c) {
    EXPECT_EQ(c.out.find("- bind TCP port"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("simultaneously"), std::string::npos) << c.out;
}

} // namespace

TEST(Check, AServerThatAnswersInIrcPassesAfterTheFailoverARelayWouldMake) {
    // The default hosts 02 (127.0.2.9) and 01 (127.0.1.9) refuse; 03 (127.0.3.9) answers.
    uint16_t port = free_port("127.0.3.9");
    const int third = listen_on("127.0.3.9", &port);
    ASSERT_GE(third, 0);
    const std::string p = std::to_string(port);
    std::string line;
    // With no host before the colon the default hosts are tried, all on this port. The -b address
    // is there to show that a check opens no listener even when given one.
    const checked c = run_check(third, {"-s", ":" + p, "-b", "0:1"}, {loopback_template}, [&](int link) {
        EXPECT_TRUE(read_frame(link, &line));
        send_text(link, make_frame(":srv 451 * :You have not registered\r\n"));
    });
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(line, probe);
    // Two refusals, then the third host connects, which is the 3 attempts expected below.
    EXPECT_EQ(count_text(c.out, "seems down, I try the next\n"), 2u) << c.out;
    EXPECT_NE(c.out.find("- connected to 0x7f.0.03.9:" + p + " after 3 attempts\n"), std::string::npos) << c.out;
    const std::string verdict = last_line(c.out);
    const std::string ok = verdict_head + "ok: 0x7f.0.03.9:" + p + " answers in IRC after ";
    // Only the start is compared, because the time that follows differs from run to run.
    EXPECT_EQ(verdict.substr(0, ok.size()), ok) << verdict;
    EXPECT_NE(verdict.find(" s after connecting)\n"), std::string::npos) << verdict;
    expect_no_listener(c);
    close_fd(third);
}

TEST(Check, AnAnswerThatDoesNotDecipherBlamesTheTablesInForce) {
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = tables_file(dir, random_tables(5));
    ASSERT_FALSE(path.empty());
    struct row {
        std::vector<std::string> env;
        blowfish_tables server_tables;
        std::string blame;
    };
    // The mismatch is made from both sides: first lumet loads a file while the server has the
    // default tables, then lumet has its built-in tables while the server has others. The blame
    // must name the tables lumet used.
    const row rows[] = {
        {{"LUMET_SUBKEYS=" + path}, default_subkey_tables(),
         "the subkey tables in LUMET_SUBKEYS (\"" + path + "\") are not the server's"},
        {{}, random_tables(6),
         "lumet uses its built-in tables (LUMET_SUBKEYS is unset), which are not the server's; set LUMET_SUBKEYS to "
         "the file of the service's tables"},
    };
    for (const row& r : rows) {
        uint16_t port = 0;
        const int server = listen_on("127.0.0.2", &port);
        ASSERT_GE(server, 0);
        std::vector<std::string> env = r.env;
        env.push_back(loopback_template);
        const checked c = run_check(server, {"-s", "127.0.0.2:" + std::to_string(port)}, env, [&](int link) {
            std::string line;
            // The result is not checked, since the probe was enciphered with other tables than
            // these; the reply goes out either way.
            read_frame(link, &line, 5000, nullptr, r.server_tables);
            send_text(link, make_frame(":srv NOTICE * :*** Looking up your hostname\r\n", r.server_tables));
        });
        EXPECT_EQ(c.status, 1) << c.out;
        EXPECT_EQ(last_line(c.out), verdict_head + "FAILED: 127.0.0.2:" + std::to_string(port) +
                                        " answers, but its text does not decipher to IRC: " + r.blame + "\n");
        close_fd(server);
    }
    remove_tree(dir);
}

TEST(Check, NoHostOrNoAnswerFails) {
    // A server outside the default family that refuses: one attempt, as the rotation would
    // only come back to it.
    const uint16_t refusing = free_port("127.0.0.3");
    checked c = run_check(-1, {"-s", "127.0.0.3:" + std::to_string(refusing)}, {loopback_template}, [](int) {});
    EXPECT_EQ(c.status, 1) << c.out;
    EXPECT_EQ(count_text(c.out, "seems down"), 1u) << c.out;
    EXPECT_EQ(last_line(c.out), verdict_head + "FAILED: no host answered (1 host tried, see above)\n");
    expect_no_listener(c);

}

// What the server sends after the probe, and the verdict on it: the texts are read up to their
// first whole line, across frames, and that line is judged; what is not a whole frame is named
// for what it is. Each server here ends its connection after what it sends, so no verdict waits
// for the 10 s.
TEST(Check, WhatTheServerSentIsJudgedAsItIs) {
    const std::string registered = ":srv 451 * :You have not registered\r\n";
    const std::string plain = ":irc.example NOTICE * :*** Looking up your hostname\r\n";
    const std::string frame = make_frame(registered);
    std::string plain_flood;
    while (plain_flood.size() < 3000) plain_flood += plain;
    plain_flood.resize(3000 - 2);
    plain_flood += "\r\n";
    std::string bad_length = make_frame(registered);
    bad_length[bad_length.size() - 2] = char(0xff);  // a plain length beyond its ciphertext
    struct row {
        const char* name;
        std::string sends;
        std::string says;  // after "FAILED: 127.0.0.2:P", or the whole of an "ok: " verdict's head
        int status;
    };
    const row rows[] = {
        {"nothing", "", " closed the connection without an answer", 1},
        {"a line over two frames", make_frame(":srv 451 * :You ") + make_frame("have not registered\r\n"),
         " answers in IRC after ", 0},
        {"an empty text, then the line", make_frame("") + frame, " answers in IRC after ", 0},
        {"colour, bold and ANSI codes", make_frame("\x03" "4\x02:srv\x0f NOTICE * :\x1b[1;31mhello\x1b[0m\r\n"),
         " answers in IRC after ", 0},
        {"plain IRC", plain, " sent 53 bytes that are not frames; what it sent is plain IRC, not the chat service's frames", 1},
        {"3000 bytes of plain IRC", plain_flood,
         " sent 3000 bytes that are not frames; what it sent is plain IRC, not the chat service's frames", 1},
        {"a frame of length 1", std::string("\0\1x", 3), " sent 3 bytes that are not frames", 1},
        {"a plain length beyond the frame", bad_length, " sent " + std::to_string(bad_length.size()) +
                                                            " bytes that are not frames", 1},
        {"part of a frame", frame.substr(0, 5),
         " sent a frame that never completed (5 of its " + std::to_string(frame.size()) +
             " bytes came) before it closed the connection", 1},
        {"one byte of a frame's length", frame.substr(0, 1),
         " sent a frame that never completed (1 of its 2 bytes came) before it closed the connection", 1},
        {"text without a line end", make_frame(":srv 451 * :You have"),
         " sent 20 bytes of text but no whole line before it closed the connection", 1},
    };
    for (const row& r : rows) {
        uint16_t port = 0;
        const int server = listen_on("127.0.0.2", &port);
        ASSERT_GE(server, 0);
        const std::string at = "127.0.0.2:" + std::to_string(port);
        const checked c = run_check(server, {"-s", at}, {loopback_template}, [&](int link) {
            std::string line;
            EXPECT_TRUE(read_frame(link, &line)) << r.name;
            EXPECT_EQ(line, probe) << r.name;
            send_text(link, r.sends);
            ::shutdown(link, SHUT_WR);
        });
        EXPECT_EQ(c.status, r.status) << r.name << "\n" << c.out;
        const std::string verdict = last_line(c.out);
        if (r.status == 0) {
            const std::string ok = verdict_head + "ok: " + at + r.says;
            EXPECT_EQ(verdict.substr(0, ok.size()), ok) << r.name;
        } else {
            EXPECT_EQ(verdict, verdict_head + "FAILED: " + at + r.says + "\n") << r.name;
        }
        EXPECT_LT(c.took_ms, 5000) << r.name;
        close_fd(server);
    }
}

// The probe that cannot be sent is named by its error: the first send fails as on a
// connection reset at once (a shim preloaded into lumet).
TEST(Check, AFailedSendOfTheProbeIsNamed) {
    if (program_is_launched()) GTEST_SKIP() << "the failing send() is a Linux library's";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    uint16_t port = 0;
    const int server = listen_on("127.0.0.2", &port);
    ASSERT_GE(server, 0);
    const std::string at = "127.0.0.2:" + std::to_string(port);
    const checked c = run_check(server, {"-s", at},
                                {loopback_template, "LD_PRELOAD=" LUMET_SOCKET_SHIM,
                                 "LUMET_SHIM_SEND_ERRNO=" + std::to_string(ECONNRESET), asan_options},
                                [](int link) { wait_for_close(link, 5000); });
    EXPECT_EQ(c.status, 1) << c.out;
    EXPECT_EQ(last_line(c.out),
              verdict_head + "FAILED: the check's line could not be sent to " + at + ": Connection reset by peer\n");
    EXPECT_LT(c.took_ms, 5000);
    close_fd(server);
}

// The one test that waits the whole 10 seconds: servers that keep the connection open after
// what they sent, each checked by a lumet of its own, all at once.
TEST(Check, AServerThatStopsShortOfAnAnswerFailsAfter10Seconds) {
    const std::string frame = make_frame(":srv 451 * :You have not registered\r\n");
    const std::string plain = ":irc.example NOTICE * :*** Looking up your hostname\r\n";
    struct row {
        const char* name;
        std::string sends;
        std::string says;  // after "FAILED: 127.0.0.2:P"
    };
    const row rows[] = {
        {"nothing", "",
         " sent nothing back within 10 s; a server whose tables are not lumet's built-in ones (LUMET_SUBKEYS is unset) "
         "cannot read lumet's line and waits for its end"},
        {"part of a frame", frame.substr(0, 5),
         " sent a frame that never completed (5 of its " + std::to_string(frame.size()) + " bytes came) within 10 s"},
        {"plain IRC", plain,
         " sent 53 bytes that are not frames; what it sent is plain IRC, not the chat service's frames"},
        {"text without a line end", make_frame(":srv 451 * :You have"),
         " sent 20 bytes of text but no whole line within 10 s"},
    };
    struct run {
        int server = -1;
        std::string at;
        child_process c;
        int link = -1;
        long long connected = 0;
    };
    std::vector<run> runs(std::size(rows));
    for (size_t i = 0; i < runs.size(); ++i) {
        uint16_t port = 0;
        runs[i].server = listen_on("127.0.0.2", &port);
        ASSERT_GE(runs[i].server, 0);
        runs[i].at = "127.0.0.2:" + std::to_string(port);
        runs[i].c = start_program({"--check", "-s", runs[i].at}, {loopback_template});
        close_stdin(runs[i].c);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        run& r = runs[i];
        r.link = accept_within(r.server, 10000);
        ASSERT_GE(r.link, 0) << rows[i].name;
        r.connected = now_ms();
        std::string line;
        EXPECT_TRUE(read_frame(r.link, &line)) << rows[i].name;
        EXPECT_EQ(line, probe) << rows[i].name;
        // The frame's bytes trickle: one at a time.
        for (const char byte : rows[i].sends) send_text(r.link, std::string(1, byte));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        run& r = runs[i];
        EXPECT_EQ(wait_for_exit(r.c, 25000), 1) << rows[i].name << "\n" << r.c.out;
        EXPECT_EQ(last_line(r.c.out), verdict_head + "FAILED: " + r.at + rows[i].says + "\n") << rows[i].name;
        // The 10 s run from the connection, which stood before the test took it.
        EXPECT_GE(r.c.reaped_ms - r.connected, 9000) << rows[i].name;
        EXPECT_LT(r.c.reaped_ms - r.c.started_ms, 25000) << rows[i].name;
        close_fd(r.link);
        close_fd(r.server);
    }
}
