// Servers that are down or missing, through the real program: one attempt a second for all
// waiting clients, a limit on connects that get no answer, clients that leave or end while
// they wait, hosts that do not resolve or resolve to 127.0.0.1, and what a waiting client hears.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

// The CPU time (user and system) the process has used so far, in seconds; -1 if unknown.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    // After the name: state, then fields 4 to 13, then utime and stime in clock ticks.
    std::istringstream in(stat.substr(name_end + 2));
    std::string skip;
    for (int field = 3; field <= 13; ++field) in >> skip;
    long long utime = 0, stime = 0;
    if (!(in >> utime >> stime)) return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// at: the address a name resolved to, which the line shows after it.
std::string down_line(const std::string& host, uint16_t port, const std::string& at = "") {
    return "- the server " + host + ":" + std::to_string(port) + (at.empty() ? "" : " (" + at + ")") +
           " seems down, I try the next\n";
}

// What a waiting IRC client is told when a host is given up.
std::string notice_line(const std::string& host, uint16_t port, const std::string& why = "does not answer",
                        const std::string& at = "") {
    return ":lumet NOTICE * :*** lumet: the chat server " + host + ":" + std::to_string(port) +
           (at.empty() ? "" : " (" + at + ")") + " " + why + ", trying the next\r\n";
}

// Lets the program run for ms, reading what it prints.
void watch_for(child_process& c, int ms) { wait_for_output(c, "\x01 never printed", ms); }

// Runs lumet --check with args while answering takes its connection and answers as a chat
// server does; what the check printed, once it has ended with status 0.
std::string check_answered_by(const std::vector<std::string>& args, int answering) {
    std::vector<std::string> all = {"--check"};
    all.insert(all.end(), args.begin(), args.end());
    child_process check = start_program(all, {loopback_template});
    close_stdin(check);
    const int link = accept_within(answering, 6000);
    EXPECT_GE(link, 0) << check.out;
    std::string line;
    EXPECT_TRUE(read_frame(link, &line));
    EXPECT_TRUE(send_text(link, make_frame(":srv 451 * :You have not registered\r\n")));
    EXPECT_EQ(wait_for_exit(check, 5000), 0) << check.out;
    close_fd(link);
    return check.out;
}

} // namespace

TEST(Failover, ARefusingServerIsTriedOnceASecondHoweverManyWait) {
    const uint16_t port = free_port("127.0.0.3");  // nothing listens there: refused at once
    proxy_run proxy = start_proxy({"-s", "127.0.0.3:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    // Windows has no wait that wakes on a close only, so there each waiting relay looks at its
    // client every 50 ms, and a crowd costs in proportion (far more so under wine).
    const bool looks_in_turn = std::getenv("LUMET_TEST_LAUNCHER") != nullptr;
    const int crowd = looks_in_turn ? 20 : 200;
    std::vector<int> clients;
    for (int i = 0; i < crowd; ++i) clients.push_back(connect_to("127.0.0.1", proxy.port));
    const std::string down = down_line("127.0.0.3", port);
    ASSERT_TRUE(wait_for_output_count(proxy.proc, down, 2));
    const size_t mark = proxy.proc.out.size();
    const double cpu_before = cpu_seconds(proxy.proc.pid);
    watch_for(proxy.proc, 3000);
    const double cpu = cpu_seconds(proxy.proc.pid) - cpu_before;
    // One attempt a second for all the waiting clients: about three in three seconds, and the
    // waiting costs little.
    const size_t downs = count_text(proxy.proc.out.substr(mark), down);
    EXPECT_GE(downs, 2u) << proxy.proc.out.substr(mark);
    EXPECT_LE(downs, 4u) << proxy.proc.out.substr(mark);
    EXPECT_GE(cpu, 0);
    // Under wine the looking costs about 5 ms a relay a second, up to 0.33 s here on fifteen
    // processors (0.2 on two); one relay that spun would take a whole processor, 3 s.
    EXPECT_LT(cpu, looks_in_turn ? 0.6 : 0.15);
    for (int fd : clients) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(Failover, ClientsThatLeaveWhileTheirServerIsDownAreLetGo) {
    const uint16_t port = free_port("127.0.0.3");
    proxy_run proxy = start_proxy({"-s", "127.0.0.3:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    // Lines unread or none, a close or a reset: a reset ends its relay at once; a close looks
    // like a half-close until the next host given up (one a second here), whose notice the
    // closed socket answers with a reset.
    enum class leave { close_after_lines, reset_after_lines, close_silently };
    const leave ways[] = {leave::close_after_lines, leave::reset_after_lines, leave::close_silently};
    std::vector<int> clients;
    for (leave way : ways) {
        clients.push_back(connect_to("127.0.0.1", proxy.port));
        const std::string lines = way == leave::close_silently ? "" : "NICK a\r\nUSER a 0 * :A\r\n";
        ASSERT_TRUE(send_text(clients.back(), lines));
    }
    ASSERT_TRUE(wait_for_output_count(proxy.proc, down_line("127.0.0.3", port), 3));
    pause_ms(300);  // well inside the pause between two attempts
    const size_t mark = proxy.proc.out.size();
    for (size_t i = 0; i < clients.size(); ++i) {
        if (ways[i] == leave::reset_after_lines) reset_connection(clients[i]);
        else close_fd(clients[i]);
    }
    EXPECT_TRUE(wait_for_output_count(proxy.proc, "  disconnected\n", 3, 3000, mark)) << proxy.proc.out.substr(mark);
    stop_program(proxy.proc);
}

TEST(Failover, AClientWaitingForItsServerLosesNoLine) {
    uint16_t port = free_port("127.0.0.3");
    proxy_run proxy = start_proxy({"-s", "127.0.0.3:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int client = connect_to("127.0.0.1", proxy.port);
    ASSERT_TRUE(send_text(client, "NICK w\r\nUSER w 0 * :W\r\n"));
    ASSERT_TRUE(wait_for_output(proxy.proc, down_line("127.0.0.3", port)));
    ASSERT_TRUE(send_text(client, "JOIN #w\r\n"));  // while it waits
    // The server comes up: the client gets through, its early lines in order.
    const int listener = listen_on("127.0.0.3", &port);
    ASSERT_GE(listener, 0);
    const int server = accept_within(listener, 3000);
    ASSERT_GE(server, 0);
    std::string lines, text;
    for (int i = 0; i < 3 && read_frame(server, &text); ++i) lines += text;
    EXPECT_EQ(lines, "NICK w\r\nUSER w 0 * :W\r\nJOIN #w\r\n");
    // The client heard why it waited, once, and after that only what the server sends.
    ASSERT_TRUE(send_text(server, make_frame(":srv 001 w :Welcome\r\n")));
    const std::string told = notice_line("127.0.0.3", port);
    EXPECT_EQ(recv_up_to(client, told.size() + 21), told + ":srv 001 w :Welcome\r\n");
    EXPECT_EQ(recv_up_to(client, 1, 300), "");
    for (int fd : {client, server, listener}) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(Failover, AServerThatNeverAnswersIsGivenUpAfter21Seconds) {
    std::vector<int> fillers;
    uint16_t port = 0;
    const int silent = listen_unanswering("127.0.0.6", &port, &fillers);
    ASSERT_GE(silent, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.6:" + std::to_string(port)}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const long long start = now_ms();
    const int waiting = connect_to("127.0.0.1", proxy.port);
    const int leaving = connect_to("127.0.0.1", proxy.port);
    const int ending = connect_to("127.0.0.1", proxy.port);
    ASSERT_TRUE(wait_for_output_count(proxy.proc, "  connection from   127.0.0.1 : ", 3));
    pause_ms(1000);
    // A client that resets while the connect still waits is let go at once; one that ends its
    // stream is kept, its line waiting for a server.
    ASSERT_TRUE(send_text(ending, "PRIVMSG #a :one line\r\n"));
    ::shutdown(ending, SHUT_WR);
    reset_connection(leaving);
    EXPECT_TRUE(wait_for_output(proxy.proc, "  disconnected\n", 1500));
    pause_ms(500);
    EXPECT_EQ(count_text(proxy.proc.out, "  disconnected\n"), 1u);
    const std::string down = down_line("127.0.0.6", port);
    ASSERT_TRUE(wait_for_output(proxy.proc, down, int(start + 25000 - now_ms()))) << proxy.proc.out;
    const long long took = now_ms() - start;
    EXPECT_GE(took, 20500);
    EXPECT_EQ(count_text(proxy.proc.out, down), 1u);
    // Both clients hear of it and wait on, for the next attempt.
    EXPECT_EQ(recv_up_to(ending, 1, 1000), ":");
    EXPECT_EQ(recv_up_to(waiting, 1, 1000), ":");
    pause_ms(300);
    EXPECT_EQ(count_text(proxy.proc.out, "  disconnected\n"), 1u);
    EXPECT_TRUE(child_running(proxy.proc));
    for (int fd : {waiting, ending}) close_fd(fd);
    for (int fd : fillers) close_fd(fd);
    close_fd(silent);
    stop_program(proxy.proc);
}

TEST(Failover, UnusableHostsAreSkippedWhileOtherClientsChatOn) {
    // Host lookups through a hosts file of its own only.
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "127.0.0.2 chat02.lumet.test\n"
                                                                      "127.0.0.1 chat01.lumet.test\n"
                                                                      "127.0.0.3 chat04.lumet.test\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files\n"}},
                                                     30000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    // 02 answers the first client and then takes no more; 01 is the local machine, 03 is in
    // no hosts file, 04 answers.
    uint16_t port = 0;
    int first_host = listen_on("127.0.0.2", &port);
    ASSERT_GE(first_host, 0);
    const std::string p = std::to_string(port);
    proxy_run proxy = start_proxy({"-s", ":" + p}, {"LUMET_HOST_TEMPLATE=chat%02d.lumet.test"});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int chatter = connect_to("127.0.0.1", proxy.port);
    const int chatter_server = accept_within(first_host);
    ASSERT_GE(chatter_server, 0);
    close_fd(first_host);
    uint16_t last_port = port;
    const int last_host = listen_on("127.0.0.3", &last_port);
    ASSERT_GE(last_host, 0);

    ASSERT_TRUE(chat_through({chatter, chatter_server}, "before"));
    ASSERT_TRUE(wait_for_output(proxy.proc, "  connection from   127.0.0.1 : "));
    const size_t mark = proxy.proc.out.size();
    const int newcomer = connect_to("127.0.0.1", proxy.port);
    int newcomer_server = -1;
    for (int round = 0; newcomer_server < 0 && round < 40; ++round) {
        ASSERT_TRUE(chat_through({chatter, chatter_server}, "during" + std::to_string(round)));
        newcomer_server = accept_within(last_host, 200);
    }
    ASSERT_GE(newcomer_server, 0) << proxy.proc.out.substr(mark);
    const std::string told = notice_line("chat02.lumet.test", port, "does not answer", "127.0.0.2");
    EXPECT_EQ(recv_up_to(newcomer, told.size()), told);
    ASSERT_TRUE(chat_through({newcomer, newcomer_server}, "newcomer"));
    ASSERT_TRUE(chat_through({chatter, chatter_server}, "after"));
    const std::string connected = "- connected to chat04.lumet.test:" + p + " after 4 attempts\n";
    ASSERT_TRUE(wait_for_output(proxy.proc, connected, 2000, mark));
    EXPECT_TRUE(child_running(proxy.proc));
    const std::string after = proxy.proc.out.substr(mark);
    EXPECT_EQ(after.substr(after.find('\n') + 1),
              down_line("chat02.lumet.test", port, "127.0.0.2") + "- resolv hostname:         chat01.lumet.test ... ok\n" +
                  "- the server chat01.lumet.test:" + p +
                  " resolves to 127.0.0.1 (check your hosts file), I try the next\n" +
                  "- resolv hostname:         chat03.lumet.test ... failed\n" + "- the server chat03.lumet.test:" +
                  p + " cannot be resolved, I try the next\n" +
                  "- resolv hostname:         chat04.lumet.test ... ok\n" + "- server:                  127.0.0.3 : " +
                  p + "\n" + connected);
    for (int fd : {chatter, chatter_server, newcomer, newcomer_server, last_host}) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(Failover, RelaysWaitingTogetherTryEachHostOnceASecond) {
    // Every default host of this template is a loopback address (02 is 127.0.2.9, 01 is
    // 127.0.1.9, ...) on a port where nothing listens.
    const uint16_t port = free_port("0.0.0.0");
    proxy_run proxy = start_proxy({"-s", ":" + std::to_string(port)}, {"LUMET_HOST_TEMPLATE=0x7f.0x%02d09"});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const long long start = now_ms();
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(connect_to("127.0.0.1", proxy.port));
    ASSERT_TRUE(wait_for_output(proxy.proc, down_line("0x7f.0x0509", port), 8000)) << proxy.proc.out;
    const long long took = now_ms() - start;
    // Five hosts, each tried once for all forty clients, one a second: 02, 01, 03, 04, 05.
    EXPECT_GE(took, 3800);
    const std::string line_head = "- resolv hostname:         0x7f.0x";
    std::vector<int> numbers;
    for (size_t at = proxy.proc.out.find(line_head); at != std::string::npos;
         at = proxy.proc.out.find(line_head, at + 1)) {
        const size_t begin = at + line_head.size();
        const std::string digits = proxy.proc.out.substr(begin, proxy.proc.out.find(" ... ", begin) - begin - 2);
        numbers.push_back(std::atoi(digits.c_str()));
    }
    numbers.resize(5);
    EXPECT_EQ(numbers, (std::vector<int>{2, 1, 3, 4, 5}));
    for (const char* host : {"0x7f.0x0209", "0x7f.0x0109", "0x7f.0x0309", "0x7f.0x0409", "0x7f.0x0509"})
        EXPECT_EQ(count_text(proxy.proc.out, down_line(host, port)), 1u) << host;
    EXPECT_EQ(count_text(proxy.proc.out, "  disconnected\n"), 0u);
    for (int fd : clients) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(Failover, ALocalFailureKeepsTheHost) {
    // Two local ports for connections: the third relay finds none left, which says nothing
    // about the server.
    const namespace_run where = run_in_own_namespace({}, 30000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces here";
    if (where == namespace_run::done) return;

    uint16_t port = 0;
    const int host = listen_on("127.0.0.2", &port);
    ASSERT_GE(host, 0);
    const std::string p = std::to_string(port);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + p}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001\n";
    ASSERT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"), "40000\t40001\n");

    std::vector<int> clients, servers;
    for (uint16_t i = 0; i < 2; ++i) {
        clients.push_back(connect_from("127.0.0.1", "127.0.0.1", proxy.port, uint16_t(30001 + i)));
        ASSERT_GE(clients.back(), 0);
        servers.push_back(accept_within(host));
        ASSERT_GE(servers.back(), 0);
    }
    const int third = connect_from("127.0.0.1", "127.0.0.1", proxy.port, 30003);
    ASSERT_GE(third, 0);
    const std::string third_line = "  connection from   127.0.0.1 : 30003\n";
    ASSERT_TRUE(wait_for_output(proxy.proc, third_line));
    const size_t mark = proxy.proc.out.find(third_line) + third_line.size();
    EXPECT_TRUE(wait_for_output(proxy.proc, "  disconnected\n", 5000, mark)) << proxy.proc.out.substr(mark);
    EXPECT_EQ(watch_peer(third, 2000), peer_end::closed);
    EXPECT_EQ(proxy.proc.out.substr(mark),
              "- no connection to the server 127.0.0.2:" + p +
                  " from this machine (Can't assign requested address), the server is kept\n  disconnected\n");

    // Once a port is free again, the next client is served by the same host.
    for (int fd : {servers[0], clients[0]}) close_fd(fd);
    ASSERT_TRUE(wait_for_output_count(proxy.proc, "  disconnected\n", 2, 5000, mark)) << proxy.proc.out.substr(mark);
    const int next = connect_from("127.0.0.1", "127.0.0.1", proxy.port, 30004);
    ASSERT_GE(next, 0);
    const int next_server = accept_within(host, 5000);
    ASSERT_GE(next_server, 0) << proxy.proc.out.substr(mark);
    ASSERT_TRUE(chat_through({next, next_server}, "kept"));
    EXPECT_EQ(proxy.proc.out.find("seems down"), std::string::npos) << proxy.proc.out;
    for (int fd : {third, next, next_server, clients[1], servers[1], host}) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(Failover, AClientThatHalfClosesWhileHostsAreGivenUpIsServedByTheNextThatStands) {
    // 02 (127.0.2.9) and 01 (127.0.1.9) refuse, 03 (127.0.3.9) answers.
    uint16_t port = 0;
    const int answering = listen_on("127.0.3.9", &port);
    ASSERT_GE(answering, 0);
    const std::string p = std::to_string(port);
    proxy_run proxy = start_proxy({"-s", ":" + p}, {"LUMET_HOST_TEMPLATE=0x7f.0x%02d09"});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int client = connect_to("127.0.0.1", proxy.port);
    ASSERT_GE(client, 0);
    // It speaks and ends its stream while 01 is still to be tried, as one would to a server
    // straight away: a direct connection delivers all of it, and then the end.
    ASSERT_TRUE(wait_for_output(proxy.proc, down_line("0x7f.0x0209", port)));
    const std::string lines = "NICK w\r\nUSER w 0 * :W\r\nJOIN #w\r\nPRIVMSG #w :before I go\r\nQUIT :later\r\n";
    ASSERT_TRUE(send_text(client, lines));
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    ASSERT_TRUE(wait_for_output(proxy.proc, down_line("0x7f.0x0109", port), 3000)) << proxy.proc.out;
    const int server = accept_within(answering, 3000);
    ASSERT_GE(server, 0) << proxy.proc.out;
    std::string got, text;
    while (got.size() < lines.size() && read_frame(server, &text)) got += text;
    EXPECT_EQ(got, lines);
    EXPECT_TRUE(wait_for_close(server, 3000));
    ASSERT_TRUE(send_text(server, make_frame("ERROR :Closing link\r\n")));
    close_fd(server);
    // The client heard of each host given up while it waited, then the server's answer, then
    // the end. Under wine no end behind unread lines shows before they are read, so there the
    // client counts as one still talking, which hears at most one notice in 10 seconds.
    const bool end_seen_early = std::getenv("LUMET_TEST_LAUNCHER") == nullptr;
    const std::string told =
        notice_line("0x7f.0x0209", port) + (end_seen_early ? notice_line("0x7f.0x0109", port) : "");
    std::string heard;
    EXPECT_TRUE(read_until(client, &heard, "ERROR :Closing link\r\n", 3000)) << heard;
    EXPECT_EQ(heard, told + "ERROR :Closing link\r\n");
    EXPECT_EQ(watch_peer(client, 3000), peer_end::closed);
    for (int fd : {client, answering}) close_fd(fd);
    stop_program(proxy.proc);
}

// A name with two addresses, the first refusing: each address is one attempt of the rotation,
// a second apart, in the resolver's order, and the second serves; the name is not looked up
// again in between. --check counts each address as a host and names the one that answered.
// The resolver may give them in either order: the first is read from the start-up lines.
TEST(Failover, EveryAddressOfANameIsTriedInTurn) {
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "127.0.0.5 twice.lumet.test\n"
                                                                      "127.0.0.6 twice.lumet.test\n"},
                                                      {"/etc/host.conf", "multi on\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files\n"}},
                                                     60000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    const uint16_t port = free_port("127.0.0.5");
    const std::string p = std::to_string(port);
    const std::string name = "twice.lumet.test:" + p;
    proxy_run proxy = start_proxy({"-s", name}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const std::string server_head = "- server:                  ";
    const size_t at = proxy.proc.out.find(server_head);
    ASSERT_NE(at, std::string::npos) << proxy.proc.out;
    const std::string first = proxy.proc.out.substr(at + server_head.size(), 9);
    ASSERT_TRUE(first == "127.0.0.5" || first == "127.0.0.6") << proxy.proc.out;
    const std::string second = first == "127.0.0.5" ? "127.0.0.6" : "127.0.0.5";
    uint16_t second_port = port;
    const int answering = listen_on(second.c_str(), &second_port);
    ASSERT_GE(answering, 0);

    const size_t mark = proxy.proc.out.size();
    const long long began = now_ms();
    const int client = connect_to("127.0.0.1", proxy.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_text(client, "NICK me\r\n"));
    const int server = accept_within(answering, 6000);
    ASSERT_GE(server, 0) << proxy.proc.out;
    const long long served = now_ms() - began;
    std::string line;
    EXPECT_TRUE(read_frame(server, &line));
    EXPECT_EQ(line, "NICK me\r\n");
    // One a second: the second address after the first's refusal and the rotation's pause,
    // within three times that.
    EXPECT_GE(served, 900);
    EXPECT_LE(served, 3000);
    const std::string connected = "- connected to " + name + " after 2 attempts\n";
    ASSERT_TRUE(wait_for_output(proxy.proc, connected, 2000, mark));
    EXPECT_EQ(proxy.proc.out.substr(proxy.proc.out.find('\n', mark) + 1),
              down_line("twice.lumet.test", port, first) + server_head + second + " : " + p + "\n" + connected);
    EXPECT_EQ(count_text(proxy.proc.out, "- resolv hostname:         twice.lumet.test"), 1u) << proxy.proc.out;
    const std::string told = notice_line("twice.lumet.test", port, "does not answer", first);
    EXPECT_EQ(recv_up_to(client, told.size()), told);
    ASSERT_TRUE(chat_through({client, server}, "through"));
    for (int fd : {client, server}) close_fd(fd);
    stop_program(proxy.proc);

    // The check: each address a host tried; the one that answered is named.
    const std::string answered = check_answered_by({"-s", name}, answering);
    EXPECT_EQ(count_text(answered, down_line("twice.lumet.test", port, first)), 1u) << answered;
    const std::string ok = "- check:                   ok: " + name + " (" + second + ") answers in IRC after ";
    EXPECT_NE(answered.find(ok), std::string::npos) << answered;

    // With neither answering, both are counted.
    close_fd(answering);
    child_process check = start_program({"--check", "-s", name}, {loopback_template});
    close_stdin(check);
    EXPECT_EQ(wait_for_exit(check, 8000), 1) << check.out;
    EXPECT_EQ(count_text(check.out, " seems down, I try the next\n"), 2u) << check.out;
    EXPECT_NE(check.out.find("- check:                   FAILED: no host answered (2 hosts tried, see above)\n"),
              std::string::npos)
        << check.out;
}

// Host names of 200 characters, formed from a template: each is shown whole in every line
// and notice that names it, the port after it kept.
TEST(Failover, ALongNameIsUsedWholeInEveryLineAndNotice) {
    const std::string prefix = std::string(45, 'a') + "." + std::string(45, 'b') + "." + std::string(45, 'c') + "." +
                               std::string(45, 'd') + ".cha";
    const std::string first = prefix + "02.lumet.test";
    const std::string next = prefix + "01.lumet.test";
    ASSERT_EQ(first.size(), 200u);
    const namespace_run where = run_in_own_namespace({{"/etc/hosts", "127.0.0.1 localhost\n"
                                                                      "127.0.0.5 " + first + "\n"
                                                                      "127.0.0.6 " + next + "\n"},
                                                      {"/etc/nsswitch.conf", "hosts: files\n"}},
                                                     60000);
    if (where == namespace_run::unavailable) GTEST_SKIP() << "no namespaces or host lookup files here";
    if (where == namespace_run::done) return;

    // 02 refuses, 01 answers and then says nothing.
    uint16_t port = free_port("127.0.0.6");
    const int answering = listen_on("127.0.0.6", &port);
    ASSERT_GE(answering, 0);
    const std::string p = std::to_string(port);
    proxy_run proxy = start_proxy({"-s", ":" + p}, {"LUMET_HOST_TEMPLATE=" + prefix + "%02d.lumet.test"});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    EXPECT_NE(proxy.proc.out.find("to connect, default is " + first + ":6668\n"), std::string::npos) << proxy.proc.out;
    EXPECT_NE(proxy.proc.out.find("- resolv hostname:         " + first + " ... ok\n"), std::string::npos);
    const size_t mark = proxy.proc.out.size();
    const int client = connect_to("127.0.0.1", proxy.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_text(client, "NICK me\r\n"));
    const int server = accept_within(answering, 6000);
    ASSERT_GE(server, 0) << proxy.proc.out;
    std::string line;
    EXPECT_TRUE(read_frame(server, &line));
    const std::string connected = "- connected to " + next + ":" + p + " after 2 attempts\n";
    ASSERT_TRUE(wait_for_output(proxy.proc, connected, 2000, mark));
    EXPECT_EQ(proxy.proc.out.substr(proxy.proc.out.find('\n', mark) + 1),
              down_line(first, port, "127.0.0.5") + "- resolv hostname:         " + next + " ... ok\n" +
                  "- server:                  127.0.0.6 : " + p + "\n" + connected);
    const std::string told = notice_line(first, port, "does not answer", "127.0.0.5");
    EXPECT_EQ(recv_up_to(client, told.size()), told);
    // The server that says nothing is named whole too.
    const std::string silent = "the chat server " + next + ":" + p + " (127.0.0.6) has said nothing in the 10 s";
    EXPECT_TRUE(wait_for_output(proxy.proc, "- " + silent, 25000, mark)) << proxy.proc.out;
    std::string seen;
    EXPECT_TRUE(read_until(client, &seen, "\r\n", 3000));
    EXPECT_EQ(seen.rfind(":lumet NOTICE * :*** lumet: " + silent, 0), 0u) << seen;
    for (int fd : {client, server}) close_fd(fd);
    stop_program(proxy.proc);

    // The check names it whole, with the port given after it.
    const std::string answered = check_answered_by({"-s", next + ":" + p}, answering);
    EXPECT_NE(answered.find("- check:                   ok: " + next + ":" + p + " (127.0.0.6) answers in IRC after "),
              std::string::npos)
        << answered;
    close_fd(answering);
}
