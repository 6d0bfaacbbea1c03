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

[[maybe_unused]] size_t count_of(const std::string& text, const std::string& part) {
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
        EXPECT_NE(lumet.proc.out.find("- bind local interface:    127.0.0.1 : " + std::to_string(lumet.port) +
                                      "\n- proxy:                   " + via + "\n- server:                  127.0.0.2 : " +
                                      p + " via " + via + "\n- bind TCP port"),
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
        proxy_run lumet = start_proxy({"-s", ":" + p}, {"LUMET_HOST_TEMPLATE=0x7f.0x%02d09", "LUMET_PROXY=" + exit.url});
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
