// The connect phase on the relay loops, through the real program: clients that wait for their
// server hold no thread each, and a name lookup that takes long holds no relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "process/expected_text.h"
#include "process/namespace_run.h"
#include "process/relayed_proxy.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/process_info.h"

namespace {

constexpr const char* chat_template = "LUMET_HOST_TEMPLATE=chat%02d.lumet.test";

// A client's line through the proxy, once its server connection stands, and the answer back.
bool served(int client, int server, const std::string& nick) {
    std::string text;
    if (!read_frame(server, &text) || text != "NICK " + nick + "\r\n") return false;
    const std::string welcome = ":srv 001 " + nick + " :Welcome\r\n";
    return send_text(server, make_frame(welcome)) && recv_up_to(client, welcome.size(), 5000) == welcome;
}

// A UDP socket on ip:53 that takes the resolver's questions and answers none.
int deaf_name_server(const char* ip) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close_fd(s);
        return -1;
    }
    return s;
}

// True once a question has come to the name server within timeout_ms.
bool asked(int name_server, int timeout_ms) {
    pollfd p = {name_server, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char question[512];
    return ::recv(name_server, question, sizeof question, 0) > 0;
}

} // namespace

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
    // The loops (8 at most) and the lookup threads (none here: the server is an address).
    const int waiting = count_threads(proxy.proc.pid);
    std::printf("measured: %d threads before the clients, %d while %zu wait\n", before, waiting, count);
    EXPECT_LE(waiting, before + 8) << proxy.proc.out;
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

// chat02 answers one client, then stops listening; the next client finds it refusing, and the
// rotation looks up chat01, which only a name server knows that never answers. While that
// lookup waits, the first client's relay moves both ways.
TEST(ConnectPhase, ASlowNameLookupHoldsNoOtherRelay) {
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "127.0.0.2 chat02.lumet.test\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files dns\n"},
                                                      {"/etc/resolv.conf", "nameserver 127.0.0.3\n"
                                                                           "options timeout:8 attempts:1\n"}},
                                                     60000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    const int name_server = deaf_name_server("127.0.0.3");
    ASSERT_GE(name_server, 0);
    uint16_t port = 0;
    int listener = listen_on("127.0.0.2", &port);
    ASSERT_GE(listener, 0);
    proxy_run proxy = start_proxy({"-s", ":" + std::to_string(port)}, {chat_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);

    const relay_pair first = {connect_to("127.0.0.1", proxy.port), -1};
    ASSERT_GE(first.client, 0);
    ASSERT_TRUE(send_text(first.client, "NICK a\r\n"));
    const int first_server = accept_within(listener);
    ASSERT_GE(first_server, 0);
    ASSERT_TRUE(served(first.client, first_server, "a"));
    close_fd(listener);

    const int second = connect_to("127.0.0.1", proxy.port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(asked(name_server, 5000)) << proxy.proc.out;
    const long long asked_at = now_ms();
    // The lookup waits for an answer that never comes (8 s); meanwhile the first relay moves.
    const relay_pair moving = {first.client, first_server};
    for (const char* word : {"one", "two", "three"}) EXPECT_TRUE(chat_through(moving, word)) << word;
    const long long took = now_ms() - asked_at;
    std::printf("measured: three lines each way in %lld ms while the lookup waited\n", took);
    EXPECT_LT(took, 4000);
    EXPECT_FALSE(wait_for_output(proxy.proc, "chat01.lumet.test ... ", 100)) << proxy.proc.out;
    EXPECT_TRUE(wait_for_output(proxy.proc, "- resolv hostname:         chat01.lumet.test ... failed\n", 15000))
        << proxy.proc.out;
    close_fd(second);
    close_fd(first.client);
    close_fd(first_server);
    close_fd(name_server);
    stop_program(proxy.proc);
}
