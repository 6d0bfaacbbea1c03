// The frame stream: frames taken off a stream however it is split (the frame walk, through
// the harness's reader), frames that break the format, lines collected for framing, and
// frames written from a text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/bad_frames.h"
#include "support/frame_units.h"
#include "support/blowfish_reference.h"
#include "support/fake_chat_server.h"

namespace {

struct event {
    frame_status status;
    std::string text;
    bool exact;
    bool operator==(const event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const event& e) {
    return out << int(e.status) << ":" << testing::PrintToString(e.text) << (e.exact ? " exact" : "");
}

// Feeds stream to a fresh reader in pieces of step bytes and lists what came out.
std::vector<event> read_all(const blowfish_tables& t, const std::string& stream, size_t step) {
    auto r = std::make_unique<frame_reader>();
    reset_frame_reader(r.get());
    std::vector<event> out;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(stream.data());
    for (size_t at = 0; at < stream.size();) {
        const size_t size = std::min(step, stream.size() - at);
        for (size_t used = 0; used < size;) {
            frame_status status;
            used += take_frame_bytes(r.get(), t, data + at + used, size - used, &status);
            if (status == frame_status::partial) {
                EXPECT_EQ(used, size);
                break;
            }
            const std::string text(reinterpret_cast<const char*>(r->body), r->text_size);
            out.push_back({status, status == frame_status::text ? text : "", r->exact});
        }
        at += size;
    }
    return out;
}

TEST(frame_stream, frames_come_out_whole_in_any_split) {
    const blowfish_tables t = random_tables(41);
    const std::string stray("\x00\x05" "abc" "\x03\x00", 7);  // no whole block: as received
    const std::string stream = make_frame("NICK a\r\n", t) + std::string("\x00\x00", 2) + make_frame("", t) +
                               make_frame(std::string(300, 'y') + "\n", t) + stray + make_frame(std::string(frame_max_plain, 'z'), t) +
                               make_frame("x", t) + std::string("\x00\x09\x01", 3);
    const std::vector<event> expected = {
        {frame_status::text, "NICK a\r\n", true},
        {frame_status::text, "", true},   // plain length 0, no blocks
        {frame_status::text, std::string(300, 'y') + "\n", true},
        {frame_status::text, "abc", false},
        {frame_status::text, std::string(frame_max_plain, 'z'), true},
        {frame_status::text, "x", true},
        // the unfinished frame at the end gives nothing
    };
    for (const size_t step : {stream.size(), size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(expected, read_all(t, stream, step));
    }
}

// The reader on the streams of the bad frames' table: a bad frame is reported and gives no
// text, the frames around it come out whole.
TEST(frame_stream, frames_that_break_the_format_are_reported_and_give_nothing) {
    for (const bad_frame_row& row : bad_frame_rows()) {
        SCOPED_TRACE(row.what);
        for (const size_t step : {size_t(1), row.stream.size()}) {
            std::string texts;
            bool reported = false;
            for (const event& e : read_all(default_subkey_tables(), row.stream, step)) {
                texts += e.text;
                reported |= e.status == frame_status::malformed;
            }
            EXPECT_EQ(texts, row.expected);
            EXPECT_EQ(reported, row.bad_length != 0);
        }
    }
}

TEST(frame_stream, written_frames_match_the_codec_and_zero_their_pad) {
    const blowfish_tables t = random_tables(42);
    for (const size_t n : {size_t(1), size_t(8), size_t(9), size_t(300), frame_max_plain}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> text = random_bytes(n, uint32_t(n));
        std::vector<uint8_t> out(n + frame_head_size + frame_tail_room, 0xee);
        const size_t total = write_frame(t, text.data(), n, out.data());
        ASSERT_EQ((n + 7) / 8 * 8 + 4, total);
        std::vector<uint8_t> line(frame_head_size + n + frame_tail_room, 0x11);
        std::copy(text.begin(), text.end(), line.begin() + frame_head_size);
        ASSERT_EQ(total, encode_client_line(t, line.data(), n));
        EXPECT_EQ(std::vector<uint8_t>(line.begin(), line.begin() + long(total)),
                  std::vector<uint8_t>(out.begin(), out.begin() + long(total)));
    }
    uint8_t empty[frame_head_size + frame_tail_room];
    EXPECT_EQ(4u, write_frame(t, "", 0, empty));
    EXPECT_EQ(0, std::memcmp(empty, "\x00\x02\x00\x00", 4));
    std::vector<uint8_t> big(frame_max_plain + 1 + frame_head_size + frame_tail_room);
    EXPECT_EQ(0u, write_frame(t, big.data(), frame_max_plain + 1, big.data()));
}

// A line is taken up to its newline; one longer than a frame holds is closed at 65528 bytes.
TEST(frame_stream, lines_and_long_lines) {
    const blowfish_tables t = random_tables(43);
    auto c = std::make_unique<line_collector>();
    c->count = 0;
    const std::string two = "PING a\r\nPING b";
    bool done = false;
    EXPECT_EQ(8u, take_line_bytes(c.get(), reinterpret_cast<const uint8_t*>(two.data()), two.size(), &done));
    EXPECT_TRUE(done);
    const size_t total = seal_line(t, c.get());
    ASSERT_EQ(12u, total);  // 8 bytes: one block
    EXPECT_EQ(0u, c->count);
    EXPECT_EQ((std::vector<event>{{frame_status::text, "PING a\r\n", true}}),
              read_all(t, std::string(reinterpret_cast<const char*>(c->frame), total), 5));
    EXPECT_EQ(6u, take_line_bytes(c.get(), reinterpret_cast<const uint8_t*>(two.data()) + 8, 6, &done));
    EXPECT_FALSE(done);
    EXPECT_EQ(6u, c->count);

    auto big = std::make_unique<line_collector>();
    big->count = 0;
    const std::string huge(frame_max_plain + 100, 'z');
    std::vector<size_t> cuts;
    for (size_t at = 0; at < huge.size();) {
        at += take_line_bytes(big.get(), reinterpret_cast<const uint8_t*>(huge.data()) + at, huge.size() - at, &done);
        if (done) {
            cuts.push_back(big->count);
            EXPECT_EQ(frame_max_plain + 4, seal_line(t, big.get()));
        }
    }
    EXPECT_EQ(std::vector<size_t>{frame_max_plain}, cuts);
    EXPECT_EQ(100u, big->count);
}

} // namespace
