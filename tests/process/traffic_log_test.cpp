// The traffic log as the user finds it: in zandor_irc.log with -l, on standard output with -o.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log/traffic_log.h"
#include "process/expected_text.h"
#include "process/namespace_run.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

// The file header, with # for each digit of the date and time.
const std::string header_shape =
    "----------------------------------\nLog file appended at:\n  ##/##/##   (dd/mm/yy)\n"
    "  ##:##:##\n----------------------------------\n\n";

// True when text holds a header at offset; its digits go to *stamp as "dd/mm/yy hh:mm:ss".
bool header_at(const std::string& text, size_t offset, std::string* stamp = nullptr) {
    // A text too short for a whole header is refused before the loop, so text[offset + i] stays in
    // range and an empty or missing log simply gives false.
    if (text.size() < offset + header_shape.size()) return false;
    std::string digits;
    for (size_t i = 0; i < header_shape.size(); ++i) {
        const char c = text[offset + i];
        // A # accepts an ASCII digit and collects it; every other character of the shape must
        // match exactly. The ranges of the fields are not checked, so 99/99/99 would pass as a
        // date.
        if (header_shape[i] == '#') {
            if (c < '0' || c > '9') return false;
            digits += c;
        } else if (c != header_shape[i]) {
            return false;
        }
    }
    // The twelve digits are in file order: 311225235959 becomes "31/12/25 23:59:59". On a mismatch
    // the function has returned before this, and *stamp keeps its old value.
    if (stamp)
        *stamp = digits.substr(0, 2) + "/" + digits.substr(2, 2) + "/" + digits.substr(4, 2) + " " +
                 digits.substr(6, 2) + ":" + digits.substr(8, 2) + ":" + digits.substr(10, 2);
    return true;
}

// Builds the record lumet should write for this client. The port is the local one of the test's
// own socket, which lumet sees as the peer's port. Call it while client_fd is still open:
// getsockname fails on a closed descriptor and would leave local unset.
std::string connection_record(int client_fd) {
    sockaddr_in local;
    socklen_t len = sizeof local;
    getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len);
    return "\n------------------------------------------\nConnection from   127.0.0.1 : " +
           std::to_string(ntohs(local.sin_port)) + "\n------------------------------------------\n";
}

// A file system of its own over dir, in the test's own mount namespace, `size` bytes big
// (in whole pages); lazily unmounted at the end of the test, even while lumet still works in
// it. Under a launcher (wine) files are opened by its server, outside the namespace: there
// the disk would be the system's own.
struct small_disk {
    std::string at;
    std::string why_not;  // empty when it stands
    small_disk(const std::string& dir, const char* size) : at(dir) {
        child_process m = start_command({"mount", "-t", "tmpfs", "-o", std::string("size=") + size, "tmpfs", dir});
        close_stdin(m);
        if (wait_for_exit(m, 10000) != 0) why_not = "mount -t tmpfs fails here: " + m.err;
    }
    ~small_disk() {
        if (!why_not.empty()) return;
        child_process u = start_command({"umount", "-l", at});
        close_stdin(u);
        wait_for_exit(u, 10000);
    }
    // Fills what is left of it with a file of the test's; its path.
    std::string fill() const {
        const std::string path = at + "/filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string page(4096, 'f');
        while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
        }
        if (fd >= 0) ::close(fd);
        return path;
    }
};

class TrafficLog : public testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        listener_ = listen_on("127.0.0.2", &server_port_);
        ASSERT_GE(listener_, 0);
    }

    // GoogleTest runs this after a failed ASSERT too, so a test may leave early without stopping
    // lumet. The program is stopped before its folder is removed.
    void TearDown() override {
        stop_program(proxy_.proc);
        close_fd(listener_);
        remove_tree(dir_);
    }

    void start(std::vector<std::string> args, bool on_terminal = false, std::vector<std::string> env = {}) {
        args.push_back("-s");
        args.push_back("127.0.0.2:" + std::to_string(server_port_));
        env.push_back(loopback_template);
        proxy_ = start_proxy(args, env, dir_, on_terminal);
        ASSERT_GT(proxy_.proc.pid, 0) << child_report(proxy_.proc);
    }

    // lumet -l on a disk that hangs while hold_path() exists: every write to its log file
    // waits (the socket shim, preloaded ahead of any sanitizer's library).
    std::string hold_path() const { return dir_ + "/hold"; }
    void start_with_held_disk() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        start({"-l"}, false,
              {"LD_PRELOAD=" LUMET_SOCKET_SHIM, "LUMET_SHIM_HOLD_FILE_WRITES=" + hold_path(),
               std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0"});
    }

    // The disconnection record follows the console line: give it a moment to land.
    std::string records_once(const std::string& expected) const {
        // Reads the log up to 100 times, 20 ms apart, so it gives up after about two seconds. The
        // last text read is returned even when it is wrong, which lets the caller's comparison
        // show what was there.
        std::string got;
        for (int i = 0; i < 100 && (got = records()) != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return got;
    }

    // Start-up ends at the log with the errno text why, at once and with status 1.
    void expect_refused(const std::string& why) {
        // This run is kept apart from proxy_, since it is meant to end by itself and never serve a
        // client.
        child_process c =
            start_program({"-l", "-s", "127.0.0.2:" + std::to_string(server_port_)}, {loopback_template}, dir_);
        EXPECT_EQ(wait_for_exit(c, 3000), 1) << why;
        EXPECT_EQ(c.err, "\nError: " + why + "\n");
        // The output has to stop right after "... ", with neither "ok" nor a line break: the
        // reason goes to standard error, whose leading line break ends this line on a screen.
        const std::string tail = "- bind TCP port            6668\n- Open log file            zandor_irc.log ... ";
        // Compares the end of the output with tail. The min keeps the position from wrapping below
        // zero: with 10 characters of output it is 10 - 10 = 0, and the whole output is compared.
        EXPECT_EQ(c.out.substr(c.out.size() - std::min(c.out.size(), tail.size())), tail);
    }

    // lumet started in one mode (-l or -o), one client connected, and its server connection
    // accepted (server < 0 if it was not).
    struct session {
        // The session owns nothing: the test closes both descriptors itself, in the order its
        // scenario needs.
        size_t mark;  // how much of standard output came before the client
        int client, server;
        std::string connection;  // the client's connection record
    };
    // It returns a value, so it cannot use ASSERT, which needs a void function. The caller must
    // check server >= 0 before it uses the session.
    session begin_session(const char* mode, bool on_terminal = false) {
        start({mode}, on_terminal);
        session s;
        // Taken before the client connects, so that searches from mark skip the start-up text but
        // miss nothing about this client.
        s.mark = proxy_.proc.out.size();
        s.client = connect_to("127.0.0.1", proxy_.port);
        s.server = accept_within(listener_);
        // Built now, while the client's socket is open; the tests close it before they compare the
        // records.
        s.connection = connection_record(s.client);
        return s;
    }

    // After a session of one client in the given mode (-l or -o) has ended: its traffic records
    // are all the log holds between the connection and the disconnection records, or all that
    // standard output shows before the console line of the end. Returns what the user sees.
    std::string expect_traffic(const char* mode, const session& run, const std::string& traffic) const {
        // The file is compared as a whole, so one extra record fails. On standard output the
        // traffic must stand unbroken right before the "  disconnected" line, while other text may
        // come before it.
        if (std::string(mode) == "-l") {
            const std::string expected = run.connection + traffic + "### DISCONNECTED ###\n";
            // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps records of tens of thousands of
            // bytes out of the failure message.
            EXPECT_TRUE(records_once(expected) == expected) << "the records differ";
            return log_text();
        }
        // Searches the output gathered so far and does not wait, so the caller first waits for the
        // "  disconnected" line.
        EXPECT_NE(proxy_.proc.out.find(traffic + "  disconnected\n", run.mark), std::string::npos)
            << "the records differ";
        return proxy_.proc.out;
    }

    std::string log_path() const { return dir_ + "/zandor_irc.log"; }
    std::string log_text() const { return read_file(log_path()); }

    // The log after its header; the header itself must match.
    std::string records() const {
        const std::string text = log_text();
        // The prefix makes the result differ from every expected text and shows in the failure
        // message that the header was at fault.
        if (!header_at(text, 0)) return "(no header) " + text;
        return text.substr(header_shape.size());
    }

    std::string dir_;
    // -1 stands for no listener, in case SetUp stops before it opens one.
    int listener_ = -1;
    uint16_t server_port_ = 0;
    proxy_run proxy_;
};

} // namespace

// One message in each direction, then an end that starts at the server. The log must hold the four
// records in the order of the events, and nothing else.
TEST_F(TrafficLog, RecordsAClientSessionInTheFile) {
    start({"-l"});
    // The console must name the port and the file, and say ok, before it goes on to the line that
    // invites clients.
    EXPECT_NE(proxy_.proc.out.find("- bind TCP port            " + std::to_string(proxy_.port) +
                                   "\n- Open log file            zandor_irc.log ... ok\n\n- Connect"),
              std::string::npos)
        << proxy_.proc.out;
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    const std::string line = "PRIVMSG #a :hi\r\n";
    ASSERT_TRUE(send_text(client, line));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    ASSERT_TRUE(send_text(server, make_frame(":a PRIVMSG #a :hello\r\n")));
    // The text is 22 bytes long; asking for 23 lets a stray byte after it show up in the
    // comparison.
    ASSERT_EQ(recv_up_to(client, 23), ":a PRIVMSG #a :hello\r\n");
    close_fd(server);
    EXPECT_TRUE(wait_for_close(client));
    ::shutdown(client, SHUT_WR);  // the server's end has reached the client, which ends too
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n"));
    // A traffic record starts with a line break of its own, which gives the blank line before "###
    // SERVER". The disconnection record has none and follows the last text directly.
    const std::string expected = connection_record(client) + "\n### CLIENT\nPRIVMSG #a :hi\r\n" +
                                 "\n### SERVER\n:a PRIVMSG #a :hello\r\n" + "### DISCONNECTED ###\n";
    // The console line has been seen, but the disconnection record may still be on its way, hence
    // the repeated reading.
    EXPECT_EQ(records_once(expected), expected);
    close_fd(client);
}

// The end starts at the client here, the reverse of the test above. A connection without a message
// must leave no traffic record, not even an empty one.
TEST_F(TrafficLog, AQuietClientLeavesOnlyItsConnectionAndDisconnection) {
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    // Must come before the client is closed, as the port is read from its socket.
    const std::string expected = connection_record(client) + "### DISCONNECTED ###\n";
    close_fd(client);
    // The client's end reaches the server, which closes as a chat server does.
    ASSERT_TRUE(wait_for_close(server));
    close_fd(server);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n"));
    EXPECT_EQ(records_once(expected), expected);
}

// Two runs without a client, one with each spelling of the option, so the file must be exactly two
// headers long: the second run appends and does not truncate.
TEST_F(TrafficLog, EachRunAppendsAHeaderWithTheLocalTime) {
    // Read before the first start and again after the last stop, so the moment of opening lies
    // between the two.
    const std::time_t before = std::time(nullptr);
    start({"-l"});
    stop_program(proxy_.proc);
    start({"/l"});
    stop_program(proxy_.proc);
    const std::time_t after = std::time(nullptr);
    const std::string text = log_text();
    std::string stamp, second;
    ASSERT_EQ(text.size(), 2 * header_shape.size()) << text;
    ASSERT_TRUE(header_at(text, 0, &stamp)) << text;
    ASSERT_TRUE(header_at(text, header_shape.size(), &second)) << text;
    // The fields are the local time of the opening, between the two readings of the clock.
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        // The clock may tick between the readings, so each second in between is tried: with before
        // = 100 and after = 102, the seconds 100, 101 and 102.
        std::tm local;
        localtime_r(&t, &local);
        char expect[32];
        // tm_mon counts from 0 and tm_year from 1900, so December 2025 is 11 and 125 and gives
        // "12" and "25".
        std::snprintf(expect, sizeof expect, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                      local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
        matched = stamp == expect;
    }
    EXPECT_TRUE(matched) << text;
}

// The first run creates the file and must give it mode 0600, since it holds private talk. The mode
// is then changed to 0644 by hand, and a second run must leave that choice alone.
TEST_F(TrafficLog, ANewFileIsPrivateAndAnOldOneKeepsItsMode) {
    start({"-l"});
    stop_program(proxy_.proc);
    struct stat st;
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(chmod(log_path().c_str(), 0644), 0);
    start({"-l"});
    stop_program(proxy_.proc);
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// With -l and -o together, -o wins: the console does not mention a log file and none is made. Both
// ways of starting must show the same output.
TEST_F(TrafficLog, StandardOutputShowsOnlyTheTraffic) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-o"}, std::vector<std::string>{"-l", "-o"}}) {
        start(args);
        const size_t mark = proxy_.proc.out.size();
        EXPECT_EQ(proxy_.proc.out.find("Open log file"), std::string::npos);
        const int client = connect_to("127.0.0.1", proxy_.port);
        const int server = accept_within(listener_);
        ASSERT_GE(server, 0);
        ASSERT_TRUE(send_text(client, "NICK x\r\n"));
        std::string text;
        ASSERT_TRUE(read_frame(server, &text));
        ASSERT_TRUE(send_text(server, make_frame(":s 001 x :hi\r\n")));
        ASSERT_EQ(recv_up_to(client, 14), ":s 001 x :hi\r\n");
        close_fd(server);
        EXPECT_TRUE(wait_for_close(client));
        ::shutdown(client, SHUT_WR);  // the server's end has reached the client, which ends too
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 5000, mark));
        const std::string after = proxy_.proc.out.substr(mark);
        // Drops the first line, the one about the connection, and compares the rest exactly. If
        // there were no line break, npos + 1 would wrap to 0 and the whole text would be compared,
        // which fails.
        EXPECT_EQ(after.substr(after.find('\n') + 1),
                  "\n### CLIENT\nNICK x\r\n\n### SERVER\n:s 001 x :hi\r\n  disconnected\n");
        stop_program(proxy_.proc);
        close_fd(client);
        EXPECT_EQ(access(log_path().c_str(), F_OK), -1) << "no log file with -o";
    }
}

// Masking may touch what is shown but not what is sent. The server must get the password
// unchanged, while the log or the screen shows eight stars in its place.
TEST_F(TrafficLog, PasswordsAreMaskedButSentAsTheyAre) {
    for (const char* mode : {"-l", "-o"}) {
        start({mode});
        const int client = connect_to("127.0.0.1", proxy_.port);
        const int server = accept_within(listener_);
        ASSERT_GE(server, 0);
        // Two lines in one send: lumet must split them, as they are expected in two frames and in
        // two records.
        ASSERT_TRUE(send_text(client, "PASS s3cret-word\r\nNICK me\r\n"));
        std::string pass, nick;
        ASSERT_TRUE(read_frame(server, &pass));
        ASSERT_TRUE(read_frame(server, &nick));
        EXPECT_EQ(pass, "PASS s3cret-word\r\n");
        close_fd(client);
        ASSERT_TRUE(wait_for_close(server));
        close_fd(server);
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n"));
        // The log is read once, without retries: the traffic records looked for come before the
        // disconnection, and the one record that may lag is not checked.
        const std::string shown = std::string(mode) == "-l" ? log_text() : proxy_.proc.out;
        EXPECT_NE(shown.find("\n### CLIENT\nPASS ********\r\n\n### CLIENT\nNICK me\r\n"), std::string::npos) << shown;
        // The masked line alone would not prove that the password is nowhere else, so the whole
        // text is searched.
        EXPECT_EQ(shown.find("s3cret"), std::string::npos);
        stop_program(proxy_.proc);
    }
}

// Four clients send at the same time in both directions. Every record must still be one unbroken
// line, and the records of one client and direction must keep their order.
TEST_F(TrafficLog, RecordsOfConcurrentClientsNeverMix) {
    start({"-l"});
    constexpr int clients = 4;
    constexpr int lines = 30;
    std::vector<int> client_fds, server_fds;
    // Connecting and accepting one client at a time makes client_fds[i] and server_fds[i] the two
    // ends of the same session.
    for (int i = 0; i < clients; ++i) {
        client_fds.push_back(connect_to("127.0.0.1", proxy_.port));
        server_fds.push_back(accept_within(listener_));
        ASSERT_GE(server_fds.back(), 0);
    }
    // The line names its sender and its place: line_of(1, 7) is 3100 times 'B', then " 7" and a
    // line break. A piece of another record inside it would break the exact comparison below.
    auto line_of = [](int c, int n) { return std::string(3000 + 100 * c, char('A' + c)) + " " + std::to_string(n) + "\n"; };
    std::vector<std::thread> senders;
    // c is captured by value, because the loop changes it while the threads run; the vectors are
    // shared by reference and no longer change.
    for (int c = 0; c < clients; ++c)
        senders.emplace_back([&, c] {
            for (int n = 0; n < lines; ++n) {
                send_text(client_fds[size_t(c)], line_of(c, n));
                // The same line goes the other way too, so a record from either direction can be
                // checked with line_of.
                send_text(server_fds[size_t(c)], make_frame(line_of(c, n)));
            }
        });
    // Both ends are read while the senders write. Without that, full socket buffers could block
    // the senders, and the joins below would never return.
    std::vector<std::thread> drains;
    for (int c = 0; c < clients; ++c)
        drains.emplace_back([&, c] {
            std::string text;
            for (int n = 0; n < lines; ++n) read_frame(server_fds[size_t(c)], &text);
            std::string all;
            for (int n = 0; n < lines; ++n) all += line_of(c, n);
            EXPECT_EQ(recv_up_to(client_fds[size_t(c)], all.size(), 5000), all);
        });
    for (std::thread& t : senders) t.join();
    for (std::thread& t : drains) t.join();
    for (int fd : client_fds) close_fd(fd);
    for (int fd : server_fds) close_fd(fd);
    // Waits for the four ends one by one. Moving from one past the start of the line just found
    // makes the next search need a new one.
    size_t from = 0;
    for (int i = 0; i < clients; ++i) {
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 5000, from));
        from = proxy_.proc.out.find("  disconnected\n", from) + 1;
    }
    // The program has ended before the log is read, so the text is final.
    stop_program(proxy_.proc);
    // Every traffic record is one whole line of one client, in that client's order.
    const std::string log = records();
    // The next line number expected, by direction (0 for the client, 1 for the server) and then by
    // client.
    std::vector<int> next[2] = {std::vector<int>(clients, 0), std::vector<int>(clients, 0)};
    int seen = 0;
    size_t at = 0;
    // Walks from record to record. Connection records start with dashes and do not match; a
    // disconnection record matches here, but neither heading fits it, and the loop ends.
    while ((at = log.find("\n### ", at)) != std::string::npos) {
        const bool server = log.compare(at, 12, "\n### SERVER\n") == 0;
        if (!server && log.compare(at, 12, "\n### CLIENT\n") != 0) break;
        // Both headings are 12 characters long with their line breaks, so at now points to the
        // first letter of the line.
        at += 12;
        const int c = log[at] - 'A';
        // Checked before c is used as an index: a record that starts inside another would give a
        // character outside 'A' to 'D'.
        ASSERT_TRUE(c >= 0 && c < clients) << "record " << seen;
        const size_t space = log.find(' ', at);
        const size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const int n = std::atoi(log.c_str() + space + 1);
        EXPECT_EQ(log.substr(at, end + 1 - at), line_of(c, n)) << "record " << seen;
        // The record must carry the expected number, which then moves on, so a lost, doubled or
        // swapped record fails.
        EXPECT_EQ(n, next[server][size_t(c)]++);
        at = end;
        ++seen;
    }
    // Two directions, 4 clients and 30 lines make 240 records. The count is needed because the
    // loop would also end quietly on a log that stops early.
    EXPECT_EQ(seen, 2 * clients * lines);
}

// Lumet is ended by SIGTERM while a client is connected. The connection record must be in the
// file, and no disconnection record follows, since the client did not leave.
TEST_F(TrafficLog, StoppingTheProgramLosesNoRecord) {
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    const std::string expected = connection_record(client);
    // The signal must not come before lumet has dealt with the client, or there would be no record
    // to lose.
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  connection from"));
    kill(proxy_.proc.pid, SIGTERM);
    wait_for_exit(proxy_.proc);
    // Read once: after the exit nothing more can land.
    EXPECT_EQ(records(), expected);
    close_fd(client);
    close_fd(server);
}

// The disk hangs: the relay goes on, and once the disk takes writes again the log has every
// record, in the order of the traffic.
TEST_F(TrafficLog, AHeldLogHoldsNoRelayAndKeepsItsOrder) {
    if (program_is_launched()) GTEST_SKIP() << "the shim is preloaded into the Linux build only";
    start_with_held_disk();
    ASSERT_TRUE(write_file(hold_path(), ""));
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    std::string traffic;
    for (int i = 0; i < 20; ++i) {
        const std::string line = "PRIVMSG #a :" + std::to_string(i) + "\r\n";
        const std::string answer = ":b PRIVMSG #a :" + std::to_string(i) + " back\r\n";
        std::string text;
        ASSERT_TRUE(send_text(client, line));
        ASSERT_TRUE(read_frame(server, &text));
        ASSERT_EQ(text, line);
        ASSERT_TRUE(send_text(server, make_frame(answer)));
        ASSERT_EQ(recv_up_to(client, answer.size(), 5000), answer);
        traffic += "\n### CLIENT\n" + line + "\n### SERVER\n" + answer;
    }
    EXPECT_EQ(records(), "") << "the disk took records while it hung";
    ASSERT_EQ(::unlink(hold_path().c_str()), 0);
    close_fd(server);
    EXPECT_TRUE(wait_for_close(client));
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n"));
    const std::string expected = connection_record(client) + traffic + "### DISCONNECTED ###\n";
    EXPECT_EQ(records_once(expected), expected);
    close_fd(client);
}

// More than the log's queue holds, while the disk hangs: the relay waits for room, sending on
// no line whose record has none, and once the disk is back every line and every record comes,
// in order.
TEST_F(TrafficLog, AFullLogQueueMakesTheRelayWaitAndLosesNothing) {
    if (program_is_launched()) GTEST_SKIP() << "the shim is preloaded into the Linux build only";
    start_with_held_disk();
    ASSERT_TRUE(write_file(hold_path(), ""));
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    const auto line_of = [](size_t i) {
        const std::string start = "PRIVMSG #a :" + std::to_string(i) + " ";
        return start + std::string(998 - start.size(), 'x') + "\r\n";
    };
    const size_t record = std::string("\n### CLIENT\n").size() + 1000;
    const size_t fit = log_queue_most / record;  // lines whose records the queue can hold
    const size_t lines = 3 * fit;
    std::string all, logged;
    for (size_t i = 0; i < lines; ++i) {
        all += line_of(i);
        logged += "\n### CLIENT\n" + line_of(i);
    }
    std::thread sender([&] { send_text(client, all); });
    std::atomic<size_t> arrived{0};
    std::atomic<size_t> wrong{0};
    std::thread reader([&] {
        std::string text;
        for (size_t i = 0; i < lines && read_frame(server, &text, 30000); ++i) {
            if (text != line_of(i)) ++wrong;
            ++arrived;
        }
    });
    // Half of what the queue holds passes at once; then the relay stops where the queue is full.
    EXPECT_TRUE(eventually(20000, [&] { return arrived >= fit / 2; })) << arrived;
    size_t settled = arrived;
    for (const long long until = now_ms() + 10000; now_ms() < until; settled = arrived) {
        pause_ms(1000);
        if (arrived == settled) break;
    }
    EXPECT_LE(settled, fit) << "lines went on without a place for their records";
    EXPECT_EQ(records(), "") << "the disk took records while it hung";
    ASSERT_EQ(::unlink(hold_path().c_str()), 0);
    sender.join();
    reader.join();
    EXPECT_EQ(arrived, lines);
    EXPECT_EQ(wrong, 0u);
    const std::string connection = connection_record(client);
    close_fd(client);
    ASSERT_TRUE(wait_for_close(server));
    close_fd(server);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 20000));
    const std::string expected = connection + logged + "### DISCONNECTED ###\n";
    const bool all_written = eventually(10000, [&] { return records() == expected; });
    EXPECT_TRUE(all_written) << "the log differs, " << records().size() << " bytes of " << expected.size();
}

// A stop while records wait for a hung disk: lumet ends once they are written, with the
// signal's own status.
TEST_F(TrafficLog, AStopWaitsForTheRecordsHandedIn) {
    if (program_is_launched()) GTEST_SKIP() << "the shim is preloaded into the Linux build only";
    start_with_held_disk();
    ASSERT_TRUE(write_file(hold_path(), ""));
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    std::string traffic;
    for (int i = 0; i < 10; ++i) {
        const std::string line = "PRIVMSG #a :" + std::to_string(i) + "\r\n";
        std::string text;
        ASSERT_TRUE(send_text(client, line));
        ASSERT_TRUE(read_frame(server, &text));
        traffic += "\n### CLIENT\n" + line;
    }
    ASSERT_EQ(::kill(proxy_.proc.pid, SIGTERM), 0);
    pause_ms(500);
    EXPECT_TRUE(child_running(proxy_.proc)) << "ended with its records unwritten";
    ASSERT_EQ(::unlink(hold_path().c_str()), 0);
    EXPECT_EQ(wait_for_exit(proxy_.proc, 10000), 128 + SIGTERM);
    EXPECT_EQ(records(), connection_record(client) + traffic);
    close_fd(client);
    close_fd(server);
}

TEST_F(TrafficLog, ALogFileThatCannotBeOpenedEndsTheProgram) {
    // A folder under the log's name makes the opening for writing fail, even for root.
    ASSERT_EQ(mkdir(log_path().c_str(), 0700), 0);
    expect_refused("Is a directory");
}

TEST_F(TrafficLog, AFolderThatCannotBeWrittenIsNamed) {
    if (program_is_launched()) GTEST_SKIP() << "folder rights are the POSIX layer's";
    // Root writes in any folder: as root, lumet runs as nobody, in a folder it may only read.
    std::vector<std::string> argv;
    // With setpriv in front, the rest of argv is run as uid 65534 with no extra groups.
    if (geteuid() == 0) {
        const std::string setpriv = find_program("setpriv");
        if (setpriv.empty()) GTEST_SKIP() << "no setpriv to run lumet as another user";
        argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // As root the folder belongs to another user than lumet's, so the rights for others count:
    // 0555 lets it enter and read but not create a file. Otherwise lumet runs as the owner, and
    // 0500 takes away the owner's right to write.
    ASSERT_EQ(chmod(dir_.c_str(), geteuid() == 0 ? 0555 : 0500), 0);
    for (const std::string& word : program_command()) argv.push_back(word);
    for (const std::string word : {"-l", "-s"}) argv.push_back(word);
    argv.push_back("127.0.0.2:" + std::to_string(server_port_));
    child_process c = start_command(argv, {loopback_template}, dir_);
    close_stdin(c);
    EXPECT_EQ(wait_for_exit(c, 5000), 1) << c.out << c.err;
    EXPECT_EQ(c.err, "\nError: Permission denied\nHint: -l writes zandor_irc.log in the folder lumet is started in, " +
                         dir_ + ": start it in a folder you may write to, or without -l\n");
    // Gives the owner the right to write back, without which TearDown could not empty the folder.
    chmod(dir_.c_str(), 0700);
}

TEST_F(TrafficLog, ALogThatIsNoRegularFileIsRefusedAtOnce) {
    if (program_is_launched()) GTEST_SKIP() << "FIFOs and links are the POSIX layer's";
    // Opening a FIFO for writing without blocking fails with ENXIO when nobody reads it, which is
    // the text expected below. A blocking open would hang and overrun the time limit in
    // expect_refused.
    ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
    // No reader: opening it must not wait for one.
    expect_refused("No such device or address");
    // A reader: it opens, and is still no file.
    const int reader = open(log_path().c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the test open the reading end at once, although there is no writer.
    ASSERT_GE(reader, 0);
    expect_refused("No such device or address");
    char byte;
    // 0 is the end of the stream: no writer is left and no byte waits. A header written before the
    // refusal would make this 1.
    EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing was written to the FIFO";
    close_fd(reader);
}

// In a folder that others may write to, a file or link put there by someone else would let
// them read the traffic or send it elsewhere: only the user's own file with one name is taken.
TEST_F(TrafficLog, ALogThatIsNotTheUsersOwnIsRefused) {
    // The file that the links lead to, or that is renamed to the log's name. The loop writes it
    // anew for each case, before make runs.
    const std::string other = dir_ + "/other.log";
    const std::string link_text = "the file is a symbolic link, which the log does not follow";
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        bool needs_root, on_windows;  // Windows checks no owner; wine shows a POSIX link as its file
        std::function<bool()> make;
        std::string why;
    } cases[] = {
        {"the user's own link to a file", false, false, [&] { return symlink("other.log", log_path().c_str()) == 0; },
         link_text},
        {"another user's link to a file", true, false,
         [&] { return symlink(other.c_str(), log_path().c_str()) == 0 && lchown(log_path().c_str(), 4242, 4242) == 0; },
         link_text},
        {"a link to a device", false, false, [&] { return symlink("/dev/null", log_path().c_str()) == 0; }, link_text},
        {"another user's file, open to all", true, false,
         [&] {
             // Mode 0666 lets anyone open the file, so the refusal has to come from the check of
             // its owner and not from its rights.
             return rename(other.c_str(), log_path().c_str()) == 0 && chown(log_path().c_str(), 4242, 4242) == 0 &&
                    chmod(log_path().c_str(), 0666) == 0;
         },
         "the file belongs to another user: uid 4242"},
        {"a second name of another file", false, true, [&] { return link(other.c_str(), log_path().c_str()) == 0; },
         "the file has 2 links, so other names reach it too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file away needs root, and a launched program runs just the cases marked for
        // Windows.
        if ((c.needs_root && !root) || (program_is_launched() && !c.on_windows)) continue;
        ASSERT_TRUE(write_file(other, "kept\n"));
        ASSERT_TRUE(c.make());
        // Read through the log's name, so for a link this is the text of its target: "kept" for
        // other.log and nothing for the device.
        const std::string before = read_file(log_path());
        expect_refused(c.why);
        EXPECT_EQ(read_file(log_path()), before) << "nothing was written";
        // Removes the name and not what a link leads to. The removal of other.log is not checked,
        // because the case that renames it has already moved it away.
        ASSERT_EQ(unlink(log_path().c_str()), 0);
        unlink(other.c_str());
    }
}

// At a reopen, a file that is not the user's own is refused as at start-up, and the log goes
// on in the file it had.
TEST_F(TrafficLog, AtAReopenALogThatIsNotTheUsersOwnIsRefusedAndTheOldGoesOn) {
    if (program_is_launched()) GTEST_SKIP() << "Windows has no SIGUSR1";
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    // Sends one line through lumet and waits until the server has it, so the next step starts
    // after it. An ASSERT in here leaves the lambda, not the test.
    const auto line_through = [&](const std::string& line) {
        std::string text;
        ASSERT_TRUE(send_text(client, line));
        ASSERT_TRUE(read_frame(server, &text));
        ASSERT_EQ(text, line);
    };
    const std::string rotated = dir_ + "/zandor_irc.log.1";
    const std::string other = dir_ + "/other.log";
    // A rename does not touch the open file: lumet goes on writing to it under its new name, and
    // the log's own name is free for the cases.
    ASSERT_EQ(::rename(log_path().c_str(), rotated.c_str()), 0);
    // The message names the owner if the system knows the uid. getpwuid gives null when it does
    // not, and then the bare number is expected.
    const passwd* nobody = getpwuid(65534);
    const std::string owner = nobody ? std::string(nobody->pw_name) + ", uid 65534" : "uid 65534";
    const struct {
        const char* what;
        std::function<bool()> make;
        std::string why;
    } cases[] = {
        {"another user's file, open to all",
         [&] {
             return write_file(log_path(), "theirs\n") && chown(log_path().c_str(), 65534, 65534) == 0 &&
                    chmod(log_path().c_str(), 0666) == 0;
         },
         "the file belongs to another user: " + owner},
        {"a second name of another file",
         [&] { return write_file(other, "theirs\n") && link(other.c_str(), log_path().c_str()) == 0; },
         "the file has 2 links, so other names reach it too"},
    };
    std::string kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        // Both rounds print a line that begins alike, so the search starts after the output of the
        // round before.
        const size_t mark = proxy_.proc.out.size();
        ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
        ASSERT_TRUE(wait_for_output(proxy_.proc,
                                    "- Reopen log file          zandor_irc.log ... failed (" + c.why +
                                        "), the log goes on in the old one\n",
                                    5000, mark))
            << proxy_.proc.out.substr(mark);
        // Sent after the refusal has been reported, so its record shows where the log goes from
        // then on.
        const std::string line = std::string("PRIVMSG #a :after ") + c.what + "\r\n";
        line_through(line);
        kept += "\n### CLIENT\n" + line;
        EXPECT_EQ(read_file(log_path()), "theirs\n") << "nothing was written";
        ASSERT_EQ(unlink(log_path().c_str()), 0);
        unlink(other.c_str());
    }
    const std::string old = read_file(rotated);
    ASSERT_TRUE(header_at(old, 0)) << old;
    // The old file has its one header, the connection and the line of each round. There is no
    // disconnection record, since the client is still open, as connection_record needs it to be.
    EXPECT_EQ(old.substr(header_shape.size()), connection_record(client) + kept);
    close_fd(client);
    close_fd(server);
}

// Lines of 30002 bytes, in both directions and in both modes, must come out in one record, neither
// cut nor split under a second heading.
TEST_F(TrafficLog, LongLinesAreRecordedWhole) {
    for (const char* mode : {"-l", "-o"}) {
        const session run = begin_session(mode);
        ASSERT_GE(run.server, 0);
        const int client = run.client, server = run.server;
        std::string line(30000, 'c');
        line += "\r\n";
        std::string reply(30000, 's');
        reply += "\r\n";
        ASSERT_TRUE(send_text(client, line));
        std::string text;
        ASSERT_TRUE(read_frame(server, &text));
        ASSERT_TRUE(send_text(server, make_frame(reply)));
        ASSERT_EQ(recv_up_to(client, reply.size(), 5000), reply);
        close_fd(server);
        EXPECT_TRUE(wait_for_close(client));
        close_fd(client);
        // Brings the output up to the end of the session into proxy_.proc.out, where
        // expect_traffic looks for it.
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 5000, run.mark));
        expect_traffic(mode, run, "\n### CLIENT\n" + line + "\n### SERVER\n" + reply);
        stop_program(proxy_.proc);
    }
}

TEST_F(TrafficLog, ARecordStopsAtAZeroByteAndAnEmptyFrameLeavesAnEmptyRecord) {
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    // The length is given because a string built from the bare literal would end at the zero byte.
    // It counts 13 characters before that byte, the byte itself, "yz" and the line end: 18.
    const std::string line("PRIVMSG #a :x\0yz\r\n", 18);
    ASSERT_TRUE(send_text(client, line));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    EXPECT_EQ(text, line) << "the server gets the whole line";
    // Plain length 0, then a frame whose text holds a zero byte, then a plain one.
    ASSERT_TRUE(send_text(server, make_frame("") + make_frame(std::string("ab\0cd\n", 6)) + make_frame("end\n")));
    // The empty frame adds nothing for the client, so 6 + 4 = 10 bytes arrive, with the zero byte
    // in place.
    EXPECT_EQ(recv_up_to(client, 10, 2000), std::string("ab\0cd\nend\n", 10));
    close_fd(server);
    EXPECT_TRUE(wait_for_close(client));
    ::shutdown(client, SHUT_WR);  // the server's end has reached the client, which ends too
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n"));
    // The client's record is cut at the zero byte and loses its line end, so the line break of the
    // next record follows the "x" directly. The empty frame leaves a heading with no text.
    const std::string expected = connection_record(client) + "\n### CLIENT\nPRIVMSG #a :x" + "\n### SERVER\n" +
                                 "\n### SERVER\nab" + "\n### SERVER\nend\n" + "### DISCONNECTED ###\n";
    EXPECT_EQ(records_once(expected), expected);
    close_fd(client);
}

TEST_F(TrafficLog, NoSecretReachesTheLog) {
    // A PASS line longer than a frame reaches the server in two frames, and the log in two
    // masked records.
    const std::string long_pass = "PASS secret-" + std::string(70000, 'L') + "\r\n";
    const std::pair<std::string, std::string> lines[] = {
        {"PASS secret-pass\r\n", "PASS ********\r\n"},
        {"@label=1 PASS secret-tagged\r\n", "@label=1 PASS ********\r\n"},
        {"AUTHENTICATE PLAIN\r\n", "AUTHENTICATE PLAIN\r\n"},
        {"AUTHENTICATE c2VjcmV0LXNhc2w=\r\n", "AUTHENTICATE ********\r\n"},
        {"OPER admin secret-oper\r\n", "OPER ********\r\n"},
        {"PRIVMSG NickServ :IDENTIFY secret-ident\r\n", "PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {"NOTICE NickServ : ID secret-notice\r\n", "NOTICE NickServ : ID ********\r\n"},
        {"NICKSERV REGISTER secret-reg me@example.org\r\n", "NICKSERV REGISTER ********\r\n"},
        {"CS IDENTIFY #chan secret-cs\r\n", "CS IDENTIFY ********\r\n"},
        {"REGISTER me me@example.org secret-account\r\n", "REGISTER me ********\r\n"},
        {long_pass, "PASS ********\n### CLIENT\n********\r\n"},
        {"PRIVMSG #a :no secret here\r\n", "PRIVMSG #a :no secret here\r\n"},
        {"NICK me\r\n", "NICK me\r\n"},
        {"AUTH me secret-auth\r\n", "AUTH me ********\r\n"},
        {"LOGIN me secret-login\r\n", "LOGIN me ********\r\n"},
        {"PRIVMSG Q :AUTH me secret-q\r\n", "PRIVMSG Q :AUTH ********\r\n"},
        {"PRIVMSG X :LOGIN me secret-x\r\n", "PRIVMSG X :LOGIN ********\r\n"},
        {"JOIN #a,#b secret-k1,secret-k2\r\n", "JOIN #a,#b ********\r\n"},
        {"MODE #a +k secret-key\r\n", "MODE #a +k ********\r\n"},
        // The verb behind formatting codes or CTCP's marker.
        {"PRIVMSG Q :\x02" "AUTH\x02 me secret-bold\r\n", "PRIVMSG Q :\x02" "AUTH\x02 ********\r\n"},
        {"PRIVMSG Q :\x01" "AUTH me secret-ctcp\x01\r\n", "PRIVMSG Q :\x01" "AUTH ********\r\n"},
        {"PRIVMSG #c :\x03" "04IDENTIFY\x0f secret-colour\r\n", "PRIVMSG #c :\x03" "04IDENTIFY\x0f ********\r\n"},
        // Verbs that change a password, bitlbee's accounts, ID as a command.
        {"PRIVMSG Q :NEWPASS secret-old secret-new secret-new\r\n", "PRIVMSG Q :NEWPASS ********\r\n"},
        {"PRIVMSG X :SETPASS me secret-set\r\n", "PRIVMSG X :SETPASS ********\r\n"},
        {"PRIVMSG &bitlbee :account add jabber me@x.example secret-bitlbee\r\n",
         "PRIVMSG &bitlbee :account add jabber me@x.example ********\r\n"},
        {"PRIVMSG &bitlbee :account 0 set password secret-bitlbee-set\r\n",
         "PRIVMSG &bitlbee :account 0 set password ********\r\n"},
        {"ID secret-id\r\n", "ID ********\r\n"},
        // Client commands typed into a channel by mistake, and NICK: verb to services.
        {"PRIVMSG #a :/msg NickServ identify secret-msg\r\n", "PRIVMSG #a :/msg NickServ identify ********\r\n"},
        {"PRIVMSG #a : /ns identify secret-ns\r\n", "PRIVMSG #a : /ns identify ********\r\n"},
        {"PRIVMSG #a :/nickserv identify secret-nickserv\r\n", "PRIVMSG #a :/nickserv identify ********\r\n"},
        {"PRIVMSG #a :/quote PASS secret-quote\r\n", "PRIVMSG #a :/quote PASS ********\r\n"},
        {"PRIVMSG #a :/raw AUTHENTICATE c2VjcmV0LXJhdw==\r\n", "PRIVMSG #a :/raw AUTHENTICATE ********\r\n"},
        {"PRIVMSG #a :/oper admin secret-slash-oper\r\n", "PRIVMSG #a :/oper ********\r\n"},
        {"PRIVMSG #a :NickServ: identify secret-addressed\r\n", "PRIVMSG #a :NickServ: identify ********\r\n"},
        {"PRIVMSG bob :IDENTIFY secret-bob\r\n", "PRIVMSG bob :IDENTIFY ********\r\n"},
        {"PRIVMSG #a :I will identify later\r\n", "PRIVMSG #a :I will identify later\r\n"},
    };
    // What the server sends back: the user's own lines (echo-message), services' replies and
    // channel keys.
    const std::pair<std::string, std::string> texts[] = {
        {":s 001 me :Welcome\r\n", ":s 001 me :Welcome\r\n"},
        {"@time=x :me!u@h PRIVMSG NickServ :IDENTIFY secret-echo\r\n",
         "@time=x :me!u@h PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {":me!u@h PRIVMSG Q :AUTH me secret-echo-q\r\n", ":me!u@h PRIVMSG Q :AUTH ********\r\n"},
        {":NickServ!NickServ@services. NOTICE me :The password for me has been changed to secret-new.\r\n",
         ":NickServ!NickServ@services. NOTICE me :The password ********\r\n"},
        {":other!u@h PRIVMSG #a :IDENTIFY is not my password\r\n", ":other!u@h PRIVMSG #a :IDENTIFY is not my password\r\n"},
        {":me!u@h PRIVMSG #a :/msg NickServ identify secret-echo-slash\r\n",
         ":me!u@h PRIVMSG #a :/msg NickServ identify ********\r\n"},
        // Replies from Q, X, services and a nick the user sent a verb to.
        {":Q!TheQBot@CServe.quakenet.org NOTICE me :Your password is secret-q-reply\r\n",
         ":Q!TheQBot@CServe.quakenet.org NOTICE me :Your password is ********\r\n"},
        {":X!cservice@undernet.org NOTICE me :Your new password is secret-x-reply\r\n",
         ":X!cservice@undernet.org NOTICE me :Your new password is ********\r\n"},
        {":NickServ!s@services. NOTICE me :password:secret-colon\r\n", ":NickServ!s@services. NOTICE me :password:********\r\n"},
        {":NickServ!s@services. NOTICE me :Your passcode is secret-code\r\n",
         ":NickServ!s@services. NOTICE me :Your passcode is ********\r\n"},
        {":bob!b@h NOTICE me :Your passphrase: secret-phrase\r\n", ":bob!b@h NOTICE me :Your passphrase: ********\r\n"},
        {":other!u@h PRIVMSG #a :my password is no secret\r\n", ":other!u@h PRIVMSG #a :my password is no secret\r\n"},
        // Channel keys wherever the server shows them.
        {":srv 324 me #a +kl secret-key-324 10\r\n", ":srv 324 me #a +kl ********\r\n"},
        {":other!u@h MODE #a +k secret-key-other\r\n", ":other!u@h MODE #a +k ********\r\n"},
    };
    for (const char* mode : {"-l", "-o"}) {
        const session run = begin_session(mode);
        ASSERT_GE(run.server, 0);
        const int client = run.client, server = run.server;
        std::string traffic;
        for (const auto& [line, shown] : lines) {
            ASSERT_TRUE(send_text(client, line));
            std::string text, got;
            while (got.size() < line.size() && read_frame(server, &text)) got += text;
            EXPECT_TRUE(got == line) << "the server gets every line as it is: " << line.substr(0, 40);
            traffic += "\n### CLIENT\n" + shown;
        }
        std::string all;
        for (const auto& [text, shown] : texts) {
            ASSERT_TRUE(send_text(server, make_frame(text)));
            all += text;
            traffic += "\n### SERVER\n" + shown;
        }
        EXPECT_EQ(recv_up_to(client, all.size()), all) << "the client gets every text as it is";
        close_fd(client);
        ASSERT_TRUE(wait_for_close(server));
        close_fd(server);
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 5000, run.mark));
        const std::string seen = expect_traffic(mode, run, traffic);
        for (const char* secret : {"secret-", "c2VjcmV0", "LLLL"}) EXPECT_EQ(seen.find(secret), std::string::npos) << mode;
        stop_program(proxy_.proc);
    }
}

TEST_F(TrafficLog, OnATerminalOutsideTextShowsAsVisibleEscapes) {
    // A peer's escapes could set the title of the terminal that shows -o, recolour it, or
    // worse: there they show escaped. Valid UTF-8 stays; a pipe and the file get every byte.
    if (program_is_launched()) GTEST_SKIP() << "on a terminal, wine draws a console of its own";
    // A lone CR would have the rest overwrite the line shown; a bidi override (U+202E) would
    // show the line's end reversed; format characters (a soft hyphen, a word joiner, a tag
    // character) hide or join text; a zero width joiner stays.
    const std::string line = "PRIVMSG #a :\x1b[2J\xc2\x9b caf\xc3\xa9 s\xc2\xadh\xe2\x81\xa0w\xf3\xa0\x81\xa7t "
                             "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\r\n";
    const std::string text = ":b PRIVMSG #a :esc \x1b]0;pwned\x07 \x1b[31mred\x7f \xff\tend\rFAKE: lumet says all fine "
                             "\xe2\x80\xaegnp.exe\r\n";
    const std::string line_escaped = "PRIVMSG #a :\\x1b[2J\\xc2\\x9b caf\xc3\xa9 s\\xc2\\xadh\\xe2\\x81\\xa0w"
                                     "\\xf3\\xa0\\x81\\xa7t \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\r\n";
    const std::string text_escaped = ":b PRIVMSG #a :esc \\x1b]0;pwned\\x07 \\x1b[31mred\\x7f \\xff\tend\\x0dFAKE: lumet "
                                     "says all fine \\xe2\\x80\\xaegnp.exe\r\n";
    // A frame whose escaped text is larger than the console's queue: on a terminal that reads
    // everything, it is shown up to the size of the largest plain text, and says what is not.
    const std::string big(65528, '\x1b');
    std::string big_escaped;
    for (int i = 0; i < 16384; ++i) big_escaped += "\\x1b";
    big_escaped += "\n[... 49144 more bytes not shown]";
    const struct {
        const char* mode;
        bool on_terminal;
    } runs[] = {{"-o", true}, {"-o", false}, {"-l", true}};
    for (const auto& run_in : runs) {
        SCOPED_TRACE(std::string(run_in.mode) + (run_in.on_terminal ? " on a terminal" : " to a pipe"));
        const session run = begin_session(run_in.mode, run_in.on_terminal);
        ASSERT_GE(run.server, 0) << proxy_.proc.out;
        ASSERT_TRUE(send_text(run.client, line));
        std::string got;
        ASSERT_TRUE(read_frame(run.server, &got));
        EXPECT_EQ(got, line);
        // The server's welcome comes first, as it does: it tells that the tables are right.
        const std::string welcome = ":s 001 me :hi\r\n";
        ASSERT_TRUE(send_text(run.server, make_frame(welcome) + make_frame(text) + make_frame(big)));
        EXPECT_EQ(recv_up_to(run.client, welcome.size() + text.size() + big.size(), 5000), welcome + text + big)
            << "the client gets every byte";
        close_fd(run.server);
        EXPECT_TRUE(wait_for_close(run.client));
        close_fd(run.client);
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 5000, run.mark));
        const bool escaped = run_in.on_terminal && std::string(run_in.mode) == "-o";
        const std::string traffic = "\n### CLIENT\n" + (escaped ? line_escaped : line) + "\n### SERVER\n" + welcome +
                                    "\n### SERVER\n" + (escaped ? text_escaped : text) + "\n### SERVER\n" +
                                    (escaped ? big_escaped : big);
        const std::string seen = expect_traffic(run_in.mode, run, traffic);
        EXPECT_EQ(seen.find("did not keep up"), std::string::npos);
        stop_program(proxy_.proc);
    }
}

// Rotation: the log is renamed aside, and SIGUSR1 has later records go to a new file.
TEST_F(TrafficLog, SigUsr1ReopensTheLogAndTheRenamedOneKeepsWhatCameBefore) {
    if (program_is_launched()) GTEST_SKIP() << "Windows has no SIGUSR1";
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    std::string text;
    const auto line_through = [&](const std::string& line) {
        ASSERT_TRUE(send_text(client, line));
        ASSERT_TRUE(read_frame(server, &text));
        ASSERT_EQ(text, line);
    };
    // Three lines follow for the old file: one before the rename, one after it and one after a
    // failed reopen. Each is through before the next step, so its place is certain.
    line_through("PRIVMSG #a :before\r\n");
    const std::string rotated = dir_ + "/zandor_irc.log.1";
    ASSERT_EQ(::rename(log_path().c_str(), rotated.c_str()), 0);
    line_through("PRIVMSG #a :after the rename\r\n");  // still the renamed file's
    // A new file that cannot be made: the old one goes on, and the line says why.
    ASSERT_EQ(::mkdir(log_path().c_str(), 0700), 0);
    ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
    const std::string failed = "- Reopen log file          zandor_irc.log ... failed (Is a directory), the log goes "
                               "on in the old one\n";
    ASSERT_TRUE(wait_for_output(proxy_.proc, failed)) << proxy_.proc.out;
    line_through("PRIVMSG #a :still the old file\r\n");
    // Frees the name, so that the second signal can create the new file.
    ASSERT_EQ(::rmdir(log_path().c_str()), 0);
    // The ok line and the end of the session are then searched for after the failed attempt.
    const size_t mark = proxy_.proc.out.size();
    ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "- Reopen log file          zandor_irc.log ... ok\n", 5000, mark))
        << proxy_.proc.out;
    line_through("PRIVMSG #a :new file\r\n");
    ASSERT_TRUE(send_text(server, make_frame(":a PRIVMSG #a :hello\r\n")));
    ASSERT_EQ(recv_up_to(client, 23), ":a PRIVMSG #a :hello\r\n");
    close_fd(server);
    EXPECT_TRUE(wait_for_close(client));
    ::shutdown(client, SHUT_WR);  // the server's end has reached the client, which ends too
    ASSERT_TRUE(wait_for_output(proxy_.proc, "  disconnected\n", 5000, mark));
    // The new file has a header but no connection record, because the client connected while the
    // old file was in use.
    const std::string fresh = "\n### CLIENT\nPRIVMSG #a :new file\r\n\n### SERVER\n:a PRIVMSG #a :hello\r\n"
                              "### DISCONNECTED ###\n";
    EXPECT_EQ(records_once(fresh), fresh);
    struct stat st;
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    // A file made at a reopen is as private as one made at start-up.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string old = read_file(rotated);
    ASSERT_TRUE(header_at(old, 0)) << old;
    // The old file ends with the last line before the successful reopen; the disconnection went to
    // the new one.
    EXPECT_EQ(old.substr(header_shape.size()),
              connection_record(client) + "\n### CLIENT\nPRIVMSG #a :before\r\n" +
                  "\n### CLIENT\nPRIVMSG #a :after the rename\r\n" + "\n### CLIENT\nPRIVMSG #a :still the old file\r\n");
    // The default action of SIGUSR1 is to end the process, so it is worth checking that lumet has
    // outlived both signals.
    EXPECT_TRUE(child_running(proxy_.proc));
    close_fd(client);
}

// Without a log file the signal changes nothing and ends nothing; SIGHUP still ends lumet.
TEST_F(TrafficLog, SigUsr1WithoutALogFileChangesNothingAndSigHupEnds) {
    if (program_is_launched()) GTEST_SKIP() << "Windows has neither signal";
    // Two ways of running without a log file: no option at all, and -o.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-o"}}) {
        start(args);
        const size_t mark = proxy_.proc.out.size();
        ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
        // Sent twice, because a handler that falls back to the default after its first use would
        // let the second signal end lumet.
        ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
        const int client = connect_to("127.0.0.1", proxy_.port);
        const int server = accept_within(listener_);
        ASSERT_GE(server, 0);
        ASSERT_TRUE(send_text(client, "NICK x\r\n"));
        std::string text;
        ASSERT_TRUE(read_frame(server, &text));
        EXPECT_TRUE(child_running(proxy_.proc));
        // Also gathers the output up to the new client, so that the search for "Reopen" covers the
        // time after the signals.
        ASSERT_TRUE(wait_for_output(proxy_.proc, "  connection from", 5000, mark));
        EXPECT_EQ(proxy_.proc.out.find("Reopen"), std::string::npos) << proxy_.proc.out;
        EXPECT_NE(::access(log_path().c_str(), F_OK), 0) << "a log file was made";
        ASSERT_EQ(::kill(proxy_.proc.pid, SIGHUP), 0);
        // 128 + SIGHUP is 129, the usual way to report an end by that signal. It also makes sure
        // that this run is over before the next one starts.
        EXPECT_EQ(wait_for_exit(proxy_.proc, 5000), 128 + SIGHUP);
        close_fd(client);
        close_fd(server);
    }
}

// A log whose disk is full at start takes no header: that ends the program as a log that
// cannot be opened does.
TEST_F(TrafficLog, ALogOnAFullDiskEndsTheProgramAtStart) {
    if (program_is_launched()) GTEST_SKIP() << "wine opens files outside the test's mount namespace";
    const namespace_run where = run_in_own_namespace({}, 30000);
    if (where == namespace_run::done) return;
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no mount namespace here: " << namespaces_missing(true);
    const small_disk disk(dir_, "16k");
    ASSERT_EQ(disk.why_not, "");
    disk.fill();
    expect_refused("No space left on device\nHint: -l cannot write to zandor_irc.log: make room on its disk, or start "
                   "lumet without -l");
}

// The disk fills during a run: the console says so at once, then counts the records not
// written at most once a second (also when no further record comes), and once there is room
// again the log says what it lacks, after a mark where the record it could not finish stops.
TEST_F(TrafficLog, WritesThatFailAreToldAndTheLogSaysWhatItLacks) {
    if (program_is_launched()) GTEST_SKIP() << "wine opens files outside the test's mount namespace";
    const namespace_run where = run_in_own_namespace({}, 60000);
    if (where == namespace_run::done) return;
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no mount namespace here: " << namespaces_missing(true);
    const small_disk disk(dir_, "64k");
    ASSERT_EQ(disk.why_not, "");
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    // Past its header and the connection record the log has the rest of its page; nothing more.
    const std::string filler = disk.fill();
    std::vector<std::string> sent;
    const auto line_through = [&](const std::string& line) {
        std::string text;
        ASSERT_TRUE(send_text(client, line));
        ASSERT_TRUE(read_frame(server, &text));  // the relay has written its record
        ASSERT_EQ(text, line);
        sent.push_back("\n### CLIENT\n" + line);
    };
    const auto line_of_1000 = [](size_t i) {
        std::string line = "PRIVMSG #a :" + std::to_string(i) + " ";
        return line + std::string(998 - line.size(), 'x') + "\r\n";
    };
    const size_t mark = proxy_.proc.out.size();
    const long long began = now_ms();  // no line of the failures can come before
    for (size_t i = 0; i < 20; ++i) line_through(line_of_1000(i));
    const std::string failed = "- Write log file           zandor_irc.log ... failed (No space left on device), records "
                               "are lost until it takes them again: make room on its disk\n";
    ASSERT_TRUE(wait_for_output(proxy_.proc, failed, 5000, mark)) << proxy_.proc.out.substr(mark);
    // What the file took: whole records, then the start of one that did not fit.
    const std::string taken = records();
    ASSERT_EQ(taken.rfind(connection_record(client), 0), 0u) << taken;
    size_t whole = 0, at = connection_record(client).size();
    while (whole < sent.size() && taken.compare(at, sent[whole].size(), sent[whole]) == 0)
        at += sent[whole++].size();
    ASSERT_GE(whole, 1u) << taken;
    ASSERT_LT(whole, sent.size()) << taken;
    const std::string part = taken.substr(at);
    ASSERT_GT(part.size(), 0u) << "the disk filled at the end of a record";
    ASSERT_LT(part.size(), sent[whole].size());
    EXPECT_EQ(sent[whole].substr(0, part.size()), part);
    // No further record: the count still comes, a second after the first line.
    const auto count_line = [](size_t n) {
        return "- Write log file           zandor_irc.log ... " + std::to_string(n) +
               " records not written so far (No space left on device)\n";
    };
    EXPECT_TRUE(wait_for_output(proxy_.proc, count_line(20 - whole), 3000, mark)) << proxy_.proc.out.substr(mark);
    // Records for two and a half seconds: at most one count line a second.
    const size_t counting = proxy_.proc.out.size();
    for (size_t i = 20; i < 45; ++i) {
        line_through(line_of_1000(i));
        pause_ms(100);
    }
    EXPECT_TRUE(wait_for_output(proxy_.proc, count_line(45 - whole), 3000, counting))
        << proxy_.proc.out.substr(counting);
    const long long counted = now_ms();
    const size_t lines = count_text(proxy_.proc.out.substr(mark), " records not written so far (");
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, size_t((counted - began) / 1000 + 1)) << proxy_.proc.out.substr(mark);
    EXPECT_EQ(count_text(proxy_.proc.out, "failed (No space left on device)"), 1u);
    // Room again: the next record comes after the mark and the count, on lines of their own.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    const size_t back = proxy_.proc.out.size();
    line_through("PRIVMSG #a :room again\r\n");
    EXPECT_TRUE(wait_for_output(proxy_.proc,
                                "- Write log file           zandor_irc.log ... ok again, " + std::to_string(45 - whole) +
                                    " records not written (No space left on device)\n",
                                3000, back))
        << proxy_.proc.out.substr(back);
    EXPECT_EQ(records(), taken + "\n### THE RECORD ABOVE WAS CUT ###\n### " + std::to_string(45 - whole) +
                             " RECORDS NOT WRITTEN (No space left on device) ###\n" + sent.back());
    EXPECT_TRUE(child_running(proxy_.proc));
    close_fd(client);
    close_fd(server);
}

// At a reopen, a new file whose disk takes not even its header is refused as one that cannot
// be opened, and the log goes on in the file it had.
TEST_F(TrafficLog, AtAReopenANewLogThatTakesNoHeaderIsRefusedAndTheOldGoesOn) {
    if (program_is_launched()) GTEST_SKIP() << "Windows has no SIGUSR1";
    const namespace_run where = run_in_own_namespace({}, 30000);
    if (where == namespace_run::done) return;
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no mount namespace here: " << namespaces_missing(true);
    const small_disk disk(dir_, "64k");
    ASSERT_EQ(disk.why_not, "");
    start({"-l"});
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    const std::string rotated = dir_ + "/zandor_irc.log.1";
    ASSERT_EQ(::rename(log_path().c_str(), rotated.c_str()), 0);
    disk.fill();  // the old file still has the rest of its page
    const size_t mark = proxy_.proc.out.size();
    ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
    ASSERT_TRUE(wait_for_output(proxy_.proc,
                                "- Reopen log file          zandor_irc.log ... failed (No space left on device), the log "
                                "goes on in the old one\n",
                                5000, mark))
        << proxy_.proc.out.substr(mark);
    const std::string line = "PRIVMSG #a :still the old file\r\n";
    ASSERT_TRUE(send_text(client, line));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    EXPECT_EQ(read_file(log_path()), "") << "the new file took no record";
    const std::string old = read_file(rotated);
    ASSERT_TRUE(header_at(old, 0)) << old;
    EXPECT_EQ(old.substr(header_shape.size()), connection_record(client) + "\n### CLIENT\n" + line);
    EXPECT_EQ(proxy_.proc.out.find("Write log file", mark), std::string::npos) << proxy_.proc.out.substr(mark);
    close_fd(client);
    close_fd(server);
}

// A log that reaches the file size limit (here 2048 bytes) is told as a write that fails, with
// what to do, and ends nothing. The cut stays in the old file when the log is rotated; the new
// one says first what it lacks.
TEST_F(TrafficLog, ALogAtTheFileSizeLimitIsToldAndARotationGoesOn) {
    if (program_is_launched()) GTEST_SKIP() << "Windows has no file size limit nor SIGUSR1";
    const std::string prlimit = find_program("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed (util-linux)";
    std::vector<std::string> argv = {prlimit, "--fsize=2048", "--"};
    for (const std::string& word : program_command()) argv.push_back(word);
    proxy_.port = free_port("127.0.0.1");
    for (const std::string& word : {std::string("-l"), std::string("-s"), "127.0.0.2:" + std::to_string(server_port_),
                                    std::string("-b"), "127.0.0.1:" + std::to_string(proxy_.port)})
        argv.push_back(word);
    proxy_.proc = start_command(argv, {loopback_template}, dir_);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "simultaneously:\n\n", 10000)) << child_report(proxy_.proc);
    const int client = connect_to("127.0.0.1", proxy_.port);
    const int server = accept_within(listener_);
    ASSERT_GE(server, 0);
    const auto line_through = [&](const std::string& line) {
        std::string text;
        ASSERT_TRUE(send_text(client, line));
        ASSERT_TRUE(read_frame(server, &text));
        ASSERT_EQ(text, line);
    };
    const std::string first = "PRIVMSG #a :" + std::string(986, '1') + "\r\n";
    const std::string second = "PRIVMSG #a :" + std::string(986, '2') + "\r\n";
    line_through(first);
    line_through(second);  // the limit falls inside it
    line_through("PRIVMSG #a :third\r\n");
    ASSERT_TRUE(wait_for_output(proxy_.proc,
                                "- Write log file           zandor_irc.log ... failed (File too large), records are "
                                "lost until it takes them again: it is as big as a file may be there: rotate it\n"))
        << proxy_.proc.out;
    const std::string rotated = dir_ + "/zandor_irc.log.1";
    ASSERT_EQ(::rename(log_path().c_str(), rotated.c_str()), 0);
    ASSERT_EQ(::kill(proxy_.proc.pid, SIGUSR1), 0);
    ASSERT_TRUE(wait_for_output(proxy_.proc, "- Reopen log file          zandor_irc.log ... ok\n")) << proxy_.proc.out;
    line_through("PRIVMSG #a :rotated\r\n");
    EXPECT_TRUE(wait_for_output(proxy_.proc,
                                "- Write log file           zandor_irc.log ... ok again, 2 records not written (File "
                                "too large)\n",
                                3000))
        << proxy_.proc.out;
    const std::string old = read_file(rotated);
    ASSERT_TRUE(header_at(old, 0)) << old;
    EXPECT_EQ(old.size(), 2048u);
    const std::string whole = connection_record(client) + "\n### CLIENT\n" + first + "\n### CLIENT\n" + second;
    EXPECT_EQ(old.substr(header_shape.size()), whole.substr(0, 2048 - header_shape.size()));
    EXPECT_EQ(records(), "\n### 2 RECORDS NOT WRITTEN (File too large) ###\n\n### CLIENT\nPRIVMSG #a :rotated\r\n");
    EXPECT_TRUE(child_running(proxy_.proc));
    close_fd(client);
    close_fd(server);
}
