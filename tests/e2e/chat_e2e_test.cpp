// End to end: IRC clients -> lumet -> lumet-gateway -> ngIRCd, all on the loopback, with
// the suckless ii client and weechat-headless as the real IRC clients and plain sockets as
// the scripted ones; ZNC as a bouncer in front of lumet; and lumet --check along the chain.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

constexpr int wait_ms = 10000;
const std::string channel = "#lumet";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct chat_stack : ::testing::Test {
    std::string dir;
    std::string ngircd_path;
    std::string ii_path;
    child_process ngircd;
    child_process gateway;
    child_process lumet;
    std::vector<std::unique_ptr<child_process>> clients;
    std::vector<int> sockets;
    uint16_t irc_port = 0;
    uint16_t gateway_port = 0;
    uint16_t lumet_port = 0;

    void SetUp() override {
        ngircd_path = find_program("ngircd");
        ii_path = find_program("ii");
        if (ngircd_path.empty()) GTEST_SKIP() << "ngircd is not installed (apt-get install ngircd)";
        dir = make_temp_dir("lumet-e2e");
        ASSERT_FALSE(dir.empty());
        // Started as root, ngIRCd runs as nobody, who must reach its files.
        chmod(dir.c_str(), 0755);
        start_ngircd();
        gateway_port = free_port("127.0.0.2");
        start_gateway();
        start_lumet();
    }

    void TearDown() override {
        for (const std::unique_ptr<child_process>& c : clients) stop_program(*c);
        stop_program(lumet);
        stop_program(gateway);
        stop_program(ngircd);
        for (int s : sockets) close_fd(s);
        // A sanitizer report in a child ends it, which a test may not notice by itself.
        for (const char* name : {"gateway", "lumet"})
            EXPECT_EQ(read_file(dir + "/" + name + ".out").find("Sanitizer"), std::string::npos) << name;
        if (HasFailure()) {
            for (const char* name : {"ngircd", "gateway", "lumet"})
                std::printf("--- %s output:\n%s\n", name, read_file(dir + "/" + name + ".out").c_str());
        }
        remove_tree(dir);
    }

    void start_ngircd() {
        irc_port = free_port("127.0.0.1");
        const std::string run = dir + "/ngircd";
        mkdir(run.c_str(), 0755);
        mkdir((run + "/conf.d").c_str(), 0755);
        chmod(run.c_str(), 0777);  // the PID file is written after the change of user
        const bool root = getuid() == 0;
        const passwd* nobody = getpwnam("nobody");
        const std::string uid = std::to_string(root && nobody ? nobody->pw_uid : getuid());
        const std::string gid = std::to_string(root && nobody ? nobody->pw_gid : getgid());
        std::string conf = read_file(std::string(LUMET_DEMO_DIR) + "/ngircd.conf");
        ASSERT_NE(conf.find("@IRC_PORT@"), std::string::npos);
        conf = replace_all(conf, "@IRC_PORT@", std::to_string(irc_port));
        conf = replace_all(conf, "@RUN_DIR@", run);
        conf = replace_all(conf, "@SERVER_UID@", uid);
        conf = replace_all(conf, "@SERVER_GID@", gid);
        std::ofstream(run + "/ngircd.conf") << conf;
        std::ofstream(run + "/ngircd.motd") << "lumet end-to-end test\n";
        ngircd = start_logged_command({ngircd_path, "-n", "-f", run + "/ngircd.conf"}, dir + "/ngircd.out");
        ASSERT_GT(ngircd.pid, 0);
        ASSERT_TRUE(wait_for_file_text(dir + "/ngircd.out", "ready.", wait_ms)) << read_file(dir + "/ngircd.out");
        ASSERT_TRUE(wait_for_listener("127.0.0.1", irc_port, wait_ms));
    }

    void start_gateway() {
        const std::string listen = "127.0.0.2:" + std::to_string(gateway_port);
        const std::string out = dir + "/gateway.out";
        const size_t before = count_text(read_file(out), "gateway listening on " + listen);
        std::vector<std::string> argv = gateway_command();
        argv.insert(argv.end(), {"-l", listen, "-i", "127.0.0.1:" + std::to_string(irc_port)});
        gateway = start_logged_command(argv, out);
        ASSERT_GT(gateway.pid, 0);
        ASSERT_TRUE(wait_for_file_text(out, "gateway listening on " + listen, wait_ms, before + 1)) << read_file(out);
    }

    void start_lumet() {
        lumet_port = free_port("127.0.0.1");
        const std::string port = std::to_string(lumet_port);
        // Always an address for -s, so no host name is looked up.
        std::vector<std::string> argv = program_command();
        argv.insert(argv.end(), {"-b", "127.0.0.1:" + port, "-s", "127.0.0.2:" + std::to_string(gateway_port)});
        lumet = start_logged_command(argv, lumet_out(), {}, dir);
        ASSERT_GT(lumet.pid, 0);
        ASSERT_TRUE(wait_for_file_text(lumet_out(), "Connect your IRC clients to 127.0.0.1 on port " + port, wait_ms))
            << read_file(lumet_out());
    }

    std::string lumet_out() const { return dir + "/lumet.out"; }
    std::string ii_dir() const { return dir + "/ii/127.0.0.1"; }

    // A scripted client, registered with the IRC server through lumet.
    int socket_client(const std::string& nick, std::string* seen) {
        const int fd = connect_to("127.0.0.1", lumet_port);
        if (fd < 0) return -1;
        sockets.push_back(fd);
        send_text(fd, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n");
        EXPECT_TRUE(read_until(fd, seen, " 001 " + nick + " ", wait_ms)) << *seen;
        // The whole welcome, to the end of the message of the day: none of it is still on
        // its way when the test goes on.
        EXPECT_TRUE(read_until(fd, seen, " 376 " + nick + " ", wait_ms)) << *seen;
        return fd;
    }

    void socket_join(int fd, const std::string& nick, std::string* seen) {
        send_text(fd, "JOIN " + channel + "\r\n");
        EXPECT_TRUE(read_until(fd, seen, " 366 " + nick + " " + channel + " ", wait_ms)) << *seen;
    }

    // ii, the real IRC client, connected through lumet and in the channel.
    child_process* ii_client(const std::string& nick) {
        clients.push_back(std::make_unique<child_process>(start_logged_command(
            {ii_path, "-s", "127.0.0.1", "-p", std::to_string(lumet_port), "-n", nick, "-i", dir + "/ii"},
            dir + "/ii.out")));
        child_process* c = clients.back().get();
        EXPECT_GT(c->pid, 0);
        EXPECT_TRUE(wait_for_file_text(ii_dir() + "/out", "Welcome to the Internet Relay Network " + nick, wait_ms))
            << read_file(dir + "/ii.out");
        EXPECT_TRUE(write_fifo(ii_dir() + "/in", "/j " + channel + "\n", wait_ms));
        EXPECT_TRUE(wait_for_file_text(ii_channel_out(), nick + "(~" + nick + "@127.0.0.1) has joined " + channel,
                                       wait_ms))
            << read_file(ii_channel_out());
        return c;
    }

    std::string ii_channel_out() const { return ii_dir() + "/" + channel + "/out"; }

    // weechat-headless, a second real IRC client, in a folder of its own (no user setup is
    // read), driven through its fifo plugin and read back from its logger's files, which it
    // writes at once. Skips the test where weechat's fifo plugin is not installed.
    std::string weechat_dir() const { return dir + "/weechat"; }
    std::string weechat_log(const std::string& buffer) const {
        return weechat_dir() + "/logs/irc." + buffer + ".weechatlog";
    }
    std::string weechat_fifo;

    void weechat_client(const std::string& path, const std::string& nick) {
        mkdir(weechat_dir().c_str(), 0700);
        const std::string setup = "/set logger.file.flush_delay 0;/server add lumet 127.0.0.1/" +
                                  std::to_string(lumet_port) + " -notls -nicks=" + nick + " -username=" + nick +
                                  " -realname=" + nick + ";/connect lumet";
        clients.push_back(std::make_unique<child_process>(start_logged_command(
            {path, "--dir", weechat_dir(), "-P", "irc,logger,fifo", "-r", setup}, dir + "/weechat.out")));
        const child_process* c = clients.back().get();
        ASSERT_GT(c->pid, 0);
        weechat_fifo = weechat_dir() + "/weechat_fifo_" + std::to_string(c->pid);
        const std::string core_log = weechat_dir() + "/logs/core.weechat.weechatlog";
        ASSERT_TRUE(wait_for_file_text(core_log, "Plugins loaded:", wait_ms)) << read_file(dir + "/weechat.out");
        const std::string core = read_file(core_log);
        const size_t loaded = core.find("Plugins loaded:");
        if (core.find("fifo", loaded) == std::string::npos)
            GTEST_SKIP() << "weechat's fifo plugin is not installed (apt-get install weechat-plugins)";
        EXPECT_TRUE(wait_for_file_text(weechat_log("server.lumet"), "Welcome to the Internet Relay Network " + nick,
                                       wait_ms))
            << read_file(weechat_log("server.lumet"));
    }

    // One line for weechat's fifo: a buffer, then a command or text (after the *).
    bool weechat_input(const std::string& buffer, const std::string& input) {
        return write_fifo(weechat_fifo, buffer + " *" + input + "\n", wait_ms);
    }
};

TEST_F(chat_stack, ii_and_a_scripted_client_talk_in_a_channel) {
    if (ii_path.empty()) GTEST_SKIP() << "ii is not installed (apt-get install ii)";
    ii_client("alice");
    std::string bob_seen;
    const int bob = socket_client("bob", &bob_seen);
    ASSERT_GE(bob, 0);
    socket_join(bob, "bob", &bob_seen);
    EXPECT_NE(bob_seen.find(" 353 bob = " + channel + " :bob @alice"), std::string::npos) << bob_seen;
    EXPECT_TRUE(wait_for_file_text(ii_channel_out(), "bob(~bob@127.0.0.1) has joined " + channel, wait_ms));

    send_text(bob, "PRIVMSG " + channel + " :hello from bob\r\n");
    EXPECT_TRUE(wait_for_file_text(ii_channel_out(), "<bob> hello from bob", wait_ms)) << read_file(ii_channel_out());

    ASSERT_TRUE(write_fifo(ii_dir() + "/" + channel + "/in", "hello from alice\n", wait_ms));
    EXPECT_TRUE(read_until(bob, &bob_seen, ":alice!~alice@127.0.0.1 PRIVMSG " + channel + " :hello from alice\r\n",
                           wait_ms))
        << bob_seen;

    // The scripted client quits; the real one sees it go, and lumet ends that relay.
    send_text(bob, "QUIT :bob is off\r\n");
    EXPECT_TRUE(wait_for_file_text(ii_dir() + "/out", "bob(~bob@127.0.0.1) has quit", wait_ms))
        << read_file(ii_dir() + "/out");
    EXPECT_TRUE(wait_for_close(bob, wait_ms));
    ::shutdown(bob, SHUT_WR);  // a client ends too once the server's end has reached it
    EXPECT_TRUE(wait_for_file_text(lumet_out(), "  disconnected\n", wait_ms));
    EXPECT_TRUE(child_running(lumet));
}

TEST_F(chat_stack, weechat_and_ii_talk_in_a_channel) {
    if (ii_path.empty()) GTEST_SKIP() << "ii is not installed (apt-get install ii)";
    const std::string weechat_path = find_program("weechat-headless");
    if (weechat_path.empty()) GTEST_SKIP() << "weechat-headless is not installed (apt-get install weechat-headless)";
    weechat_client(weechat_path, "wendy");
    if (IsSkipped() || HasFatalFailure()) return;
    ii_client("alice");

    ASSERT_TRUE(weechat_input("irc.server.lumet", "/join " + channel));
    const std::string wendy_channel = weechat_log("lumet." + channel);
    EXPECT_TRUE(wait_for_file_text(wendy_channel, "wendy (~wendy@127.0.0.1) has joined " + channel, wait_ms))
        << read_file(wendy_channel);
    EXPECT_TRUE(wait_for_file_text(ii_channel_out(), "wendy(~wendy@127.0.0.1) has joined " + channel, wait_ms))
        << read_file(ii_channel_out());

    ASSERT_TRUE(write_fifo(ii_dir() + "/" + channel + "/in", "hello from alice\n", wait_ms));
    EXPECT_TRUE(wait_for_file_text(wendy_channel, "alice\thello from alice\n", wait_ms)) << read_file(wendy_channel);

    ASSERT_TRUE(weechat_input("irc.lumet." + channel, "hello from wendy"));
    EXPECT_TRUE(wait_for_file_text(ii_channel_out(), "<wendy> hello from wendy\n", wait_ms))
        << read_file(ii_channel_out());
    EXPECT_TRUE(child_running(lumet));
}

TEST_F(chat_stack, the_real_client_quitting_is_seen_by_the_other) {
    if (ii_path.empty()) GTEST_SKIP() << "ii is not installed (apt-get install ii)";
    child_process* alice = ii_client("alice");
    std::string carol_seen;
    const int carol = socket_client("carol", &carol_seen);
    ASSERT_GE(carol, 0);
    socket_join(carol, "carol", &carol_seen);

    ASSERT_TRUE(write_fifo(ii_dir() + "/in", "/q see you\n", wait_ms));
    EXPECT_TRUE(read_until(carol, &carol_seen, ":alice!~alice@127.0.0.1 QUIT :", wait_ms)) << carol_seen;
    EXPECT_TRUE(read_until(carol, &carol_seen, "see you", wait_ms)) << carol_seen;
    EXPECT_NE(wait_for_exit(*alice, wait_ms), -1);
    EXPECT_TRUE(wait_for_file_text(lumet_out(), "  disconnected\n", wait_ms));

    // carol is still served after alice has gone.
    carol_seen.clear();
    send_text(carol, "PING :still\r\n");
    EXPECT_TRUE(read_until(carol, &carol_seen, "PONG", wait_ms)) << carol_seen;
}

TEST_F(chat_stack, gateway_stop_disconnects_clients_and_its_return_serves_new_ones) {
    std::vector<std::string> old_nicks = {"bob", "carol"};
    child_process* alice = nullptr;
    if (!ii_path.empty()) {
        alice = ii_client("alice");
        old_nicks.push_back("alice");
    }
    std::string bob_seen;
    const int bob = socket_client("bob", &bob_seen);
    ASSERT_GE(bob, 0);
    socket_join(bob, "bob", &bob_seen);
    std::string carol_seen;
    const int carol = socket_client("carol", &carol_seen);
    ASSERT_GE(carol, 0);
    if (alice) {
        EXPECT_TRUE(wait_for_file_text(ii_channel_out(), "bob(~bob@127.0.0.1) has joined " + channel, wait_ms));
    }

    // Stopped while every link is idle. Under wine a process that dies in the middle of a
    // send or receive leaves that socket open in the wineserver for good, so its peer
    // would never see the end (Windows closes every socket of an ended process).
    stop_program(gateway);
    EXPECT_TRUE(wait_for_close(bob, wait_ms));
    EXPECT_TRUE(wait_for_close(carol, wait_ms));
    // Clients end too once the server's end has reached them.
    ::shutdown(bob, SHUT_WR);
    ::shutdown(carol, SHUT_WR);
    if (alice) {
        EXPECT_NE(wait_for_exit(*alice, wait_ms), -1);
    }
    EXPECT_TRUE(wait_for_file_text(lumet_out(), "  disconnected\n", wait_ms, old_nicks.size()))
        << read_file(lumet_out());
    ASSERT_TRUE(child_running(lumet));

    start_gateway();
    std::string dave_seen;
    const int dave = socket_client("dave", &dave_seen);
    ASSERT_GE(dave, 0);
    socket_join(dave, "dave", &dave_seen);
    // The old sessions ended at the IRC server too: the channel is dave's alone.
    EXPECT_NE(dave_seen.find(" 353 dave = " + channel + " :@dave\r\n"), std::string::npos) << dave_seen;
    std::string erin_seen;
    const int erin = socket_client("erin", &erin_seen);
    ASSERT_GE(erin, 0);
    socket_join(erin, "erin", &erin_seen);
    send_text(erin, "PRIVMSG " + channel + " :erin was here\r\n");
    EXPECT_TRUE(read_until(dave, &dave_seen, ":erin!~erin@127.0.0.1 PRIVMSG " + channel + " :erin was here\r\n",
                           wait_ms))
        << dave_seen;
    EXPECT_TRUE(child_running(lumet));
}

// The check runs the whole way: the gateway answers, and ngIRCd behind it, in IRC.
TEST_F(chat_stack, check_passes_through_the_gateway_to_the_irc_server) {
    const std::string at = "127.0.0.2:" + std::to_string(gateway_port);
    std::vector<std::string> argv = program_command();
    argv.insert(argv.end(), {"--check", "-s", at});
    child_process check = start_command(argv, {}, dir);
    close_stdin(check);
    EXPECT_EQ(wait_for_exit(check, wait_ms), 0) << check.out << check.err;
    EXPECT_NE(check.out.find("- check:                   ok: " + at + " answers in IRC after "), std::string::npos)
        << check.out;
    // It leaves as a client that quits does, not with a reset.
    EXPECT_TRUE(wait_for_file_text(dir + "/gateway.out", ": lumet side left\n", wait_ms))
        << read_file(dir + "/gateway.out");
}

// ZNC in front of lumet keeps the user in the channel while the IRC client is away, and
// plays back what was said meanwhile when it returns.
TEST_F(chat_stack, znc_plays_back_a_line_sent_while_the_client_was_away) {
    const std::string znc_path = find_program("znc");
    if (znc_path.empty()) GTEST_SKIP() << "znc is not installed (apt-get install znc)";
    const uint16_t znc_port = free_port("127.0.0.1");
    const std::string znc_dir = dir + "/znc";
    mkdir(znc_dir.c_str(), 0700);
    mkdir((znc_dir + "/configs").c_str(), 0700);
    // The network block is the README's, with lumet's port of this test.
    std::ofstream(znc_dir + "/configs/znc.conf") << "Version = 1.8\n"
                                                    "<Listener l>\n"
                                                    "    Host = 127.0.0.1\n"
                                                    "    Port = " << znc_port << "\n"
                                                    "    IPv4 = true\n"
                                                    "    IPv6 = false\n"
                                                    "    SSL = false\n"
                                                    "</Listener>\n"
                                                    "<User alice>\n"
                                                    "    Pass = secret\n"
                                                    "    Nick = alice\n"
                                                    "    Ident = alice\n"
                                                    "    RealName = alice\n"
                                                    "    <Network orvix>\n"
                                                    "        Server = 127.0.0.1 " << lumet_port << "\n"
                                                    "        <Chan " << channel << ">\n"
                                                    "        </Chan>\n"
                                                    "    </Network>\n"
                                                    "</User>\n";
    // ZNC will not run as root: then it runs as nobody, who owns its folder.
    std::vector<std::string> argv = {znc_path, "--foreground", "--datadir", znc_dir};
    const passwd* nobody = getpwnam("nobody");
    if (getuid() == 0) {
        ASSERT_NE(nobody, nullptr);
        for (const std::string& path : {znc_dir, znc_dir + "/configs", znc_dir + "/configs/znc.conf"})
            ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
    }
    clients.push_back(std::make_unique<child_process>(start_logged_command(argv, dir + "/znc.out")));
    ASSERT_GT(clients.back()->pid, 0);
    ASSERT_TRUE(wait_for_listener("127.0.0.1", znc_port, wait_ms)) << read_file(dir + "/znc.out");

    // The IRC client comes to ZNC and sees ZNC in the channel, through lumet, then leaves.
    const std::string login = "PASS alice/orvix:secret\r\nNICK alice\r\nUSER alice 0 * :alice\r\n";
    const std::string joined = ":alice!~alice@127.0.0.1 JOIN :" + channel + "\r\n";
    int client = connect_to("127.0.0.1", znc_port);
    ASSERT_GE(client, 0);
    send_text(client, login);
    std::string seen;
    ASSERT_TRUE(read_until(client, &seen, joined, wait_ms)) << seen << read_file(dir + "/znc.out");
    send_text(client, "QUIT :away\r\n");
    close_fd(client);

    // While it is away, someone speaks in the channel.
    std::string bob_seen;
    const int bob = socket_client("bob", &bob_seen);
    ASSERT_GE(bob, 0);
    socket_join(bob, "bob", &bob_seen);
    EXPECT_NE(bob_seen.find(" 353 bob = " + channel + " :bob @alice\r\n"), std::string::npos) << bob_seen;
    // ZNC answers a CTCP PING itself only while no client is attached (else it passes it on).
    // An answer before the line says ZNC has seen the client go, so it keeps the line rather
    // than pass it on live; one after it says ZNC has read the line before the client returns.
    const auto znc_answers = [&](const std::string& token, int timeout_ms) {
        send_text(bob, "PRIVMSG alice :\x01PING " + token + "\x01\r\n");
        return read_until(bob, &bob_seen, " NOTICE bob :\x01PING " + token, timeout_ms);
    };
    // Each try waits twice as long as the one before: ZNC answers no more than five CTCPs in
    // five seconds, and late answers to earlier tries must not use them up.
    bool detached = false;
    for (int wait = 100; !detached && wait <= 6400; wait *= 2) detached = znc_answers("gone", wait);
    ASSERT_TRUE(detached) << bob_seen << read_file(dir + "/znc.out");
    send_text(bob, "PRIVMSG " + channel + " :said while alice was away\r\n");
    ASSERT_TRUE(znc_answers("kept", wait_ms)) << bob_seen;

    // Back again: ZNC plays the line back.
    client = connect_to("127.0.0.1", znc_port);
    ASSERT_GE(client, 0);
    sockets.push_back(client);
    send_text(client, login);
    seen.clear();
    EXPECT_TRUE(read_until(client, &seen, ":***!znc@znc.in PRIVMSG " + channel + " :Playback Complete.\r\n", wait_ms))
        << seen;
    const size_t played = seen.find(":bob!~bob@127.0.0.1 PRIVMSG " + channel + " :[");
    ASSERT_NE(played, std::string::npos) << seen;
    EXPECT_NE(seen.find("] said while alice was away\r\n", played), std::string::npos) << seen;
    // lumet served ZNC and bob, one relay each.
    EXPECT_EQ(count_text(read_file(lumet_out()), "  connection from   127.0.0.1 : "), 2u) << read_file(lumet_out());
}

} // namespace
