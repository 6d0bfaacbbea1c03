// Frames that break the format, from the one table: the texts codec skips them (passing
// nothing for them and every frame around them whole) or, when asked, stops at the first with
// its length; the relay passes the same over sockets, however the stream is cut.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "frame/frame_stream.h"
#include "frame/subkey_tables.h"
#include "relay/relay_traffic.h"
#include "support/bad_frames.h"
#include "support/fake_chat_server.h"
#include "unit/relay_pairs.h"

namespace {

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Runs the texts codec over stream as it arrives in pieces of piece bytes, room texts at a
// time; returns the texts, and the stop and length of a bad unit.
std::string codec_texts(const std::string& stream, size_t piece, size_t room, bool end_at_bad, frame_stop* last,
                        size_t* bad_length) {
    std::vector<uint8_t> buf(stream.size());
    frame_walk walk = {0, 0};
    std::string seen;
    std::vector<frame_text_span> texts(room);
    for (size_t end = 0; end < stream.size();) {
        const size_t n = std::min(piece, stream.size() - end);
        std::copy(stream.begin() + long(end), stream.begin() + long(end + n), buf.begin() + long(end));
        end += n;
        for (;;) {
            const frame_texts_result got =
                frame_texts(default_subkey_tables(), buf.data(), end, &walk, texts.data(), room, {end_at_bad});
            for (size_t i = 0; i < got.count; ++i)
                seen.append(reinterpret_cast<const char*>(buf.data() + texts[i].at), texts[i].size);
            *last = got.why;
            *bad_length = got.bad_length;
            if (got.why == frame_stop::bad_unit) return seen;
            if (got.why == frame_stop::need_more) break;
        }
    }
    return seen;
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

} // namespace

TEST(BadFrames, TheCodecSkipsThemOrStopsAtTheFirst) {
    for (const bad_frame_row& row : bad_frame_rows()) {
        SCOPED_TRACE(row.what);
        for (const size_t piece : {size_t(1), size_t(3), row.stream.size()}) {
            for (const size_t room : {size_t(1), size_t(64)}) {
                SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", room " << room);
                frame_stop last = frame_stop::need_more;
                size_t bad = 0;
                EXPECT_EQ(codec_texts(row.stream, piece, room, false, &last, &bad), row.expected);
                EXPECT_NE(last, frame_stop::bad_unit);
                const std::string before_bad = codec_texts(row.stream, piece, room, true, &last, &bad);
                if (row.bad_length == 0) {
                    EXPECT_EQ(before_bad, row.expected);
                    EXPECT_NE(last, frame_stop::bad_unit);
                } else {
                    EXPECT_EQ(before_bad, "");  // the bad frame comes first in every row
                    EXPECT_EQ(last, frame_stop::bad_unit);
                    EXPECT_EQ(bad, row.bad_length);
                }
            }
        }
    }
}

TEST(BadFrames, TheRelayPassesNothingForThemAndGoesOn) {
    for (const bad_frame_row& row : bad_frame_rows()) {
        SCOPED_TRACE(row.what);
        for (const size_t piece : {size_t(1), size_t(3), row.stream.size()}) {
            EXPECT_EQ(relay_server_stream(row.stream, piece), row.expected) << "in pieces of " << piece;
        }
    }
}
