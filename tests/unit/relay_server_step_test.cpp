// The relay's server step on streams with frames that break the format: they pass nothing,
// and the frames around them pass whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "frame/subkey_tables.h"
#include "relay/relay_traffic.h"
#include "unit/relay_pairs.h"
#include "support/fake_chat_server.h"

namespace {

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Feeds stream to the relay's server side in pieces of piece bytes and returns what the
// IRC client got.
std::string relay_server_stream(const std::string& stream, size_t piece) {
    relay_pairs p;
    EXPECT_TRUE(open_relay_pairs(&p));
    relay_state& r = p.state;
    std::string seen;
    char buf[65536];
    for (size_t at = 0; at < stream.size(); at += piece) {
        const std::string part = stream.substr(at, piece);
        EXPECT_EQ(::send(p.server, part.data(), part.size(), 0), ssize_t(part.size()));
        while (readable(r.to_texts.source)) {
            pump(&r, &r.to_texts);
            EXPECT_EQ(r.to_texts.input, relay_input::open);
            while (readable(p.client)) seen.append(buf, size_t(::recv(p.client, buf, sizeof buf, 0)));
        }
    }
    close_fd(p.server);
    p.server = -1;
    // The server closed: what it sent is through, and its end passed on to the client.
    pump(&r, &r.to_texts);
    EXPECT_EQ(r.to_texts.input, relay_input::ended);
    EXPECT_EQ(r.to_texts.output, relay_output::shut);
    while (readable(p.client)) {
        const ssize_t got = ::recv(p.client, buf, sizeof buf, 0);
        if (got <= 0) break;
        seen.append(buf, size_t(got));
    }
    close_relay_pairs(&p);
    return seen;
}

std::string with_plain_length(std::string frame, size_t n) {
    frame[frame.size() - 2] = char(n & 0xff);
    frame[frame.size() - 1] = char(n >> 8);
    return frame;
}

} // namespace

TEST(RelayServerStep, FramesThatBreakTheFormatPassNothing) {
    const std::string ok = make_frame(":srv PING :a\r\n");
    // One whole block, then three bytes that make no block: they pass as received.
    const std::string block = make_frame("abcdefgh").substr(2, 8);
    const std::string incomplete = std::string("\x00\x0d", 2) + block + "xyz" + std::string("\x0b\x00", 2);
    const std::pair<std::string, std::string> rows[] = {
        {std::string("\x00\x01\x41", 3) + ok, ":srv PING :a\r\n"},                 // frame length 1
        {with_plain_length(make_frame("12345678"), 9) + ok, ":srv PING :a\r\n"},    // one byte beyond
        {with_plain_length(make_frame("x"), 65535) + ok, ":srv PING :a\r\n"},       // far beyond
        {std::string("\x00\x03\x2a\xb4\xdd", 5) + ok, ":srv PING :a\r\n"},          // stray byte, no block
        {std::string("\x00\x02\x01\x00", 4) + ok, ":srv PING :a\r\n"},              // no block, one byte claimed
        {std::string("\x00\x00\x00\x02\x00\x00", 6) + ok, ":srv PING :a\r\n"},      // empty frames
        {incomplete + ok, "abcdefghxyz:srv PING :a\r\n"},
        {with_plain_length(incomplete, 12) + ok, ":srv PING :a\r\n"},
    };
    for (const auto& [stream, expected] : rows) {
        for (size_t piece : {size_t(1), size_t(3), stream.size()}) {
            EXPECT_EQ(relay_server_stream(stream, piece), expected) << "in pieces of " << piece;
        }
    }
}
