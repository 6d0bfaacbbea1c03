// lumet --check: the server is picked and connected to as a relay would, one harmless line
// goes out, and the first frame back says whether the server speaks IRC with lumet's tables.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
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

    // A server that closes without a frame, and one that speaks plain IRC.
    struct row {
        std::string sends;
        std::string says;
    };
    const row rows[] = {
        {"", " closed the connection without an answer\n"},
        {":irc.example NOTICE * :*** Looking up your hostname\r\n",
         " closed the connection without an answer; what it sent is plain IRC, not the chat service's frames\n"},
    };
    for (const row& r : rows) {
        uint16_t port = 0;
        const int server = listen_on("127.0.0.2", &port);
        ASSERT_GE(server, 0);
        const std::string at = "127.0.0.2:" + std::to_string(port);
        c = run_check(server, {"-s", at}, {loopback_template}, [&](int link) {
            // Followed by a shutdown of the sending side, so the program reads the end of the
            // stream right after these bytes, or at once when there are none.
            send_text(link, r.sends);
            ::shutdown(link, SHUT_WR);
        });
        EXPECT_EQ(c.status, 1) << c.out;
        EXPECT_EQ(last_line(c.out), verdict_head + "FAILED: " + at + r.says);
        // Well under the 10 seconds allowed for an answer, so the close itself must have ended the
        // wait.
        EXPECT_LT(c.took_ms, 5000);
        close_fd(server);
    }
}

// The one test that waits the whole 10 seconds.
TEST(Check, AServerThatTakesTheConnectionButNeverAnswersFailsAfter10Seconds) {
    uint16_t port = 0;
    const int server = listen_on("127.0.0.2", &port);
    ASSERT_GE(server, 0);
    const std::string at = "127.0.0.2:" + std::to_string(port);
    long long connected = 0;
    const checked c = run_check(server, {"-s", at}, {loopback_template}, [&](int link) {
        connected = now_ms();
        std::string line;
        EXPECT_TRUE(read_frame(link, &line));
        EXPECT_EQ(line, probe);
        // Holds the connection open and silent until lumet gives up; the 15 seconds outlast its
        // 10, so the end comes from lumet's side.
        wait_for_close(link, 15000);
    }, 15000);
    EXPECT_EQ(c.status, 1) << c.out;
    EXPECT_EQ(last_line(c.out), verdict_head + "FAILED: " + at +
                                    " sent nothing back within 10 s; a server whose tables are not lumet's built-in "
                                    "ones (LUMET_SUBKEYS is unset) cannot read lumet's line and waits for its end\n");
    // The clock starts when the test accepts, which can be slightly after lumet has connected,
    // hence 100 ms of slack below 10 seconds.
    EXPECT_GE(now_ms() - connected, 9900);
    EXPECT_LT(c.took_ms, 14000);
    close_fd(server);
}
