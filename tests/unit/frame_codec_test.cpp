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

// Enciphers with the block layer, which the block tests check against OpenSSL.
std::vector<uint8_t> reference_encrypt(const blowfish_tables& t, std::vector<uint8_t> data) {
    bf_encrypt_blocks(t, data.data(), data.size());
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

TEST(frame_codec, worked_sizes_layout_and_round_trip) {
    const blowfish_tables t = random_tables(31);
    for (const size_case& c : worked_sizes) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n);
        // The frame buffer is exactly as large as the frame: head, line with pad, tail. What
        // it held behind the line must not go out.
        const std::vector<uint8_t> before = random_bytes(c.wire, uint32_t(c.n));
        const size_t b = c.wire - 4;
        const std::vector<uint8_t> line(before.begin() + 2, before.begin() + 2 + long(c.n));
        auto frame = exact_buffer(before);

        ASSERT_EQ(c.wire, encode_client_line(t, frame.get(), c.n));
        EXPECT_EQ(c.frame_length[0], frame[0]);
        EXPECT_EQ(c.frame_length[1], frame[1]);
        EXPECT_EQ(c.plain_length[0], frame[2 + b]);
        EXPECT_EQ(c.plain_length[1], frame[3 + b]);
        // The line and zero pad bytes, enciphered where they lay.
        std::vector<uint8_t> padded = line;
        padded.resize(b, 0);
        EXPECT_EQ(reference_encrypt(t, padded), contents(frame.get() + 2, b));

        // The server sends the same layout back: the body is all that follows the length.
        const size_t length = size_t(frame[0]) << 8 | frame[1];
        ASSERT_EQ(c.wire - 2, length);
        auto body = exact_buffer(contents(frame.get() + 2, length));
        uint16_t n = 0;
        ASSERT_TRUE(decode_server_frame(t, body.get(), length, &n));
        ASSERT_EQ(c.n, n);
        EXPECT_EQ(padded, contents(body.get(), b));
    }
}

TEST(frame_codec, pad_bytes_are_zero_whatever_the_buffer_held) {
    const blowfish_tables& t = default_subkey_tables();
    for (const uint8_t fill : {uint8_t(0x00), uint8_t(0xa5), uint8_t(0xff)}) {
        SCOPED_TRACE(int(fill));
        std::vector<uint8_t> frame(2 + 8 + 2, fill);
        frame[2] = 'A';
        frame[3] = '\n';
        ASSERT_EQ(12u, encode_client_line(t, frame.data(), 2));
        uint16_t n = 0;
        ASSERT_TRUE(decode_server_frame(t, frame.data() + 2, 10, &n));
        EXPECT_EQ(2u, n);
        EXPECT_EQ((std::vector<uint8_t>{'A', '\n', 0, 0, 0, 0, 0, 0}), contents(frame.data() + 2, 8));
    }
}

TEST(frame_codec, encode_refuses_empty_and_oversized_lines_without_writing) {
    const blowfish_tables t = random_tables(34);
    for (const size_t n : {size_t(0), frame_max_plain + 1, size_t(70000)}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> before = random_bytes(2 + n + frame_tail_room, uint32_t(n));
        std::vector<uint8_t> frame = before;
        EXPECT_EQ(0u, encode_client_line(t, frame.data(), n));
        EXPECT_EQ(before, frame);
    }
}

// A body as a server would send it: whole blocks of cipher, raw bytes, then the plain length.
struct body_case {
    size_t blocks;    // whole enciphered blocks
    size_t raw;       // bytes after them that don't make a block (sent as they are)
    uint16_t field;   // plain length field
    bool fits;        // false: the plain length runs past the ciphertext
};

const body_case bodies[] = {
    {0, 0, 0, true},       // frame length 2: no blocks, no text
    {0, 0, 5, false},      // and a plain length beyond it
    {1, 0, 0, true},       // plain length 0 gives no text
    {1, 0, 8, true},
    {1, 0, 9, false},      // one byte more than length - 2
    {1, 0, 0xFFFF, false},
    {2, 0, 13, true},
    {0, 3, 3, true},       // no whole block: the 3 bytes stay as received
    {1, 1, 9, true},
    {2, 7, 23, true},
    {2, 7, 24, false},
    {2, 7, 40, false},
    {3, 5, 2, true},
};

TEST(frame_codec, decode_deciphers_only_whole_blocks_and_refuses_a_plain_length_too_long) {
    const blowfish_tables t = random_tables(35);
    for (const body_case& c : bodies) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks + " << c.raw << ", field " << c.field);
        const size_t length = 8 * c.blocks + c.raw + 2;
        const std::vector<uint8_t> plain = random_bytes(8 * c.blocks + c.raw, uint32_t(length + c.field));
        std::vector<uint8_t> sent = reference_encrypt(t, contents(plain.data(), 8 * c.blocks));
        sent.insert(sent.end(), plain.begin() + long(8 * c.blocks), plain.end());
        sent.push_back(uint8_t(c.field & 0xFF));
        sent.push_back(uint8_t(c.field >> 8));
        ASSERT_EQ(length, sent.size());
        auto body = exact_buffer(sent);

        uint16_t n = 1;
        EXPECT_EQ(c.fits, decode_server_frame(t, body.get(), length, &n));
        EXPECT_EQ(c.fits ? c.field : 0, n);
        // A frame that breaks the format is left as it came.
        EXPECT_EQ(c.fits ? plain : contents(sent.data(), plain.size()), contents(body.get(), plain.size()));
        EXPECT_EQ(uint8_t(c.field & 0xFF), body[length - 2]);
        EXPECT_EQ(uint8_t(c.field >> 8), body[length - 1]);
    }
}

TEST(frame_codec, decode_of_a_body_too_short_for_the_plain_length_reads_nothing_outside_it) {
    const blowfish_tables t = random_tables(36);
    for (const size_t length : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> sent(length, 0x41);
        auto body = exact_buffer(sent);
        uint16_t n = 1;
        EXPECT_FALSE(decode_server_frame(t, body.get(), length, &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(sent, contents(body.get(), length));
    }
}

} // namespace
