// Sharing lumet with other computers: LUMET_ALLOW lets only the listed addresses in, and on
// a listener other computers reach one address has at most 64 clients at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process/expected_text.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

// The refusals a stretch of console text tells: its "- refused a client from" lines, and the
// others they count ("(and N more since the last such line)").
struct refusals_told {
    size_t lines = 0;
    size_t counted = 0;
};

refusals_told told_refusals(const std::string& out) {
    refusals_told told;
    for (size_t at = out.find("- refused a client from "); at != std::string::npos;
         at = out.find("- refused a client from ", at + 1)) {
        ++told.lines;
        const size_t end = out.find('\n', at);
        const size_t and_at = out.rfind("(and ", end);
        if (and_at != std::string::npos && and_at > at) told.counted += std::stoul(out.substr(and_at + 5));
    }
    return told;
}

// What a client from address hears when LUMET_ALLOW leaves it out.
std::string not_listed_line(const std::string& address) {
    return "ERROR :Closing link: lumet: " + address + " is not in LUMET_ALLOW; add it there where lumet runs\r\n";
}

// A refused client reads exactly line, then the end of lumet's stream. Lines it sends after
// that are taken and dropped: they do not reset the connection, which would take the line from
// a client that had not read it yet.
void expect_told_then_ended(int fd, const std::string& line) {
    std::string seen;
    EXPECT_TRUE(read_until(fd, &seen, "\r\n", 3000)) << seen;
    EXPECT_EQ(seen, line);
    EXPECT_EQ(watch_peer(fd, 2000), peer_end::closed);
    EXPECT_TRUE(send_text(fd, "NICK late\r\nUSER late 0 * :late\r\n"));
    pause_ms(1500);
    EXPECT_FALSE(connection_reset(fd));
}

} // namespace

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
    const size_t mark = proxy.proc.out.size();
    const long long began = now_ms();
    for (int i = 0; i < 30; ++i) close_fd(connect_from("127.0.0.4", "127.0.0.1", proxy.port));
    pause_ms(1200);
    const int last = connect_from("127.0.0.5", "127.0.0.1", proxy.port);
    EXPECT_TRUE(wait_for_output(proxy.proc, "- refused a client from 127.0.0.5 : ", 3000, mark)) << proxy.proc.out;
    const long long took = now_ms() - began;
    const std::string flood = proxy.proc.out.substr(mark);
    const std::string more = " more since the last such line)\n";
    const refusals_told told = told_refusals(flood);
    EXPECT_EQ(told.lines + told.counted, 31u) << flood;
    EXPECT_GE(told.lines, 2u) << flood;
    EXPECT_LE(told.lines, size_t(took / 1000 + 1)) << flood;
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
                             "\n  Only clients from 127.0.0.1 and LUMET_ALLOW may use it: 127.0.0.0/8\n"),
              std::string::npos)
        << proxy.out;

    std::vector<int> clients, links;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(connect_from("127.0.0.3", "127.0.0.3", port));
        ASSERT_GE(clients.back(), 0);
        links.push_back(accept_within(server));
        ASSERT_GE(links.back(), 0) << i;
    }
    ASSERT_TRUE(wait_for_output_count(proxy, "  connection from   127.0.0.3 : ", 64));
    // The 65th from that address is told why and closed at once; another address still
    // comes in.
    const int extra = connect_from("127.0.0.3", "127.0.0.3", port);
    ASSERT_GE(extra, 0);
    expect_told_then_ended(extra, "ERROR :Closing link: lumet: 64 clients from 127.0.0.3 are in already; close one first\r\n");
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
    ASSERT_TRUE(wait_for_output(proxy, "  disconnected\n"));
    const int again = connect_from("127.0.0.3", "127.0.0.3", port);
    ASSERT_GE(again, 0);
    const int again_link = accept_within(server);
    EXPECT_GE(again_link, 0);
    EXPECT_EQ(count_text(proxy.out, "- refused a client"), 1u) << proxy.out;
    for (size_t i = 1; i < clients.size(); ++i) {
        close_fd(clients[i]);
        close_fd(links[i]);
    }
    for (int fd : {extra, other, other_link, again, again_link, server}) close_fd(fd);
    stop_program(proxy);
}

TEST(Sharing, TheClientFrom127001ComesInWhateverTheListSaysAndAnotherAddressIsToldWhyNot) {
    // README's own example, on the default listener and on one that other computers reach.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "-b 0" : "-b 127.0.0.1");
        uint16_t server_port = 0;
        const int server = listen_on("127.0.0.2", &server_port);
        ASSERT_GE(server, 0);
        const uint16_t port = free_port(shared ? "0.0.0.0" : "127.0.0.1");
        child_process proxy = start_program({"-s", "127.0.0.2:" + std::to_string(server_port), "-b",
                                             (shared ? "0:" : "127.0.0.1:") + std::to_string(port)},
                                            {loopback_template, "LUMET_ALLOW=192.168.1.0/24"});
        ASSERT_TRUE(wait_for_output(proxy, "simultaneously:\n\n", 10000)) << proxy.out << proxy.err;
        const std::string said = "\n  Only clients from 127.0.0.1 and LUMET_ALLOW may use it: 192.168.1.0/24\n";
        EXPECT_EQ(proxy.out.find(said) != std::string::npos, shared) << proxy.out;

        const int own = connect_from("127.0.0.1", "127.0.0.1", port);
        ASSERT_GE(own, 0);
        const int link = accept_within(server);
        ASSERT_GE(link, 0);
        ASSERT_TRUE(send_text(own, "NICK in\r\n"));
        std::string text;
        EXPECT_TRUE(read_frame(link, &text));
        EXPECT_EQ(text, "NICK in\r\n");
        EXPECT_TRUE(wait_for_output(proxy, "  connection from   127.0.0.1 : ")) << proxy.out;

        // Another address of this machine is one more address that must be listed.
        const int other = connect_from("127.0.0.5", "127.0.0.1", port);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(send_text(other, "NICK out\r\n"));
        expect_told_then_ended(other, not_listed_line("127.0.0.5"));
        EXPECT_TRUE(wait_for_output(proxy, "- refused a client from 127.0.0.5 : ")) << proxy.out;
        EXPECT_NE(proxy.out.find(": not in LUMET_ALLOW\n"), std::string::npos) << proxy.out;
        EXPECT_EQ(accept_within(server, 300), -1);
        for (int fd : {own, link, other, server}) close_fd(fd);
        stop_program(proxy);
    }
}

TEST(Sharing, AFloodIsToldWithoutHoldingTheLoopAndItsLastSecondIsCountedWithoutAnotherClient) {
    uint16_t server_port = 0;
    const int server = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(server, 0);
    proxy_run proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)},
                                  {loopback_template, "LUMET_ALLOW=10.0.0.0/8"});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const size_t mark = proxy.proc.out.size();

    // Clients that neither read nor close: each refusal goes out without waiting on them.
    constexpr size_t flood = 300;
    std::vector<int> refused;
    const long long began = now_ms();
    for (size_t i = 0; i < flood; ++i) {
        refused.push_back(connect_from("127.0.0.5", "127.0.0.1", proxy.port));
        ASSERT_GE(refused.back(), 0) << i;
    }
    const long long flood_over = now_ms();

    // No client comes after the flood, and still its last second is counted within a second.
    refusals_told told;
    const bool all_told = eventually(3000, [&] {
        wait_for_output(proxy.proc, "\n", 100, proxy.proc.out.size());
        told = told_refusals(proxy.proc.out.substr(mark));
        return told.lines + told.counted >= flood;
    });
    const long long counted_after = now_ms() - flood_over;
    const std::string out = proxy.proc.out.substr(mark);
    EXPECT_TRUE(all_told) << out;
    EXPECT_EQ(told.lines + told.counted, flood) << out;
    EXPECT_LE(told.lines, size_t((now_ms() - began) / 1000 + 1)) << out;
    EXPECT_LE(counted_after, 3000) << out;
    std::printf("measured: %zu refusals in %lld ms, all counted %lld ms after the last, in %zu lines\n", flood,
                flood_over - began, counted_after, told.lines);

    size_t heard = 0, ended = 0;
    for (int fd : refused) {
        std::string seen;
        if (read_until(fd, &seen, "\r\n", 2000) && seen == not_listed_line("127.0.0.5")) ++heard;
        if (watch_peer(fd, 2000) == peer_end::closed) ++ended;
    }
    EXPECT_EQ(heard, flood);
    EXPECT_EQ(ended, flood);

    // This machine's own client still comes in, with the flood's clients still there.
    const int own = connect_from("127.0.0.1", "127.0.0.1", proxy.port);
    ASSERT_GE(own, 0);
    const int link = accept_within(server);
    EXPECT_GE(link, 0);
    for (int fd : refused) close_fd(fd);
    for (int fd : {own, link, server}) close_fd(fd);
    stop_program(proxy.proc);
}
