// Failover that the waiting clients share, through the real program: a rotation with every
// kind of unusable host and fifty clients waiting at once, a name server that never answers,
// a client that ends its stream while the connection request goes unanswered, a host that is
// the proxy itself, and one that stops answering after it has answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "process/expected_text.h"
#include "process/namespace_run.h"
#include "process/relayed_proxy.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

constexpr const char* chat_template = "LUMET_HOST_TEMPLATE=chat%02d.lumet.test";

// Accepts count connections on listener within timeout_ms; the time of the last, or -1.
long long accept_all(int listener, size_t count, int timeout_ms, std::vector<int>* accepted) {
    const long long end = now_ms() + timeout_ms;
    while (accepted->size() < count) {
        const long long left = end - now_ms();
        const int s = left > 0 ? accept_within(listener, int(left)) : -1;
        if (s < 0) return -1;
        accepted->push_back(s);
    }
    return now_ms();
}

} // namespace

// 02 refuses, 01 and 05 have no name, 03 refuses, 04 drops connection requests, 06 refuses,
// 07 answers, 08 is 127.0.0.1. One client reaches 07 in 26 seconds: 21 on 04, and one step a
// second for the other hosts. Fifty waiting clients reach it as soon, each host is tried once
// for all of them, and each is told why it waits.
TEST(FailoverShared, FiftyWaitingClientsReachTheAnsweringHostAsSoonAsOne) {
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "127.0.0.2 chat02.lumet.test\n"
                                                                      "127.0.0.3 chat03.lumet.test\n"
                                                                      "127.0.0.4 chat04.lumet.test\n"
                                                                      "127.0.0.6 chat06.lumet.test\n"
                                                                      "127.0.0.7 chat07.lumet.test\n"
                                                                      "127.0.0.1 chat08.lumet.test\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files\n"}},
                                                     60000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    uint16_t port = 0;
    const int answering = listen_on("127.0.0.7", &port);
    ASSERT_GE(answering, 0);
    std::vector<int> fillers;
    const int dropping = listen_unanswering("127.0.0.4", &port, &fillers);
    ASSERT_GE(dropping, 0);
    proxy_run proxy = start_proxy({"-s", ":" + std::to_string(port)}, {chat_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const char* wanted = std::getenv("LUMET_TEST_ROTATION_CLIENTS");  // 1 to measure one client alone
    const size_t count = wanted ? size_t(std::atoi(wanted)) : 50;
    const long long start = now_ms();
    std::vector<int> clients;
    for (size_t i = 0; i < count; ++i) {
        clients.push_back(connect_to("127.0.0.1", proxy.port));
        ASSERT_TRUE(send_text(clients.back(), "NICK c" + std::to_string(i) + "\r\n"));
    }
    std::vector<int> servers;
    const long long last = accept_all(answering, count, 40000, &servers);
    ASSERT_GT(last, 0) << servers.size() << " through\n" << proxy.proc.out;
    std::printf("measured: %zu clients reached 07 in %lld ms\n", count, last - start);
    EXPECT_GE(last - start, 24000);
    EXPECT_LE(last - start, 31000);
    EXPECT_TRUE(wait_for_output(proxy.proc, "- server:                  127.0.0.7 : " + std::to_string(port) + "\n", 2000));

    // Each host tried, or looked up, once for all of them; 08 is never reached.
    const std::string p = std::to_string(port);
    const std::string& out = proxy.proc.out;
    for (const char* host : {"chat02", "chat03", "chat04", "chat06"})
        EXPECT_EQ(count_text(out, std::string("- the server ") + host + ".lumet.test:" + p + " (127.0.0." + host[5] +
                                      ") seems down"),
                  1u)
            << host;
    for (const char* host : {"chat01", "chat05"})
        EXPECT_EQ(count_text(out, std::string("- the server ") + host + ".lumet.test:" + p + " cannot be resolved"), 1u)
            << host;
    EXPECT_EQ(count_text(out, "chat08"), 0u);
    EXPECT_EQ(count_text(out, "  disconnected\n"), 0u);

    // Each client heard why it waited: at once when the first host was given up, then once in
    // ten seconds at the most, and after that only its server's traffic. Its line reached the
    // server first.
    const std::string head = ":lumet NOTICE * :*** lumet: the chat server chat0";
    for (size_t i = 0; i < servers.size(); ++i) {
        std::string text;
        ASSERT_TRUE(read_frame(servers[i], &text));
        EXPECT_EQ(text.rfind("NICK c", 0), 0u) << text;
        ASSERT_TRUE(send_text(servers[i], make_frame(":srv 001 you :Welcome\r\n")));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string seen;
        ASSERT_TRUE(read_until(clients[i], &seen, ":srv 001 you :Welcome\r\n", 3000)) << seen;
        // The first host given up while it waited: 02, or 01 for one that came a moment later.
        const bool first_02 = seen.rfind(head + "2.lumet.test:" + p + " (127.0.0.2) does not answer, trying the next\r\n", 0) == 0;
        const bool first_01 = seen.rfind(head + "1.lumet.test:" + p + " cannot be resolved, trying the next\r\n", 0) == 0;
        EXPECT_TRUE(first_02 || first_01) << seen;
        const size_t notices = count_text(seen, head);
        EXPECT_GE(notices, 2u) << seen;
        EXPECT_LE(notices, 4u) << seen;
        EXPECT_EQ(seen.substr(seen.size() - 23), ":srv 001 you :Welcome\r\n") << seen;
        EXPECT_EQ(count_text(seen, "\r\n"), notices + 1) << seen;
    }
    for (int fd : clients) close_fd(fd);
    for (int fd : servers) close_fd(fd);
    for (int fd : fillers) close_fd(fd);
    close_fd(dropping);
    close_fd(answering);
    stop_program(proxy.proc);
}

// A name server that never answers is asked about 03 only, once; 01 is this machine's
// 0.0.0.0 and is skipped with one line. The ten waiting clients reach 04 once that one lookup
// has given up, and a client that chats meanwhile is not held up at all.
TEST(FailoverShared, ANameServerThatNeverAnswersHoldsNoOneElse) {
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "127.0.0.2 chat02.lumet.test\n"
                                                                      "0.0.0.0 chat01.lumet.test\n"
                                                                      "127.0.0.4 chat04.lumet.test\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files dns\n"},
                                                      {"/etc/resolv.conf", "nameserver 127.0.0.53\n"
                                                                           "options timeout:3 attempts:1\n"}},
                                                     60000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    // The name server: its port is there, it takes the questions, and it never answers.
    const int name_server = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(0x7f000035);
    ASSERT_EQ(::bind(name_server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

    uint16_t port = 0;
    int first_host = listen_on("127.0.0.2", &port);
    ASSERT_GE(first_host, 0);
    const int last_host = listen_on("127.0.0.4", &port);
    ASSERT_GE(last_host, 0);
    proxy_run proxy = start_proxy({"-s", ":" + std::to_string(port)}, {chat_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const relay_pair chatter = {connect_to("127.0.0.1", proxy.port), accept_within(first_host)};
    ASSERT_GE(chatter.server, 0);
    close_fd(first_host);  // 02 refuses from now on

    const long long start = now_ms();
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(connect_to("127.0.0.1", proxy.port));
    ASSERT_TRUE(wait_for_output(proxy.proc, "- resolv hostname:         chat01.lumet.test ... ok\n", 3000));
    // While 03 is being looked up, the chatter goes on and a new client is taken at once.
    pause_ms(1500);
    const long long chat_start = now_ms();
    EXPECT_TRUE(chat_through(chatter, "meanwhile"));
    EXPECT_LT(now_ms() - chat_start, 500);
    const size_t mark = proxy.proc.out.size();
    clients.push_back(connect_to("127.0.0.1", proxy.port));
    EXPECT_TRUE(wait_for_output(proxy.proc, "  connection from   127.0.0.1 : ", 500, mark));
    std::vector<int> servers;
    const long long last = accept_all(last_host, clients.size(), 15000, &servers);
    ASSERT_GT(last, 0) << servers.size() << " through\n" << proxy.proc.out;
    std::printf("measured: %zu clients reached 04 in %lld ms, past a lookup that never answered\n", clients.size(),
                last - start);
    // Steps at 0 (02), 1 (01), 2 (03: three seconds unanswered) and then 04.
    EXPECT_LE(last - start, 9000);
    EXPECT_TRUE(chat_through(chatter, "after"));
    const std::string p = std::to_string(port);
    EXPECT_TRUE(wait_for_output(proxy.proc, "- server:                  127.0.0.4 : " + p + "\n", 2000));
    const std::string& out = proxy.proc.out;
    EXPECT_EQ(count_text(out, "- the server chat01.lumet.test:" + p +
                                  " resolves to 0.0.0.0, which is this machine, I try the next\n"),
              1u)
        << out;
    EXPECT_EQ(count_text(out, "- resolv hostname:         chat03.lumet.test ... failed\n"), 1u) << out;
    // 02 had answered: clients that came at once may each have tried it, but it was given up
    // once, and each later host was looked up once.
    EXPECT_GE(count_text(out, "- the server chat02.lumet.test:" + p + " (127.0.0.2) seems down"), 1u) << out;
    EXPECT_EQ(count_text(out, "- resolv hostname:         chat01.lumet.test"), 1u) << out;
    for (int fd : clients) close_fd(fd);
    for (int fd : servers) close_fd(fd);
    for (int fd : {chatter.client, chatter.server, last_host, name_server}) close_fd(fd);
    stop_program(proxy.proc);
}

// A script sends its lines and ends its stream while the server's accept queue is full and
// drops the connection request. Once the server takes it, the lines and the end go on, and
// the server's answer comes back.
TEST(FailoverShared, AClientThatEndsWhileConnectingIsServedOnceTheServerAnswers) {
    std::vector<int> fillers;
    uint16_t port = 0;
    const int server_listener = listen_unanswering("127.0.0.6", &port, &fillers);
    ASSERT_GE(server_listener, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.6:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int client = connect_to("127.0.0.1", proxy.port);
    ASSERT_TRUE(wait_for_output(proxy.proc, "  connection from   127.0.0.1 : "));
    ASSERT_TRUE(send_text(client, "NICK s\r\nPRIVMSG #c :posted\r\nQUIT\r\n"));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    pause_ms(1200);
    // The queue empties: the proxy's next SYN is answered.
    std::vector<int> queued;
    for (int s; (s = accept_within(server_listener, 300)) >= 0;) queued.push_back(s);
    for (int fd : fillers) close_fd(fd);
    for (int fd : queued) close_fd(fd);
    const int server = accept_within(server_listener, 8000);
    ASSERT_GE(server, 0) << proxy.proc.out;
    std::string lines, text;
    for (int i = 0; i < 3 && read_frame(server, &text); ++i) lines += text;
    EXPECT_EQ(lines, "NICK s\r\nPRIVMSG #c :posted\r\nQUIT\r\n");
    EXPECT_TRUE(wait_for_close(server, 2000));
    ASSERT_TRUE(send_text(server, make_frame("ERROR :Closing Link: s (Quit)\r\n")));
    close_fd(server);
    std::string got;
    EXPECT_TRUE(read_until(client, &got, "ERROR :Closing Link: s (Quit)\r\n", 3000)) << got;
    EXPECT_EQ(got, "ERROR :Closing Link: s (Quit)\r\n");
    EXPECT_EQ(count_text(proxy.proc.out, "seems down"), 0u);
    close_fd(client);
    close_fd(server_listener);
    stop_program(proxy.proc);
}

// A host that resolves to the proxy's own listener is skipped with one line during failover,
// as at start-up, and no relay connects to the proxy itself: with a listener on one address,
// that address and port; with one on every interface, any address of this machine on its port.
TEST(FailoverShared, AHostThatIsTheProxyItselfIsSkipped) {
    // 02 and 03 are outside this namespace's reach (no route: refused at once), 01 is here.
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "192.0.2.1 chat02.lumet.test\n"
                                                                      "127.0.0.5 chat01.lumet.test\n"
                                                                      "192.0.2.3 chat03.lumet.test\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files\n"}},
                                                     30000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    for (const std::string bind : {"127.0.0.5", "0"}) {
        const uint16_t port = free_port("127.0.0.5");
        const std::string p = std::to_string(port);
        child_process proxy = start_program({"-s", ":" + p, "-b", bind + ":" + p}, {chat_template});
        ASSERT_TRUE(wait_for_output(proxy, "simultaneously:\n\n", 10000)) << proxy.out << proxy.err;
        const size_t mark = proxy.out.size();
        const int client = connect_to("127.0.0.5", port);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(wait_for_output(proxy, "- resolv hostname:         chat03.lumet.test ... ok\n", 5000, mark))
            << proxy.out.substr(mark);
        const std::string after = proxy.out.substr(mark);
        EXPECT_EQ(count_text(after, "- the server chat01.lumet.test:" + p +
                                        " resolves to 127.0.0.5, this proxy's own listener, I try the next\n"),
                  1u)
            << bind << "\n" << after;
        // The one connection it took is the client's.
        EXPECT_EQ(count_text(after, "  connection from "), 1u) << bind << "\n" << after;
        EXPECT_TRUE(child_running(proxy)) << bind;
        close_fd(client);
        stop_program(proxy);
    }
}

namespace {

// The lines of this machine's TCP table that name ip:port, locally or as the peer.
struct tcp_entry {
    bool local;        // ip:port is the socket's own address
    unsigned state;    // 0x02: the request is unanswered; 0x0A: listening
    unsigned waiting;  // for a listener, the connections in its accept queue
};

std::vector<tcp_entry> tcp_entries(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", a.s_addr, port);
    std::vector<tcp_entry> entries;
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        char local[32], remote[32];
        unsigned state = 0, queued = 0, waiting = 0;
        if (std::sscanf(line.c_str(), "%*s %31s %31s %x %x:%x", local, remote, &state, &queued, &waiting) != 5)
            continue;
        if (std::strcmp(local, wanted) == 0) entries.push_back({true, state, waiting});
        else if (std::strcmp(remote, wanted) == 0) entries.push_back({false, state, waiting});
    }
    return entries;
}

// Connections of this machine still waiting for the answer to their request to ip:port.
size_t requests_unanswered(const char* ip, uint16_t port) {
    size_t count = 0;
    for (const tcp_entry& e : tcp_entries(ip, port)) count += !e.local && e.state == 0x02;
    return count;
}

// The connections that the listener on ip:port has not taken.
unsigned accept_queue_length(const char* ip, uint16_t port) {
    for (const tcp_entry& e : tcp_entries(ip, port))
        if (e.local && e.state == 0x0A) return e.waiting;
    return 0;
}

} // namespace

// A host that answered a client and then stops answering: the clients that come later do
// not each send it a connection request of their own while the first one's goes unanswered.
TEST(FailoverShared, AHostThatStopsAnsweringIsNotAskedByEveryNewClient) {
    uint16_t port = 0;
    const int host = listen_on("127.0.0.6", &port, 0);
    ASSERT_GE(host, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.6:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const relay_pair chatter = {connect_to("127.0.0.1", proxy.port), accept_within(host)};
    ASSERT_GE(chatter.server, 0);
    ASSERT_TRUE(chat_through(chatter, "before"));
    // One connection it does not accept fills its queue (backlog 0): from now on it drops
    // every connection request.
    const int filler = connect_to("127.0.0.6", port);
    ASSERT_GE(filler, 0);
    ASSERT_TRUE(eventually(2000, [&] { return accept_queue_length("127.0.0.6", port) == 1; }));
    std::vector<int> clients = {connect_to("127.0.0.1", proxy.port)};
    // The first client's request is out and goes unanswered; later clients come once the
    // time in which others may follow a host's answer (a second) is well past.
    ASSERT_TRUE(eventually(2000, [&] { return requests_unanswered("127.0.0.6", port) == 1; }));
    pause_ms(1500);
    for (int i = 0; i < 20; ++i) clients.push_back(connect_to("127.0.0.1", proxy.port));
    pause_ms(1500);
    // The first client's request, and at most one more that came with it.
    const size_t unanswered = requests_unanswered("127.0.0.6", port);
    EXPECT_GE(unanswered, 1u);
    EXPECT_LE(unanswered, 2u);
    EXPECT_TRUE(chat_through(chatter, "meanwhile"));
    for (int fd : clients) close_fd(fd);
    for (int fd : {filler, chatter.client, chatter.server, host}) close_fd(fd);
    stop_program(proxy.proc);
}
