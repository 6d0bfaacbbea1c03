// A client that ends only its sending side still gets the server's answer, through the
// built program, as a script or `nc -N` does it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "process/expected_text.h"
#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

struct half_close_run {
    int listener = -1;
    uint16_t server_port = 0;
    proxy_run proxy;
    int client = -1;
    int server = -1;

    half_close_run() {
        listener = listen_on("127.0.0.2", &server_port);
        proxy = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
        client = connect_to("127.0.0.1", proxy.port);
        server = accept_within(listener);
    }
    ~half_close_run() {
        close_fd(client);
        close_fd(server);
        stop_program(proxy.proc);
        close_fd(listener);
    }
};

} // namespace

TEST(HalfClose, TheServersWholeAnswerReachesTheClient) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    ASSERT_TRUE(send_text(run.client, "QUIT :done\r\n"));
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    std::string text;
    ASSERT_TRUE(read_frame(run.server, &text));
    EXPECT_EQ(text, "QUIT :done\r\n");
    // The client's end reaches the server after its last line.
    EXPECT_TRUE(wait_for_close(run.server, 2000));
    // The server answers as an IRC server does, in several frames, then closes.
    std::string answer;
    for (int i = 0; answer.size() < 1400; ++i) answer += ":srv NOTICE me :closing notice " + std::to_string(i) + "\r\n";
    answer += "ERROR :Closing Link: me (Quit: done)\r\n";
    for (size_t at = 0; at < answer.size(); at += 300) ASSERT_TRUE(send_text(run.server, make_frame(answer.substr(at, 300))));
    close_fd(run.server);
    run.server = -1;
    std::string got;
    EXPECT_TRUE(read_until(run.client, &got, "(Quit: done)\r\n", 3000));
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(wait_for_close(run.client, 2000));
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}

TEST(HalfClose, ASilentServerGetsFiveSecondsThenTheRelayEnds) {
    half_close_run run;
    ASSERT_GE(run.server, 0) << run.proxy.proc.out << run.proxy.proc.err;
    ASSERT_EQ(::shutdown(run.client, SHUT_WR), 0);
    const long long start = now_ms();
    EXPECT_TRUE(wait_for_close(run.server, 8000));  // first the end of the client's stream...
    EXPECT_TRUE(wait_for_close(run.client, 8000));  // ...and after the grace time, the relay ends
    const long long took = now_ms() - start;
    EXPECT_GE(took, 4500);
    EXPECT_LE(took, 7000);
    EXPECT_TRUE(wait_for_output(run.proxy.proc, "  disconnected\n", 2000));
}
