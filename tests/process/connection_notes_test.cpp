// What lumet says about one client's connection: that a retried server connection stands,
// and that an IRC client speaks TLS, which lumet does not take.
#include <gtest/gtest.h>

#include <string>

#include "process/expected_text.h"
#include "process/relayed_proxy.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/sockets.h"

namespace {

// The first bytes of a TLS 1.2 ClientHello record, with a newline inside, as random bytes of a
// real one often hold: none of it may reach the server as a line.
const std::string client_hello = std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) +
                                 std::string(20, '\x5a') + "\n" + std::string(20, '\xa5') + "\r\n";

const std::string tls_line =
    "- the IRC client uses TLS, closed: connect it without TLS (lumet speaks plain IRC to it)\n";

class TlsClient : public RelayedProxy {};

} // namespace

TEST(Retried, AConnectionThatStandsAfterTwoRefusedHostsSaysSo) {
    // The default hosts 02 (127.0.2.9) and 01 (127.0.1.9) refuse, 03 (127.0.3.9) answers.
    uint16_t port = free_port("127.0.3.9");
    const int third = listen_on("127.0.3.9", &port);
    ASSERT_GE(third, 0);
    const std::string p = std::to_string(port);
    proxy_run proxy = start_proxy({"-s", ":" + p}, {loopback_template});
    ASSERT_GT(proxy.proc.pid, 0) << child_report(proxy.proc);
    const int client = connect_to("127.0.0.1", proxy.port);
    const int link = accept_within(third, 8000);
    ASSERT_GE(link, 0) << proxy.proc.out;
    const std::string connected = "- connected to 0x7f.0.03.9:" + p + " after 3 attempts\n";
    ASSERT_TRUE(wait_for_output(proxy.proc, connected)) << proxy.proc.out;
    // After the failover lines, once.
    const std::string& out = proxy.proc.out;
    EXPECT_LT(out.find("- the server 0x7f.0.01.9:" + p + " seems down, I try the next\n"), out.find(connected));
    EXPECT_LT(out.find("- server:                  127.0.3.9 : " + p + "\n"), out.find(connected));

    // A client that finds the host answering at once says nothing of attempts.
    const int second = connect_to("127.0.0.1", proxy.port);
    const int second_link = accept_within(third);
    ASSERT_GE(second_link, 0);
    ASSERT_TRUE(wait_for_output_count(proxy.proc, "  connection from   127.0.0.1 : ", 2));
    pause_ms(200);
    EXPECT_EQ(count_text(proxy.proc.out, "- connected to "), 1u) << proxy.proc.out;
    for (int fd : {client, link, second, second_link, third}) close_fd(fd);
    stop_program(proxy.proc);
}

TEST_F(TlsClient, AClientHelloIsNamedAndGoesNowhere) {
    // Whole, or its first byte apart from the rest.
    for (bool split : {false, true}) {
        const relay_pair p = connect_pair();
        ASSERT_GE(p.server, 0);
        if (split) {
            ASSERT_TRUE(send_text(p.client, client_hello.substr(0, 1)));
            pause_ms(100);
            ASSERT_TRUE(send_text(p.client, client_hello.substr(1)));
        } else {
            ASSERT_TRUE(send_text(p.client, client_hello));
        }
        // The client is closed with the end of its stream, the server connection with nothing
        // sent on it.
        EXPECT_EQ(watch_peer(p.client, 2000), peer_end::closed) << split;
        EXPECT_EQ(recv_up_to(p.server, 1, 2000), "") << split;
        EXPECT_TRUE(wait_for_output_count(proxy_.proc, tls_line, split ? 2 : 1)) << proxy_.proc.out;
    }
    // A plain client after them is relayed as ever.
    const relay_pair plain = connect_pair();
    ASSERT_GE(plain.server, 0);
    EXPECT_TRUE(chat_through(plain, "plain"));
    EXPECT_EQ(count_text(proxy_.proc.out, tls_line), 2u) << proxy_.proc.out;
}
