// Server frames that do not fit the format pass nothing, and decoding never leaves the body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame_codec.h"
#include "support/fake_chat_server.h"

namespace {

// The body of a frame (what follows its frame length field) with its plain length field set to n.
std::string body_with_plain_length(const std::string& text, size_t n) {
    std::string body = make_frame(text).substr(2);
    body[body.size() - 2] = char(n & 0xff);
    body[body.size() - 1] = char(n >> 8);
    return body;
}

} // namespace

TEST(MalformedFrame, PassesNothingAndStaysInsideTheBody) {
    subkey_tables = default_subkey_tables();
    struct row {
        std::string body;
        size_t plain;  // bytes passed on
    };
    const row rows[] = {
        {"", 0},
        {"\x41", 0},                                    // frame length 1: no room for the plain length
        {std::string("\x00\x00", 2), 0},                // no blocks, plain length 0
        {std::string("\x01\x00", 2), 0},                // no blocks, yet one plain byte claimed
        {"\x2a\xb4\xdd", 0},                            // one stray byte, plain length 56756
        {body_with_plain_length("12345678", 8), 8},     // as framed
        {body_with_plain_length("12345678", 9), 0},     // one byte beyond the ciphertext
        {body_with_plain_length("12345678", 65535), 0},
        {body_with_plain_length("12345678", 0), 0},
    };
    for (const row& r : rows) {
        // Exactly sized, so a step outside is caught by the address sanitizer.
        std::vector<uint8_t> body(r.body.begin(), r.body.end());
        const uint16_t n = decode_server_frame(body.data(), body.size());
        EXPECT_EQ(n, r.plain) << "body of " << r.body.size() << " bytes";
        if (n) {
            EXPECT_EQ(std::string(body.begin(), body.begin() + n), "12345678");
        }
    }
}

TEST(MalformedFrame, AnIncompleteLastBlockPassesAsReceived) {
    subkey_tables = default_subkey_tables();
    // One whole block of "abcdefgh", then three bytes that make no block.
    std::string body = make_frame("abcdefgh").substr(2, 8) + "xyz";
    body += std::string("\x0b\x00", 2);
    std::vector<uint8_t> data(body.begin(), body.end());
    ASSERT_EQ(decode_server_frame(data.data(), data.size()), 11u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 11), "abcdefghxyz");
    data.assign(body.begin(), body.end());
    data[11] = 12;  // one beyond
    EXPECT_EQ(decode_server_frame(data.data(), data.size()), 0u);
}
