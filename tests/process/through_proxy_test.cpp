// lumet with LUMET_PROXY, against the real proxies from Debian: clients chat through each kind,
// a host the proxy cannot reach is given up, the proxy's own failures keep the host, --check
// goes through it, and a name only the proxy can resolve is reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "process/expected_text.h"
#include "process/namespace_run.h"
#include "process/relayed_proxy.h"
#include "support/clock.h"
#include "support/exit_proxies.h"
#include "support/fake_chat_server.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

const char* kind_name(exit_proxy_kind kind) {
    return kind == exit_proxy_kind::microsocks ? "microsocks" : kind == exit_proxy_kind::dante ? "dante" : "tinyproxy";
}

// The proxy as lumet shows it: its password as ****.
std::string shown(const exit_proxy& p, const std::string& user) {
    const std::string scheme = p.url.substr(0, p.url.find("://") + 3);
    return scheme + (user.empty() ? "" : user + ":****@") + p.address + ":" + std::to_string(p.port);
}

std::string peer_address(int fd) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &size) != 0) return "";
    char dotted[16];
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    return dotted;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A password that must be percent-encoded in the URL, and one for tinyproxy, whose
// configuration takes no such characters.
const std::string socks_password = "s3cr:t@x%";
const std::string http_password = "pass-w0rd";

struct kind_row {
    exit_proxy_kind kind;
    const char* user;  // "" for no login
    const std::string* password;
};

const kind_row each_kind[] = {
    {exit_proxy_kind::microsocks, "lumet", &socks_password},
    {exit_proxy_kind::dante, "", nullptr},
    {exit_proxy_kind::tinyproxy, "lumet", &http_password},
};

exit_proxy start_kind(const kind_row& r, uint16_t port = 0) {
    return start_exit_proxy(r.kind, r.user, r.password ? *r.password : "", "", port);
}

} // namespace

TEST(ThroughProxy, AClientChatsThroughEachKindAndTheServerSpeaksFirst) {
    for (const kind_row& r : each_kind) {
        exit_proxy exit = start_kind(r);
        if (!exit.missing.empty()) GTEST_SKIP() << exit.missing;
        ASSERT_GT(exit.port, 0) << kind_name(r.kind) << ": " << read_file(exit.dir + "/log");
        uint16_t port = 0;
        const int listener = listen_on("127.0.0.2", &port);
        ASSERT_GE(listener, 0);
        const std::string p = std::to_string(port);
        proxy_run lumet = start_proxy({"-s", "127.0.0.2:" + p}, {"LUMET_PROXY=" + exit.url});
        ASSERT_GT(lumet.proc.pid, 0) << child_report(lumet.proc);
        const std::string via = shown(exit, r.user);
        EXPECT_NE(
            lumet.proc.out.find("- bind local interface:    127.0.0.1 : " + std::to_string(lumet.port) +
                                "\n- proxy:                   " + via +
                                "\n- server:                  127.0.0.2 : " + p + " via " + via + "\n- bind TCP port"),
            std::string::npos)
            << lumet.proc.out;

        const int client = connect_to("127.0.0.1", lumet.port);
        const int server = accept_within(listener);
        ASSERT_GE(server, 0) << kind_name(r.kind) << "\n" << child_report(lumet.proc);
        EXPECT_EQ(peer_address(server), exit.outgoing) << kind_name(r.kind);
        // Sent before lumet's first line: it may come in the same read as the proxy's answer.
        const std::string hello = ":chat NOTICE * :*** hello\r\n";
        ASSERT_TRUE(send_text(server, make_frame(hello)));
        EXPECT_EQ(recv_up_to(client, hello.size(), 5000), hello) << kind_name(r.kind);
        EXPECT_TRUE(chat_through({client, server}, kind_name(r.kind))) << kind_name(r.kind);
        close_fd(client);
        close_fd(server);
        EXPECT_TRUE(wait_for_output(lumet.proc, "  disconnected\n"));
        stop_program(lumet.proc);
        if (r.password) {
            EXPECT_EQ(lumet.proc.out.find(*r.password), std::string::npos) << lumet.proc.out;
        }
        close_fd(listener);
        stop_exit_proxy(exit);
    }
}

TEST(ThroughProxy, AHostTheProxyCannotReachIsGivenUpForTheNext) {
    // The default hosts are addresses: 02 is 127.0.2.9, where nothing listens; 01 is 127.0.1.9.
    for (const kind_row& r : {each_kind[1], each_kind[2]}) {
        exit_proxy exit = start_kind(r);
        if (!exit.missing.empty()) GTEST_SKIP() << exit.missing;
        ASSERT_GT(exit.port, 0) << kind_name(r.kind) << ": " << read_file(exit.dir + "/log");
        uint16_t port = free_port("127.0.1.9");
        const int listener = listen_on("127.0.1.9", &port);
        ASSERT_GE(listener, 0);
        const std::string p = std::to_string(port);
        proxy_run lumet =
            start_proxy({"-s", ":" + p}, {"LUMET_HOST_TEMPLATE=0x7f.0x%02d09", "LUMET_PROXY=" + exit.url});
        ASSERT_GT(lumet.proc.pid, 0) << child_report(lumet.proc);
        const size_t mark = lumet.proc.out.size();
        const int client = connect_to("127.0.0.1", lumet.port);
        const int server = accept_within(listener, 10000);
        ASSERT_GE(server, 0) << kind_name(r.kind) << "\n" << child_report(lumet.proc);
        EXPECT_EQ(peer_address(server), exit.outgoing);
        const std::string said =
            r.kind == exit_proxy_kind::tinyproxy ? "HTTP 500 Unable to connect" : "SOCKS5 reply 5, connection refused";
        const std::string notice = ":lumet NOTICE * :*** lumet: the chat server 0x7f.0x0209:" + p +
                                   " cannot be reached through the proxy " + shown(exit, r.user) + " (" + said +
                                   "), trying the next\r\n";
        EXPECT_EQ(recv_up_to(client, notice.size(), 5000), notice) << kind_name(r.kind);
        EXPECT_TRUE(chat_through({client, server}, kind_name(r.kind)));
        ASSERT_TRUE(wait_for_output(lumet.proc, " after 2 attempts\n", 5000, mark)) << child_report(lumet.proc);
        const std::string after = lumet.proc.out.substr(mark);
        EXPECT_EQ(after.rfind("  connection from   127.0.0.1 : ", 0), 0u) << after;
        EXPECT_EQ(after.substr(after.find('\n') + 1),
                  "- the server 0x7f.0x0209:" + p + " cannot be reached through the proxy (" + said +
                      "), I try the next\n- server:                  127.0.1.9 : " + p + " via " + shown(exit, r.user) +
                      "\n- connected to 0x7f.0x0109:" + p + " after 2 attempts\n")
            << kind_name(r.kind);
        EXPECT_EQ(after.find("resolv"), std::string::npos);
        for (int fd : {client, server, listener}) close_fd(fd);
        stop_program(lumet.proc);
        stop_exit_proxy(exit);
    }
}

TEST(ThroughProxy, AProxyThatIsDownKeepsTheHostUntilItIsUp) {
    const std::string at = exit_proxy_address(exit_proxy_kind::dante);
    const uint16_t proxy_port = free_port(at.c_str());
    ASSERT_GT(proxy_port, 0);
    const std::string url = "socks5h://" + at + ":" + std::to_string(proxy_port);
    uint16_t port = 0;
    const int listener = listen_on("127.0.0.2", &port);
    ASSERT_GE(listener, 0);
    const std::string p = std::to_string(port);
    proxy_run lumet = start_proxy({"-s", "127.0.0.2:" + p}, {"LUMET_PROXY=" + url});
    ASSERT_GT(lumet.proc.pid, 0) << child_report(lumet.proc);
    const size_t mark = lumet.proc.out.size();
    const long long began = now_ms();
    const int client = connect_to("127.0.0.1", lumet.port);
    const std::string failed = "- the proxy " + url +
                               " failed: it cannot be reached: Connection refused; the server 127.0.0.2:" + p +
                               " is kept, I try again in a second\n";
    const std::string notice = ":lumet NOTICE * :*** lumet: the proxy " + url +
                               " failed: it cannot be reached: Connection refused; trying again\r\n";
    EXPECT_EQ(recv_up_to(client, notice.size(), 5000), notice);
    ASSERT_TRUE(wait_for_output_count(lumet.proc, failed, 2, 5000, mark)) << lumet.proc.out.substr(mark);

    exit_proxy exit = start_exit_proxy(exit_proxy_kind::dante, "", "", "", proxy_port);
    if (!exit.missing.empty()) GTEST_SKIP() << exit.missing;
    ASSERT_GT(exit.port, 0) << read_file(exit.dir + "/log");
    const int server = accept_within(listener, 5000);
    ASSERT_GE(server, 0) << child_report(lumet.proc);
    const long long took = now_ms() - began;
    EXPECT_TRUE(chat_through({client, server}, "up"));
    // One attempt a second: no more lines than seconds, and no host given up.
    const std::string after = lumet.proc.out.substr(mark);
    EXPECT_LE(count_of(after, failed), size_t(took / 1000 + 1)) << after;
    EXPECT_EQ(after.find("I try the next"), std::string::npos) << after;
    for (int fd : {client, server, listener}) close_fd(fd);
    stop_program(lumet.proc);
    stop_exit_proxy(exit);
}

TEST(ThroughProxy, WrongCredentialsAreTheProxysFailureAndReachNoServer) {
    struct row {
        const kind_row* kind;
        const char* user;
        const char* password;  // as given in LUMET_PROXY
        const char* said;
    };
    const row rows[] = {
        {&each_kind[0], "lumet", "wrong",
         "it refused the user and password (SOCKS5 login status 2): check them in LUMET_PROXY"},
        {&each_kind[0], "", "",
         "it wants a login (SOCKS5 method 0xFF): give user:password@ before its host in LUMET_PROXY"},
        {&each_kind[2], "lumet", "wrong",
         "HTTP 401 Unauthorized: it refused the user and password; check them in LUMET_PROXY"},
        {&each_kind[2], "", "",
         "HTTP 407 Proxy Authentication Required: it wants a login; give user:password@ before its host in "
         "LUMET_PROXY"},
    };
    for (const row& r : rows) {
        exit_proxy exit = start_kind(*r.kind);
        if (!exit.missing.empty()) GTEST_SKIP() << exit.missing;
        ASSERT_GT(exit.port, 0) << read_file(exit.dir + "/log");
        uint16_t port = 0;
        const int listener = listen_on("127.0.0.2", &port);
        ASSERT_GE(listener, 0);
        const std::string p = std::to_string(port);
        const std::string url = exit_proxy_url(exit, r.user, r.password);
        proxy_run lumet = start_proxy({"-s", "127.0.0.2:" + p}, {"LUMET_PROXY=" + url});
        ASSERT_GT(lumet.proc.pid, 0) << child_report(lumet.proc);
        const int client = connect_to("127.0.0.1", lumet.port);
        const std::string via = shown(exit, r.user);
        const std::string notice =
            ":lumet NOTICE * :*** lumet: the proxy " + via + " failed: " + r.said + "; trying again\r\n";
        EXPECT_EQ(recv_up_to(client, notice.size(), 5000), notice) << kind_name(r.kind->kind);
        EXPECT_TRUE(wait_for_output(lumet.proc, "- the proxy " + via + " failed: " + r.said +
                                                    "; the server 127.0.0.2:" + p +
                                                    " is kept, I try again in a second\n"))
            << lumet.proc.out;
        EXPECT_LT(accept_within(listener, 700), 0) << kind_name(r.kind->kind);
        EXPECT_EQ(lumet.proc.out.find(std::string(":") + r.password + "@"), std::string::npos);
        close_fd(client);
        close_fd(listener);
        stop_program(lumet.proc);
        stop_exit_proxy(exit);
    }
}

TEST(ThroughProxy, CheckGoesThroughEachKindAndNamesIt) {
    for (const kind_row& r : {each_kind[0], each_kind[2]}) {
        exit_proxy exit = start_kind(r);
        if (!exit.missing.empty()) GTEST_SKIP() << exit.missing;
        ASSERT_GT(exit.port, 0) << read_file(exit.dir + "/log");
        uint16_t port = 0;
        const int listener = listen_on("127.0.0.2", &port);
        ASSERT_GE(listener, 0);
        const std::string p = std::to_string(port);
        const std::string via = shown(exit, r.user);
        // Answered: the check's line arrives whole, through the proxy.
        child_process check = start_program({"--check", "-s", "127.0.0.2:" + p}, {"LUMET_PROXY=" + exit.url});
        close_stdin(check);
        const int server = accept_within(listener, 10000);
        ASSERT_GE(server, 0) << child_report(check);
        EXPECT_EQ(peer_address(server), exit.outgoing);
        std::string line;
        EXPECT_TRUE(read_frame(server, &line));
        EXPECT_EQ(line, "PING :lumet-check\r\n");
        ASSERT_TRUE(send_text(server, make_frame(":chat PONG chat :lumet-check\r\n")));
        EXPECT_EQ(wait_for_exit(check, 10000), 0) << child_report(check);
        const std::string head =
            "- check:                   ok: 127.0.0.2:" + p + " via " + via + " answers in IRC after ";
        EXPECT_NE(check.out.find(head), std::string::npos) << check.out;
        close_fd(server);

        // A wrong login: the proxy's verdict, at once.
        child_process wrong = start_program({"--check", "-s", "127.0.0.2:" + p},
                                            {"LUMET_PROXY=" + exit_proxy_url(exit, "lumet", "wrong")});
        close_stdin(wrong);
        EXPECT_EQ(wait_for_exit(wrong, 10000), 1) << child_report(wrong);
        const std::string said =
            r.kind == exit_proxy_kind::tinyproxy
                ? "HTTP 401 Unauthorized: it refused the user and password; check them in LUMET_PROXY"
                : "it refused the user and password (SOCKS5 login status 2): check them in LUMET_PROXY";
        EXPECT_NE(wrong.out.find("- check:                   FAILED: the proxy " + shown(exit, "lumet") +
                                 " failed: " + said + "\n"),
                  std::string::npos)
            << wrong.out;
        EXPECT_LT(accept_within(listener, 200), 0);
        close_fd(listener);
        stop_exit_proxy(exit);
    }
}

TEST(ThroughProxy, ANameOnlyTheProxyCanResolveIsReached) {
    // lumet's hosts file does not know the chat server's name; the proxy's does.
    const namespace_run where = run_in_own_namespace(
        {{"/etc/hosts", "127.0.0.1 localhost\n"}, {"/etc/nsswitch.conf", "hosts: files\n"}}, 30000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    exit_proxy exit = start_exit_proxy(exit_proxy_kind::microsocks, "lumet", socks_password,
                                       "127.0.0.1 localhost\n127.0.0.2 chat02.lumet.test\n");
    if (!exit.missing.empty()) GTEST_SKIP() << exit.missing;
    ASSERT_GT(exit.port, 0) << read_file(exit.dir + "/log");
    uint16_t port = 0;
    const int listener = listen_on("127.0.0.2", &port);
    ASSERT_GE(listener, 0);
    const std::string p = std::to_string(port);
    proxy_run lumet =
        start_proxy({"-s", ":" + p}, {"LUMET_HOST_TEMPLATE=chat%02d.lumet.test", "LUMET_PROXY=" + exit.url});
    ASSERT_GT(lumet.proc.pid, 0) << child_report(lumet.proc);
    const std::string via = shown(exit, "lumet");
    EXPECT_NE(lumet.proc.out.find("- server:                  chat02.lumet.test : " + p + " via " + via + "\n"),
              std::string::npos)
        << lumet.proc.out;
    EXPECT_EQ(lumet.proc.out.find("resolv"), std::string::npos) << lumet.proc.out;
    const int client = connect_to("127.0.0.1", lumet.port);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0) << child_report(lumet.proc);
    EXPECT_EQ(peer_address(server), exit.outgoing);
    EXPECT_TRUE(chat_through({client, server}, "named"));
    for (int fd : {client, server, listener}) close_fd(fd);
    stop_program(lumet.proc);
    stop_exit_proxy(exit);
}

TEST(ThroughProxy, AProxySettingThatCannotServeEndsTheStartNamingWhy) {
    struct row {
        std::string setting;
        std::string err;  // on standard error, or "" when the fault is told on standard output
        std::string out_end;
    };
    const std::string hint =
        "Hint: LUMET_PROXY=socks5://127.0.0.1:1080 for a tunnel made with ssh -D 1080 host, or "
        "http://user:password@proxy:3128 for an HTTP proxy; unset it to connect directly\n";
    const uint16_t own = free_port("127.0.0.1");
    const std::string o = std::to_string(own);
    const row rows[] = {
        {"socks5://me:secret@127.0.0.1",
         "\nError: LUMET_PROXY \"socks5://me:****@127.0.0.1\" has no port: write host:port, such as "
         "127.0.0.1:1080\n" +
             hint,
         ""},
        {"ftp://127.0.0.1:21",
         "\nError: LUMET_PROXY \"ftp://127.0.0.1:21\" is not a proxy lumet knows: write "
         "socks5://host:port or http://host:port (with user:password@ before the host where the "
         "proxy wants them)\n" +
             hint,
         ""},
        {"socks5://me:secret@127.0.0.1:" + o, "",
         "- proxy:                   socks5://me:****@127.0.0.1:" + o +
             "\n\nError: LUMET_PROXY socks5://me:****@127.0.0.1:" + o +
             " is this lumet itself: give the proxy's own address and port\n"},
    };
    for (const row& r : rows) {
        child_process c = start_program({"-s", "127.0.0.2:7000", "-b", "127.0.0.1:" + o}, {"LUMET_PROXY=" + r.setting});
        close_stdin(c);
        EXPECT_EQ(wait_for_exit(c, 10000), 1) << child_report(c);
        EXPECT_EQ(c.err, r.err) << r.setting;
        if (!r.out_end.empty()) {
            ASSERT_GE(c.out.size(), r.out_end.size()) << c.out;
            EXPECT_EQ(c.out.substr(c.out.size() - r.out_end.size()), r.out_end) << c.out;
        }
        EXPECT_EQ(c.out.find("secret"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("- server:"), std::string::npos) << c.out;
    }
}

// A proxy of the test's own: its last answer and the server's first frame in one send, and
// the client's line sent before that answer.
TEST(ThroughProxy, TheServersBytesInTheProxysLastSegmentReachTheClientAndNoFrameGoesEarly) {
    const std::string hello = ":chat NOTICE * :*** hello\r\n";
    struct row {
        const char* scheme;
        std::string request_end;  // the request is read until it ends so
        std::string answers;      // all it says before the server: the greeting's answer and the last
    };
    const row rows[] = {
        {"socks5", std::string("\x1a\x0c", 2), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 12)},
        {"http", "\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"},
    };
    for (const row& r : rows) {
        uint16_t port = 0;
        const int listener = listen_on("127.0.9.5", &port);
        ASSERT_GE(listener, 0);
        const std::string url = std::string(r.scheme) + "://127.0.9.5:" + std::to_string(port);
        proxy_run lumet = start_proxy({"-s", "127.0.0.2:6668"}, {"LUMET_PROXY=" + url});
        ASSERT_GT(lumet.proc.pid, 0) << child_report(lumet.proc);
        const int client = connect_to("127.0.0.1", lumet.port);
        ASSERT_TRUE(send_text(client, "NICK early\r\n"));
        const int way = accept_within(listener);
        ASSERT_GE(way, 0) << child_report(lumet.proc);
        std::string asked;
        if (r.answers[0] == 5) {
            // SOCKS5: the greeting first, then the request once the method is chosen.
            char greeting[3];
            ASSERT_TRUE(recv_exact(way, greeting, 3));
            EXPECT_EQ(std::string(greeting, 3), std::string("\x05\x01\x00", 3));
            ASSERT_TRUE(send_all(way, r.answers.data(), 2));
            ASSERT_TRUE(read_until(way, &asked, r.request_end));
            EXPECT_EQ(asked, std::string("\x05\x01\x00\x01\x7f\x00\x00\x02\x1a\x0c", 10));
        } else {
            ASSERT_TRUE(read_until(way, &asked, r.request_end));
            EXPECT_EQ(asked, "CONNECT 127.0.0.2:6668 HTTP/1.1\r\nHost: 127.0.0.2:6668\r\n\r\n");
        }
        // Nothing of the client's comes before the way stands.
        EXPECT_EQ(recv_up_to(way, 1, 300), "") << r.scheme;
        const std::string last = (r.answers[0] == 5 ? r.answers.substr(2) : r.answers) + make_frame(hello);
        ASSERT_TRUE(send_all(way, last.data(), last.size()));
        EXPECT_EQ(recv_up_to(client, hello.size(), 5000), hello) << r.scheme;
        std::string line;
        EXPECT_TRUE(read_frame(way, &line)) << r.scheme;
        EXPECT_EQ(line, "NICK early\r\n");
        for (int fd : {client, way, listener}) close_fd(fd);
        stop_program(lumet.proc);
    }
}

TEST(ThroughProxy, AProxyThatGivesNoAnswerFailsItselfOrTheHostItWasAskedFor) {
    // Two proxies of the test's own that take the connection and then say nothing: one from
    // the start, one once it was asked for the host. The limit is the attempt's, 21 s.
    struct run {
        const char* address = "";
        bool answers_greeting = false;
        int listener = -1;
        int way = -1;
        proxy_run lumet;
        std::string line;
    };
    run runs[2];
    runs[0].address = "127.0.9.6";
    runs[0].answers_greeting = false;
    runs[1].address = "127.0.9.7";
    runs[1].answers_greeting = true;
    const long long began = now_ms();
    for (run& r : runs) {
        uint16_t port = 0;
        r.listener = listen_on(r.address, &port);
        ASSERT_GE(r.listener, 0);
        const std::string url = std::string("socks5://") + r.address + ":" + std::to_string(port);
        r.lumet = start_proxy({"-s", "127.0.0.2:7000"}, {"LUMET_PROXY=" + url});
        ASSERT_GT(r.lumet.proc.pid, 0) << child_report(r.lumet.proc);
        r.line = r.answers_greeting ? "- the server 127.0.0.2:7000 cannot be reached through the proxy (it gave no "
                                      "answer in 21 s), I try the next\n"
                                    : "- the proxy " + url +
                                          " failed: it gave no answer in 21 s; the server 127.0.0.2:7000 is kept, I "
                                          "try again in a second\n";
    }
    std::vector<int> clients;
    for (run& r : runs) {
        clients.push_back(connect_to("127.0.0.1", r.lumet.port));
        r.way = accept_within(r.listener);
        ASSERT_GE(r.way, 0) << child_report(r.lumet.proc);
        char greeting[3];
        ASSERT_TRUE(recv_exact(r.way, greeting, 3));
        if (r.answers_greeting) {
            ASSERT_TRUE(send_all(r.way, "\x05\x00", 2));
        }
    }
    for (run& r : runs) {
        ASSERT_TRUE(wait_for_output(r.lumet.proc, r.line, 40000)) << r.lumet.proc.out;
        const long long took = now_ms() - began;
        EXPECT_GE(took, 20500) << r.address;
        EXPECT_LE(took, 40000) << r.address;
    }
    for (run& r : runs) {
        close_fd(r.way);
        close_fd(r.listener);
        stop_program(r.lumet.proc);
    }
    for (int fd : clients) close_fd(fd);
}
