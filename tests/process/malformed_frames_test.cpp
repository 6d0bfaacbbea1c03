// Frames from the chat server that break the format, through the built program over real
// sockets: they pass nothing and the relay goes on.
#include <gtest/gtest.h>

#include <string>

#include "process/expected_text.h"
#include "support/fake_chat_server.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

TEST(MalformedFrames, PassNothingAndTheRelayGoesOn) {
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run run = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(run.proc.pid, 0) << child_report(run.proc);
    const int client = connect_to("127.0.0.1", run.port);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);

    std::string beyond = make_frame("12345678");  // one block, plain length 8...
    beyond[beyond.size() - 2] = 9;                // ...claiming one byte more
    std::string stray = make_frame("x");
    stray[stray.size() - 1] = char(0xff);         // plain length 65281 in a 10-byte body
    const std::string malformed = std::string("\x00\x01\x41", 3) + beyond + std::string("\x00\x00", 2) + stray +
                                  std::string("\x00\x03\x2a\xb4\xdd", 5);
    ASSERT_TRUE(send_text(server, malformed + make_frame(":srv PING :a\r\n")));
    EXPECT_EQ(recv_up_to(client, 64, 1000), ":srv PING :a\r\n");

    // Both directions still work.
    ASSERT_TRUE(send_text(client, "PONG :a\r\n"));
    std::string text;
    ASSERT_TRUE(read_frame(server, &text));
    EXPECT_EQ(text, "PONG :a\r\n");
    ASSERT_TRUE(send_text(server, make_frame("after\n")));
    EXPECT_EQ(recv_up_to(client, 6, 2000), "after\n");

    close_fd(client);
    EXPECT_TRUE(wait_for_close(server));
    close_fd(server);
    close_fd(listener);
    stop_program(run.proc);
}
