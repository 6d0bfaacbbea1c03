// The gateway's pieces on their own: option values, frame splitting and line collection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/frame_codec.h"
#include "gateway/gateway_link.h"
#include "gateway/gateway_settings.h"
#include "platform/net.h"
#include "support/fake_chat_server.h"

namespace {

std::string dotted(uint32_t address) {
    char out[16];
    net_format_ipv4(address, out);
    return out;
}

struct gateway_unit : ::testing::Test {
    void SetUp() override { gateway_tables = default_subkey_tables(); }
};

TEST(gateway_settings_test, host_port_values) {
    struct row {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    };
    const row rows[] = {
        {"127.0.0.2:6668", true, "127.0.0.2", 6668},
        {"127.0.0.3", true, "127.0.0.3", 4242},  // no port: the one before stays
        {"127.1:0", true, "127.0.0.1", 0},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:66x", false, "", 0},
        {":6667", false, "", 0},
    };
    for (const row& r : rows) {
        net_endpoint e{0, 4242};
        std::string error;
        EXPECT_EQ(parse_host_port(r.text, &e, &error), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(dotted(e.address), r.address) << r.text;
            EXPECT_EQ(e.port, r.port) << r.text;
        } else {
            EXPECT_NE(error.find(r.text), std::string::npos) << error;
        }
    }
}

TEST(gateway_settings_test, options) {
    gateway_settings s{};
    std::string error;
    const char* run[] = {"lumet-gateway", "-l", "127.0.0.4:7000", "--irc", "127.0.0.5:7001"};
    ASSERT_EQ(read_gateway_options(5, run, &s, &error), gateway_command::run) << error;
    EXPECT_EQ(endpoint_text(s.listen_at), "127.0.0.4:7000");
    EXPECT_EQ(endpoint_text(s.irc_server), "127.0.0.5:7001");

    const char* help[] = {"lumet-gateway", "-l", "127.0.0.4:7000", "-h"};
    EXPECT_EQ(read_gateway_options(4, help, &s, &error), gateway_command::help);
    const char* missing[] = {"lumet-gateway", "-i"};
    EXPECT_EQ(read_gateway_options(2, missing, &s, &error), gateway_command::wrong);
    EXPECT_NE(error.find("-i"), std::string::npos);
    const char* unknown[] = {"lumet-gateway", "-s", "127.0.0.2"};
    EXPECT_EQ(read_gateway_options(3, unknown, &s, &error), gateway_command::wrong);
    EXPECT_NE(error.find("\"-s\""), std::string::npos);
}

// Frames come out whole whether the stream arrives at once or a byte at a time.
TEST_F(gateway_unit, frames_in_any_split) {
    const std::vector<std::string> lines = {"NICK a\r\n", "x", std::string(300, 'y') + "\n"};
    std::vector<uint8_t> stream;
    for (const std::string& l : lines) {
        // A frame as lumet would send it, with the gateway's tables.
        const std::string f = make_frame(l, gateway_tables);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t step : {stream.size(), size_t(1), size_t(7)}) {
        auto reader = std::make_unique<frame_reader>();
        std::vector<std::string> got;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t size = std::min(step, stream.size() - at);
            size_t used = 0;
            while (used < size) {
                bool done = false;
                used += take_frame_bytes(reader.get(), stream.data() + at + used, size - used, &done);
                if (!done) break;
                const frame_text t = open_frame(reader.get());
                EXPECT_FALSE(t.malformed);
                got.emplace_back(reinterpret_cast<const char*>(t.text), t.size);
            }
            EXPECT_EQ(used, size);
            at += size;
        }
        EXPECT_EQ(got, lines) << "step " << step;
    }
}

// Frames that do not fit the format: nothing read outside the body, and flagged.
TEST_F(gateway_unit, malformed_frames) {
    struct row {
        std::vector<uint8_t> bytes;
        size_t text_size;
    };
    const row rows[] = {
        {{0x00, 0x00}, 0},                                      // no body at all
        {{0x00, 0x01, 0x05}, 0},                                // too short for a plain length
        {{0x00, 0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff}, 8},  // plain length beyond the block
        {{0x00, 0x02, 0x09, 0x00}, 0},                          // no blocks, plain length 9
    };
    for (const row& r : rows) {
        auto reader = std::make_unique<frame_reader>();
        bool done = false;
        EXPECT_EQ(take_frame_bytes(reader.get(), r.bytes.data(), r.bytes.size(), &done), r.bytes.size());
        ASSERT_TRUE(done);
        const frame_text t = open_frame(reader.get());
        EXPECT_TRUE(t.malformed);
        EXPECT_EQ(t.size, r.text_size);
    }
}

// A line is taken up to its newline; one longer than a frame holds is cut at 65528 bytes.
TEST_F(gateway_unit, lines_and_long_lines) {
    auto c = std::make_unique<line_collector>();
    const std::string two = "PING a\r\nPING b";
    bool done = false;
    const size_t used = take_line_bytes(c.get(), reinterpret_cast<const uint8_t*>(two.data()), two.size(), &done);
    EXPECT_EQ(used, 8u);
    EXPECT_TRUE(done);
    EXPECT_EQ(seal_line(c.get()), 12u);  // 8 bytes: one block
    EXPECT_EQ(take_line_bytes(c.get(), reinterpret_cast<const uint8_t*>(two.data()) + 8, 6, &done), 6u);
    EXPECT_FALSE(done);
    EXPECT_EQ(c->count, 6u);

    auto big = std::make_unique<line_collector>();
    const std::string huge(frame_max_plain + 100, 'z');
    size_t at = 0;
    std::vector<size_t> cuts;
    while (at < huge.size()) {
        at += take_line_bytes(big.get(), reinterpret_cast<const uint8_t*>(huge.data()) + at, huge.size() - at, &done);
        if (done) {
            cuts.push_back(big->count);
            seal_line(big.get());
        }
    }
    EXPECT_EQ(cuts, std::vector<size_t>{frame_max_plain});
    EXPECT_EQ(big->count, 100u);
}

// What seal_line sends deciphers back to the line.
TEST_F(gateway_unit, sealed_line_round_trip) {
    auto c = std::make_unique<line_collector>();
    const std::string line = ":srv 001 bob :Welcome\r\n";
    bool done = false;
    take_line_bytes(c.get(), reinterpret_cast<const uint8_t*>(line.data()), line.size(), &done);
    const size_t total = seal_line(c.get());
    ASSERT_EQ(total, 4 + ((line.size() + 7) & ~size_t(7)));
    auto reader = std::make_unique<frame_reader>();
    EXPECT_EQ(take_frame_bytes(reader.get(), c->frame, total, &done), total);
    ASSERT_TRUE(done);
    const frame_text t = open_frame(reader.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.text), t.size), line);
}

} // namespace
