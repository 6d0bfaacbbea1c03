// The handshake codec against the real proxies from Debian, over real sockets: each kind opens
// the way to a fake chat server (which sees the proxy's own outgoing address), and each answer
// lumet must tell apart comes back as the verdict it is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "link/proxy_handshake.h"
#include "link/proxy_setting.h"
#include "support/exit_proxies.h"
#include "support/sockets.h"

namespace {

struct talk {
    proxy_verdict verdict;
    std::string reason;
    std::string rest;  // after done: what came behind the proxy's answer
};

// Through url to host:port, as the relay will: send what the codec says, read what comes.
talk handshake(const std::string& url, const char* host, uint16_t port, const char* proxy_ip, uint16_t proxy_port) {
    proxy_setting p;
    std::string error;
    EXPECT_TRUE(parse_proxy_setting(url.c_str(), &p, &error)) << error;
    proxy_handshake h;
    talk t = {proxy_begin(&h, &p, host, port), "", ""};
    const int fd = connect_once(proxy_ip, proxy_port);
    EXPECT_GE(fd, 0);
    std::string unused;
    while (fd >= 0 && t.verdict == proxy_verdict::send) {
        EXPECT_TRUE(send_all(fd, h.out, h.out_size));
        for (;;) {
            const proxy_result r = proxy_take(&h, reinterpret_cast<const uint8_t*>(unused.data()), unused.size());
            unused.erase(0, r.used);
            t.verdict = r.verdict;
            if (r.verdict != proxy_verdict::need_more) break;
            const std::string more = recv_up_to(fd, 1, 5000);
            if (more.empty()) {
                t.verdict = proxy_closed(&h);
                break;
            }
            unused += more;
        }
    }
    t.reason = h.reason;
    if (t.verdict == proxy_verdict::done) t.rest = unused + recv_up_to(fd, 5, 500);
    close_fd(fd);
    return t;
}

const char* kind_name(exit_proxy_kind kind) {
    return kind == exit_proxy_kind::microsocks ? "microsocks" : kind == exit_proxy_kind::dante ? "dante" : "tinyproxy";
}

} // namespace

TEST(ExitProxies, EachOpensTheWayToTheServerFromItsOwnAddress) {
    for (const exit_proxy_kind kind :
         {exit_proxy_kind::microsocks, exit_proxy_kind::dante, exit_proxy_kind::tinyproxy}) {
        const bool login = kind != exit_proxy_kind::dante;
        exit_proxy proxy = start_exit_proxy(kind, login ? "lumet" : "", login ? "pass-w0rd" : "");
        if (!proxy.missing.empty()) GTEST_SKIP() << proxy.missing;
        ASSERT_GT(proxy.port, 0) << kind_name(kind) << " did not start";
        uint16_t port = 0;
        const int server = listen_on("127.0.0.2", &port);
        ASSERT_GE(server, 0);

        // The server speaks at once: its first bytes may come in the same read as the answer.
        const std::string first_frame("\x00\x02hi", 4);
        std::thread greeter([&] {
            const int conn = accept_within(server, 5000);
            ASSERT_GE(conn, 0);
            sockaddr_in from{};
            socklen_t size = sizeof from;
            getpeername(conn, reinterpret_cast<sockaddr*>(&from), &size);
            char dotted[16];
            inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
            EXPECT_EQ(std::string(dotted), proxy.outgoing) << kind_name(kind);
            send_all(conn, first_frame.data(), first_frame.size());
            recv_up_to(conn, 1, 2000);
            close_fd(conn);
        });
        const talk t = handshake(proxy.url, "127.0.0.2", port, proxy.address.c_str(), proxy.port);
        greeter.join();
        EXPECT_EQ(t.verdict, proxy_verdict::done) << kind_name(kind) << ": " << t.reason;
        EXPECT_EQ(t.rest, first_frame) << kind_name(kind);
        close_fd(server);
        stop_exit_proxy(proxy);
    }
}

TEST(ExitProxies, ARefusedHostIsTheHostsFailureAndAWrongLoginTheProxys) {
    struct row {
        exit_proxy_kind kind;
        const char* user;      // what the proxy wants; "" for no login
        const char* url_user;  // what lumet gives; "" for none
        const char* url_password;
        bool server_listens;
        proxy_verdict verdict;
        const char* reason;
    };
    const row rows[] = {
        {exit_proxy_kind::microsocks, "lumet", "lumet", "pass-w0rd", false, proxy_verdict::host_failed,
         "SOCKS5 reply 5, connection refused"},
        {exit_proxy_kind::dante, "", "", "", false, proxy_verdict::host_failed, "SOCKS5 reply 5, connection refused"},
        {exit_proxy_kind::tinyproxy, "lumet", "lumet", "pass-w0rd", false, proxy_verdict::host_failed,
         "HTTP 500 Unable to connect"},
        {exit_proxy_kind::microsocks, "lumet", "lumet", "wrong", true, proxy_verdict::proxy_failed,
         "it refused the user and password (SOCKS5 login status 2): check them in LUMET_PROXY"},
        {exit_proxy_kind::microsocks, "lumet", "", "", true, proxy_verdict::proxy_failed,
         "it wants a login (SOCKS5 method 0xFF): give user:password@ before its host in LUMET_PROXY"},
        {exit_proxy_kind::tinyproxy, "lumet", "lumet", "wrong", true, proxy_verdict::proxy_failed,
         "HTTP 401 Unauthorized: it refused the user and password; check them in LUMET_PROXY"},
        {exit_proxy_kind::tinyproxy, "lumet", "", "", true, proxy_verdict::proxy_failed,
         "HTTP 407 Proxy Authentication Required: it wants a login; give user:password@ before its host in "
         "LUMET_PROXY"},
    };
    for (const row& r : rows) {
        exit_proxy proxy = start_exit_proxy(r.kind, r.user, *r.user ? "pass-w0rd" : "");
        if (!proxy.missing.empty()) GTEST_SKIP() << proxy.missing;
        ASSERT_GT(proxy.port, 0) << kind_name(r.kind) << " did not start";
        // A port that nothing listens on, or a server that must see nobody.
        uint16_t port = 0;
        int server = listen_on("127.0.0.2", &port);
        ASSERT_GE(server, 0);
        if (!r.server_listens) close_fd(server);
        const talk t = handshake(exit_proxy_url(proxy, r.url_user, r.url_password), "127.0.0.2", port,
                                 proxy.address.c_str(), proxy.port);
        EXPECT_EQ(t.verdict, r.verdict) << kind_name(r.kind) << " " << r.url_password << ": " << t.reason;
        EXPECT_EQ(t.reason, r.reason) << kind_name(r.kind);
        if (r.server_listens) {
            EXPECT_LT(accept_within(server, 300), 0) << kind_name(r.kind) << " reached the server without a login";
            close_fd(server);
        }
        stop_exit_proxy(proxy);
    }
}
