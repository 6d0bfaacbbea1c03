// Sharing lumet with other computers: LUMET_ALLOW lets only the listed addresses in, and on
// a listener other computers reach one address has at most 64 clients at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/expected_text.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"


// Runs the real proxy as a child process and dials it from chosen 127.0.0.x source addresses, so
// that one machine can play many computers. A refusal is checked from both ends: the client sees
// its connection end, and the listening server socket gets no connection within a short wait. The
// proxy's printed lines are compared as well, and waiting for a line comes before reading the
// collected output. The tests share no state: each has its own server socket and child process.
TEST(Sharing, OnlyClientsFromTheAllowedAddressesComeIn) {
    uint16_t server_port = 0;
    const int server = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(server, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)},
                                  {loopback_template, "LUMET_ALLOW=10.0.0.0/8, 127.0.0.1"});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    // A loopback listener says nothing of sharing, LUMET_ALLOW or not.
    EXPECT_EQ(proxy.proc.out.find("may use it"), std::string::npos) << proxy.proc.out;

    // From outside the list: closed at once, before any server connection, and named.
    const int outsider = connect_from("127.0.0.3", "127.0.0.1", proxy.port);
    ASSERT_GE(outsider, 0);
    ASSERT_TRUE(send_text(outsider, "NICK out\r\n"));
    EXPECT_NE(watch_peer(outsider, 2000), peer_end::open);
    EXPECT_TRUE(wait_for_output(proxy.proc, "- refused a client from 127.0.0.3 : ")) << proxy.proc.out;
    EXPECT_NE(proxy.proc.out.find(": not in LUMET_ALLOW\n"), std::string::npos) << proxy.proc.out;
    // The refused client has already seen its end here, so a connection made on its behalf would
    // turn up in this short wait; -1 means that none came.
    EXPECT_EQ(accept_within(server, 300), -1);
    EXPECT_EQ(proxy.proc.out.find("  connection from   127.0.0.3"), std::string::npos) << proxy.proc.out;

    // From inside: relayed as always.
    const int insider = connect_from("127.0.0.1", "127.0.0.1", proxy.port);
    ASSERT_GE(insider, 0);
    const int link = accept_within(server);
    ASSERT_GE(link, 0);
    ASSERT_TRUE(send_text(insider, "NICK in\r\n"));
    std::string text;
    EXPECT_TRUE(read_frame(link, &text));
    EXPECT_EQ(text, "NICK in\r\n");

    // A flood from outside is named in one line a second, the rest counted into the next.
    pause_ms(1100);
    // The refusals above are in the output too. Searching and counting only from this offset keeps
    // them out of the sums below.
    const size_t mark = proxy.proc.out.size();
    const long long began = now_ms();
    for (int i = 0; i < 30; ++i) close_fd(connect_from("127.0.0.4", "127.0.0.1", proxy.port));
    pause_ms(1200);
    // The pause before this has outlasted the one-second limit on refusal lines, so this client
    // gets a line of its own, and that line also carries the count still outstanding from the
    // flood.
    const int last = connect_from("127.0.0.5", "127.0.0.1", proxy.port);
    EXPECT_TRUE(wait_for_output(proxy.proc, "- refused a client from 127.0.0.5 : ", 3000, mark)) << proxy.proc.out;
    const long long took = now_ms() - began;
    const std::string flood = proxy.proc.out.substr(mark);
    const std::string more = " more since the last such line)\n";
    size_t lines = 0, counted = 0;
    // Each search starts one character after the last hit, so a line is counted once and the loop
    // ends when no further line is found.
    for (size_t at = flood.find("- refused a client from "); at != std::string::npos;
         at = flood.find("- refused a client from ", at + 1)) {
        ++lines;
        const size_t end = flood.find('\n', at);
        // Searching backwards from the line's end can land on a count in an earlier line, which is
        // why the hit must lie after this line's start. The digits begin 5 characters on, past
        // "(and ", and stoul stops at the space behind them: "(and 29 more" adds 29.
        const size_t and_at = flood.rfind("(and ", end);
        if (and_at != std::string::npos && and_at > at) counted += std::stoul(flood.substr(and_at + 5));
    }
    // 30 flood clients and the last one make 31. With one line for the first and a last line
    // saying "and 29 more", that is 2 + 29, so no refusal is lost or counted twice.
    EXPECT_EQ(lines + counted, 31u) << flood;
    EXPECT_GE(lines, 2u) << flood;
    // One line may come at once and one more for each full second: a run of 1250 ms allows 1250 /
    // 1000 + 1 = 2 lines.
    EXPECT_LE(lines, size_t(took / 1000 + 1)) << flood;
    EXPECT_NE(flood.find(more), std::string::npos) << flood;
    EXPECT_EQ(accept_within(server, 200), -1);
    for (int fd : {outsider, insider, link, last, server}) close_fd(fd);
    stop_program(proxy.proc);
}

TEST(Sharing, AMalformedListIsRefusedAtStartNamingTheEntry) {
    struct row {
        std::string list;
        std::string message;
    };
    // The first row has a good entry before the bad one, and only the bad one is quoted. A prefix
    // of 33 is longer than the 32 bits of an address. An empty entry has no text to show, so its
    // message quotes the whole list.
    const row rows[] = {
        {"192.168.1.0/24,10.0.0.300",
         "\"10.0.0.300\" is neither an IPv4 address (10.0.0.5) nor a network (192.168.1.0/24)"},
        {"192.168.1.0/33", "\"192.168.1.0/33\" is neither an IPv4 address (10.0.0.5) nor a network (192.168.1.0/24)"},
        {"lan.example", "\"lan.example\" is neither an IPv4 address (10.0.0.5) nor a network (192.168.1.0/24)"},
        {"10.0.0.5,", "an empty entry in \"10.0.0.5,\""},
    };
    for (const row& r : rows) {
        child_process c = start_program({}, {loopback_template, "LUMET_ALLOW=" + r.list});
        close_stdin(c);
        EXPECT_EQ(wait_for_exit(c, 10000), 1) << r.list;
        EXPECT_EQ(c.err, "\nError: LUMET_ALLOW: " + r.message + "\n") << r.list;
        EXPECT_EQ(c.out, "") << r.list;
    }
}

TEST(Sharing, BeyondLoopbackOneAddressHasAtMost64ClientsAtOnce) {
    uint16_t server_port = 0;
    const int server = listen_on("127.0.0.2", &server_port, 256);
    ASSERT_GE(server, 0);
    const uint16_t port = free_port("0.0.0.0");
    child_process proxy =
        start_program({"-s", "127.0.0.2:" + std::to_string(server_port), "-b", "0:" + std::to_string(port)},
                      {loopback_template, "LUMET_ALLOW=127.0.0.0/8"});
    ASSERT_TRUE(wait_for_output(proxy, "simultaneously:\n\n", 10000)) << proxy.out << proxy.err;
    // Without LUMET_ALLOW the line says that every computer may use it (Startup.BindAny...).
    EXPECT_NE(proxy.out.find("on port " + std::to_string(port) +
                             "\n  Only clients from LUMET_ALLOW may use it: 127.0.0.0/8\n"),
              std::string::npos)
        << proxy.out;

    std::vector<int> clients, links;
    // Taking the server side before dialling the next client keeps clients[i] and links[i] two
    // ends of the same relay, which the closing below relies on.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(connect_from("127.0.0.3", "127.0.0.3", port));
        ASSERT_GE(clients.back(), 0);
        links.push_back(accept_within(server));
        ASSERT_GE(links.back(), 0) << i;
    }
    ASSERT_TRUE(wait_for_output_count(proxy, "  connection from   127.0.0.3 : ", 64));
    // The 65th from that address is closed at once; another address still comes in.
    const int extra = connect_from("127.0.0.3", "127.0.0.3", port);
    ASSERT_GE(extra, 0);
    EXPECT_NE(watch_peer(extra, 2000), peer_end::open);
    EXPECT_TRUE(wait_for_output(proxy, "- refused a client from 127.0.0.3 : ")) << proxy.out;
    EXPECT_NE(proxy.out.find(": 64 clients from that address are in already\n"), std::string::npos) << proxy.out;
    EXPECT_EQ(accept_within(server, 300), -1);
    const int other = connect_from("127.0.0.4", "127.0.0.3", port);
    ASSERT_GE(other, 0);
    const int other_link = accept_within(server);
    EXPECT_GE(other_link, 0);

    // Once one of the 64 has gone, its address has room for one more.
    close_fd(clients[0]);
    close_fd(links[0]);
    // The place is free only once the proxy has noticed the disconnection. Dialling before this
    // line appears could still meet a full address.
    ASSERT_TRUE(wait_for_output(proxy, "  disconnected\n"));
    const int again = connect_from("127.0.0.3", "127.0.0.3", port);
    ASSERT_GE(again, 0);
    const int again_link = accept_within(server);
    EXPECT_GE(again_link, 0);
    // Still the one refusal of the 65th client: neither the other address nor the returning one
    // was turned away.
    EXPECT_EQ(count_text(proxy.out, "- refused a client"), 1u) << proxy.out;
    // Starts at 1 because pair 0 is closed already, and its descriptor numbers may since have been
    // given to newer sockets.
    for (size_t i = 1; i < clients.size(); ++i) {
        close_fd(clients[i]);
        close_fd(links[i]);
    }
    for (int fd : {extra, other, other_link, again, again_link, server}) close_fd(fd);
    stop_program(proxy);
}
