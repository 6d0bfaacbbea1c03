// The connect phase on the relay loops, through the real program: clients that wait for their
// server hold no thread each (a name lookup that never answers is FailoverShared's).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process/expected_text.h"
#include "process/relayed_proxy.h"
#include "relay/relay_loops.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process_info.h"

// 200 clients wait on a server whose queue is full, which answers no connection request: the
// proxy holds them with its few loop threads (a thread each before), and once the server takes
// connections again each client is served.
TEST(ConnectPhase, ClientsWaitingForTheServerHoldNoThreadEachAndAreEachServed) {
    std::vector<int> fillers;
    uint16_t port = 0;
    int server = listen_unanswering("127.0.0.2", &port, &fillers);
    ASSERT_GE(server, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int before = count_threads(proxy.proc.pid);
    ASSERT_GT(before, 0);

    constexpr size_t count = 200;
    std::vector<int> clients;
    for (size_t i = 0; i < count; ++i) {
        clients.push_back(connect_to("127.0.0.1", proxy.port));
        ASSERT_GE(clients.back(), 0) << i;
        ASSERT_TRUE(send_text(clients.back(), "NICK c" + std::to_string(i) + "\r\n"));
    }
    ASSERT_TRUE(wait_for_output_count(proxy.proc, "  connection from   127.0.0.1 : ", count, 10000)) << proxy.proc.out;
    // The loops, and no lookup thread: the server is an address.
    const int waiting = count_threads(proxy.proc.pid);
    std::printf("measured: %d threads before the clients, %d while %zu wait\n", before, waiting, count);
    EXPECT_LE(waiting, before + int(relay_loops_most)) << proxy.proc.out;
    EXPECT_EQ(count_text(proxy.proc.out, "  disconnected\n"), 0u) << proxy.proc.out;

    // The server answers again, on the same port: the requests sent again reach it.
    for (int fd : fillers) close_fd(fd);
    close_fd(server);
    server = listen_on("127.0.0.2", &port, 1024);
    ASSERT_GE(server, 0);
    std::vector<int> servers;
    const long long end = now_ms() + 30000;
    while (servers.size() < count && now_ms() < end) {
        const int s = accept_within(server, int(end - now_ms()));
        if (s < 0) break;
        servers.push_back(s);
    }
    ASSERT_EQ(servers.size(), count) << proxy.proc.out;
    // Which server connection is whose client: its line says.
    size_t served_count = 0;
    for (int s : servers) {
        std::string text;
        ASSERT_TRUE(read_frame(s, &text));
        ASSERT_EQ(text.rfind("NICK c", 0), 0u) << text;
        const std::string nick = text.substr(5, text.size() - 7);
        const size_t i = size_t(std::stoul(nick.substr(1)));
        ASSERT_LT(i, count);
        const std::string welcome = ":srv 001 " + nick + " :Welcome\r\n";
        ASSERT_TRUE(send_text(s, make_frame(welcome)));
        EXPECT_EQ(recv_up_to(clients[i], welcome.size(), 5000), welcome) << nick;
        ++served_count;
    }
    EXPECT_EQ(served_count, count);
    for (int fd : clients) close_fd(fd);
    for (int fd : servers) close_fd(fd);
    close_fd(server);
    stop_program(proxy.proc);
}

namespace {

uint16_t local_port(int fd) {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) return 0;
    return ntohs(at.sin_port);
}

} // namespace

// A crowd whose connects are all issued at once: each client is named once, by its own port,
// before anything else is said of it, and is relayed; no "disconnected" comes before the
// connection line of the client it is for.
TEST(ConnectPhase, ACrowdAtOnceIsEachNamedOnceBeforeItsEndAndRelayed) {
    uint16_t port = 0;
    const int server = listen_on("127.0.0.2", &port, 1024);
    ASSERT_GE(server, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);

    constexpr size_t count = 300;
    std::vector<int> clients;
    for (size_t i = 0; i < count; ++i) {
        clients.push_back(connect_start("127.0.0.1", proxy.port));
        ASSERT_GE(clients.back(), 0) << i;
    }
    std::vector<int> servers;
    for (size_t i = 0; i < count; ++i) {
        servers.push_back(accept_within(server, 10000));
        ASSERT_GE(servers.back(), 0) << i << proxy.proc.out;
    }
    ASSERT_TRUE(wait_for_output_count(proxy.proc, "  connection from   127.0.0.1 : ", count, 10000)) << proxy.proc.out;
    for (int fd : clients) {
        const uint16_t p = local_port(fd);
        ASSERT_GT(p, 0);
        EXPECT_EQ(count_text(proxy.proc.out, "  connection from   127.0.0.1 : " + std::to_string(p) + "\n"), 1u) << p;
    }
    // Every relay moves both ways: a frame from each server reaches its client as a line.
    for (size_t i = 0; i < count; ++i) {
        const std::string line = ":srv NOTICE * :crowd " + std::to_string(i) + "\r\n";
        ASSERT_TRUE(send_text(servers[i], make_frame(line)));
    }
    size_t relayed = 0;
    for (int fd : clients) {
        std::string got;
        relayed += read_until(fd, &got, "\r\n", 5000) && got.rfind(":srv NOTICE * :crowd ", 0) == 0;
    }
    EXPECT_EQ(relayed, count) << proxy.proc.out;

    for (int fd : clients) close_fd(fd);
    for (int fd : servers) close_fd(fd);
    ASSERT_TRUE(wait_for_output_count(proxy.proc, "  disconnected\n", count, 10000)) << proxy.proc.out;
    // Read in order, the ends never outrun the arrivals.
    const std::string& out = proxy.proc.out;
    size_t came = 0, ended = 0, worst = 0;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        came += line.rfind("  connection from   ", 0) == 0;
        ended += line == "  disconnected";
        if (ended > came) worst = std::max(worst, ended - came);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    EXPECT_EQ(worst, 0u) << out;
    EXPECT_EQ(came, count);
    EXPECT_EQ(ended, count);
    close_fd(server);
    stop_program(proxy.proc);
}
