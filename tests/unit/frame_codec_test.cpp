// The server frame: layout of both length fields, round trips, and frames that don't fit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "frame/blowfish.h"
#include "frame/frame_codec.h"
#include "support/blowfish_reference.h"

namespace {

// A heap buffer of exactly size bytes, so the address sanitizer catches any byte outside it.
std::unique_ptr<uint8_t[]> exact_buffer(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size());
    return buf;
}

std::vector<uint8_t> contents(const uint8_t* p, size_t size) { return std::vector<uint8_t>(p, p + size); }

// Enciphers with the single-block path, which the block tests check against OpenSSL.
std::vector<uint8_t> reference_encrypt(const blowfish_tables& t, std::vector<uint8_t> data) {
    bf_encrypt_blocks_on(bf_path_single, t, data.data(), data.size());
    return data;
}

struct size_case {
    size_t n;
    uint8_t frame_length[2];
    size_t wire;
    uint8_t plain_length[2];
};

const size_case worked_sizes[] = {
    {1, {0x00, 0x0A}, 12, {0x01, 0x00}},
    {8, {0x00, 0x0A}, 12, {0x08, 0x00}},
    {9, {0x00, 0x12}, 20, {0x09, 0x00}},
    {300, {0x01, 0x32}, 308, {0x2C, 0x01}},  // the two fields in opposite byte orders
    {65528, {0xFF, 0xFA}, 65532, {0xF8, 0xFF}},
};

TEST(frame_codec, worked_sizes_layout_and_round_trip_on_every_path) {
    const blowfish_tables t = random_tables(31);
    for (const bf_path path : supported_paths()) {
        scoped_path use(path);
        for (const size_case& c : worked_sizes) {
            SCOPED_TRACE(testing::Message() << bf_path_name(path) << ", n = " << c.n);
            // The frame buffer is exactly as large as the frame: head, line with pad, tail.
            const std::vector<uint8_t> before = random_bytes(c.wire, uint32_t(c.n));
            const size_t b = c.wire - 4;
            const std::vector<uint8_t> line(before.begin() + 2, before.begin() + 2 + long(c.n));
            auto frame = exact_buffer(before);

            ASSERT_EQ(c.wire, encode_client_line_with(t, frame.get(), c.n));
            EXPECT_EQ(c.frame_length[0], frame[0]);
            EXPECT_EQ(c.frame_length[1], frame[1]);
            EXPECT_EQ(c.plain_length[0], frame[2 + b]);
            EXPECT_EQ(c.plain_length[1], frame[3 + b]);
            // The line and whatever pad bytes followed it, enciphered where they lay.
            EXPECT_EQ(reference_encrypt(t, contents(before.data() + 2, b)), contents(frame.get() + 2, b));

            // The server sends the same layout back: the body is all that follows the length.
            const size_t length = size_t(frame[0]) << 8 | frame[1];
            ASSERT_EQ(c.wire - 2, length);
            auto body = exact_buffer(contents(frame.get() + 2, length));
            ASSERT_EQ(c.n, decode_server_frame_with(t, body.get(), length));
            EXPECT_EQ(line, contents(body.get(), c.n));
        }
    }
}

TEST(frame_codec, process_wide_tables_are_used_by_default) {
    const blowfish_tables saved = subkey_tables;
    subkey_tables = random_tables(32);
    const char text[] = "PRIVMSG #orvix :hello there\r\n";
    const size_t n = sizeof text - 1;
    std::vector<uint8_t> frame(2 + n + frame_tail_room);
    std::memcpy(frame.data() + 2, text, n);
    const std::vector<uint8_t> before = frame;
    const size_t total = encode_client_line(frame.data(), n);
    ASSERT_EQ(36u, total);
    EXPECT_EQ(reference_encrypt(subkey_tables, contents(before.data() + 2, 32)), contents(frame.data() + 2, 32));
    ASSERT_EQ(n, decode_server_frame(frame.data() + 2, total - 2));
    EXPECT_EQ(0, std::memcmp(frame.data() + 2, text, n));
    subkey_tables = saved;
}

TEST(frame_codec, encode_refuses_empty_and_oversized_lines_without_writing) {
    const blowfish_tables t = random_tables(34);
    for (const size_t n : {size_t(0), frame_max_plain + 1, size_t(70000)}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> before = random_bytes(2 + n + frame_tail_room, uint32_t(n));
        std::vector<uint8_t> frame = before;
        EXPECT_EQ(0u, encode_client_line_with(t, frame.data(), n));
        EXPECT_EQ(before, frame);
    }
}

// A body as a server would send it: whole blocks of cipher, raw bytes, then the plain length.
struct body_case {
    size_t blocks;    // whole enciphered blocks
    size_t raw;       // bytes after them that don't make a block (sent as they are)
    uint16_t field;   // plain length field
    uint16_t expect;  // what decode returns
};

const body_case bodies[] = {
    {0, 0, 0, 0},          // frame length 2: no blocks, no text
    {0, 0, 5, 0},          // and a plain length beyond it is cut to nothing
    {1, 0, 0, 0},          // plain length 0 gives no text
    {1, 0, 8, 8},
    {1, 0, 9, 8},          // plain length larger than length - 2 is cut
    {1, 0, 0xFFFF, 8},
    {2, 0, 13, 13},
    {0, 3, 3, 3},          // no whole block: the 3 bytes stay as received
    {1, 1, 9, 9},
    {2, 7, 23, 23},
    {2, 7, 40, 23},
    {3, 5, 2, 2},
};

TEST(frame_codec, decode_deciphers_only_whole_blocks_and_clamps_the_plain_length) {
    const blowfish_tables t = random_tables(35);
    for (const bf_path path : supported_paths()) {
        scoped_path use(path);
        for (const body_case& c : bodies) {
            SCOPED_TRACE(testing::Message() << bf_path_name(path) << ", " << c.blocks << " blocks + " << c.raw
                                            << ", field " << c.field);
            const size_t length = 8 * c.blocks + c.raw + 2;
            const std::vector<uint8_t> plain = random_bytes(8 * c.blocks + c.raw, uint32_t(length + c.field));
            std::vector<uint8_t> sent = reference_encrypt(t, contents(plain.data(), 8 * c.blocks));
            sent.insert(sent.end(), plain.begin() + long(8 * c.blocks), plain.end());
            sent.push_back(uint8_t(c.field & 0xFF));
            sent.push_back(uint8_t(c.field >> 8));
            ASSERT_EQ(length, sent.size());
            auto body = exact_buffer(sent);

            EXPECT_EQ(c.expect, decode_server_frame_with(t, body.get(), length));
            EXPECT_EQ(plain, contents(body.get(), plain.size()));
            EXPECT_EQ(uint8_t(c.field & 0xFF), body[length - 2]);
            EXPECT_EQ(uint8_t(c.field >> 8), body[length - 1]);
        }
    }
}

TEST(frame_codec, decode_of_a_body_too_short_for_the_plain_length_reads_nothing_outside_it) {
    const blowfish_tables t = random_tables(36);
    for (const size_t length : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> sent(length, 0x41);
        auto body = exact_buffer(sent);
        EXPECT_EQ(0u, decode_server_frame_with(t, body.get(), length));
        EXPECT_EQ(sent, contents(body.get(), length));
    }
}

} // namespace
