// The gateway's settings on their own: option values.
#include <gtest/gtest.h>

#include <string>

#include "gateway/gateway_settings.h"
#include "platform/net.h"

namespace {

// Checks how the gateway turns text into settings, first single host:port values and then whole
// command lines. Addresses are compared as text, through dotted or endpoint_text, so a mismatch
// prints something readable. A refused value or option must also leave a message that names it.
std::string dotted(uint32_t address) {
    char out[16];
    net_format_ipv4(address, out);
    return out;
}

TEST(gateway_settings_test, host_port_values) {
    struct row {
        const char* text;
        bool any_port;  // a listener's value, where 0 asks for any free port
        bool ok;
        const char* address;
        uint16_t port;
    };
    // Short addresses are taken, so 127.1 reads back as 127.0.0.1. Port 0 passes only with
    // any_port set, and even then 00 is refused.
    const row rows[] = {
        {"127.0.0.2:6668", false, true, "127.0.0.2", 6668},
        {"127.0.0.3", false, true, "127.0.0.3", 4242},  // no port: the one before stays
        {"127.1:1", false, true, "127.0.0.1", 1},
        {"127.1:0", true, true, "127.0.0.1", 0},
        {"127.1:0", false, false, "", 0},
        {"127.1:00", true, false, "", 0},
        {"127.0.0.1:65535", false, true, "127.0.0.1", 65535},
        {"127.0.0.1:65536", true, false, "", 0},
        {"127.0.0.1:", false, false, "", 0},
        {"127.0.0.1:66x", false, false, "", 0},
        {":6667", false, false, "", 0},
    };
    for (const row& r : rows) {
        // Each row starts from port 4242, so the row without a port shows that parsing leaves it
        // alone.
        net_endpoint e{0, 4242};
        std::string error;
        EXPECT_EQ(parse_host_port(r.text, &e, &error, r.any_port), r.ok) << r.text << " " << r.any_port;
        if (r.ok) {
            EXPECT_EQ(dotted(e.address), r.address) << r.text;
            EXPECT_EQ(e.port, r.port) << r.text;
        } else {
            EXPECT_NE(error.find(r.text), std::string::npos) << error;
        }
    }
}

TEST(gateway_settings_test, options) {
    gateway_settings_record s{};
    std::string error;
    const char* run[] = {"lumet-gateway", "-l", "127.0.0.4:7000", "--irc", "127.0.0.5:7001"};
    ASSERT_EQ(read_gateway_options(5, run, &s, &error), gateway_command::run) << error;
    EXPECT_EQ(endpoint_text(s.listen_at), "127.0.0.4:7000");
    EXPECT_EQ(endpoint_text(s.irc_server), "127.0.0.5:7001");

    // A valid -l before it doesn't keep -h from deciding the result.
    const char* help[] = {"lumet-gateway", "-l", "127.0.0.4:7000", "-h"};
    EXPECT_EQ(read_gateway_options(4, help, &s, &error), gateway_command::help);
    // -i is the last argument, so no value follows it.
    const char* missing[] = {"lumet-gateway", "-i"};
    EXPECT_EQ(read_gateway_options(2, missing, &s, &error), gateway_command::wrong);
    EXPECT_NE(error.find("-i"), std::string::npos);
    const char* unknown[] = {"lumet-gateway", "-s", "127.0.0.2"};
    EXPECT_EQ(read_gateway_options(3, unknown, &s, &error), gateway_command::wrong);
    EXPECT_NE(error.find("\"-s\""), std::string::npos);
}

} // namespace
