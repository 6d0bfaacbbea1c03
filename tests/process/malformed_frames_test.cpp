// Frames from the chat server that break the format, through the built program over real
// sockets: they pass nothing and the relay goes on.
#include <gtest/gtest.h>

#include <string>

#include "process/relayed_proxy.h"

class MalformedFrames : public RelayedProxy {};

TEST_F(MalformedFrames, PassNothingAndTheRelayGoesOn) {
    const relay_pair p = connect_pair();
    ASSERT_GE(p.server, 0);
    const int client = p.client;
    const int server = p.server;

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
    pairs_.back().client = -1;  // closed here, not again at the end
    EXPECT_TRUE(wait_for_close(server));
}
