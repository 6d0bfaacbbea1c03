// How a server's address is named and read: the default host rotation, the family prefix, the
// host template, the address forms and the port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fail/printable_text.h"
#include "link/host_template.h"
#include "link/ipv4_text.h"
#include "link/server_target.h"

// Checks how a server's number, name, address and port are worked out from plain values, with no
// server or name lookup needed. The host template tests first parse a template into a
// host_template_parts, which format_default_host and has_family_prefix then read, so a failed
// parse has to end the test there. The other tests hand text or a number straight to one function
// and compare the result. No state passes from one test to the next.
TEST(Rotation, VisitsTwoOneThreeThenCountsUpAndWraps) {
    std::vector<int> seen;
    uint8_t n = 0;
    // Each result is the next input: 0 gives 2, 2 gives 1, 1 gives 3, and from there it counts up.
    // A full round has 256 values, so 258 steps also show the first two of the next round.
    for (int i = 0; i < 258; ++i) {
        n = next_rotation_number(n);
        seen.push_back(n);
    }
    ASSERT_EQ(seen[0], 2);
    ASSERT_EQ(seen[1], 1);
    ASSERT_EQ(seen[2], 3);
    for (int i = 3; i <= 254; ++i) ASSERT_EQ(seen[size_t(i)], i + 1) << "step " << i;
    EXPECT_EQ(seen[254], 255);
    // 255 is followed by 0, the value the walk started from, so the order 2, 1 comes round again.
    EXPECT_EQ(seen[255], 0);
    EXPECT_EQ(seen[256], 2);
    EXPECT_EQ(seen[257], 1);
}

TEST(HostTemplate, FormsTwoAndThreeDigitNames) {
    host_template_parts t;
    std::string error;
    ASSERT_TRUE(parse_host_template("orvix%02d.irc.example", &t, &error)) << error;
    char name[128];
    const std::pair<unsigned, const char*> cases[] = {
        {2, "orvix02.irc.example"}, {0, "orvix00.irc.example"}, {9, "orvix09.irc.example"},
        {100, "orvix100.irc.example"}, {255, "orvix255.irc.example"}};
    // Two digits are the least width, not the most: 2 is padded to 02, while 100 and 255 keep all
    // three digits.
    for (const auto& [number, expected] : cases) {
        format_default_host(t, number, name, sizeof name);
        EXPECT_STREQ(name, expected);
    }
}

TEST(HostTemplate, RefusesAnythingButOneTwoDigitField) {
    const char* bad[] = {"orvix.irc.example", "orvix%d.example", "orvix%02d%02d", "%s%02d", "orvix%02d%",
                         "orvix%%02d", "%n%02d", "%02x.example"};
    for (const char* text : bad) {
        host_template_parts t;
        std::string error;
        EXPECT_FALSE(parse_host_template(text, &t, &error)) << text;
        EXPECT_NE(error.find("LUMET_HOST_TEMPLATE"), std::string::npos) << text;
    }
    // A family with no fixed text in front would hold every name.
    for (const char* text : {"%02d", "%02d.irc.example"}) {
        host_template_parts t;
        std::string error;
        EXPECT_FALSE(parse_host_template(text, &t, &error)) << text;
        EXPECT_NE(error.find("needs fixed text before %02d"), std::string::npos) << error;
    }
    host_template_parts t;
    std::string error;
    // Bytes outside printable ASCII are shown escaped, never raw.
    EXPECT_FALSE(parse_host_template("\xef\xbb\xbf\x1b[1m%s", &t, &error));
    EXPECT_EQ(error, "LUMET_HOST_TEMPLATE must hold exactly one %02d and no other %: \"\\xef\\xbb\\xbf\\x1b[1m%s\"");
    // A control character would end a console line or a client's notice and start another.
    for (const char* text : {"orvix%02d.irc.example\n", "orvix%02d\r\nQUIT", "orvix\t%02d", "orvix%02d\x7f"}) {
        EXPECT_FALSE(parse_host_template(text, &t, &error)) << text;
        EXPECT_EQ(error, "LUMET_HOST_TEMPLATE holds a control character: \"" + printable_text(text) + "\"");
    }
    // Judged with a three-digit number in: 250 characters of text and the number make 253.
    const std::string longest = std::string(250, 'a') + "%02d";
    EXPECT_TRUE(parse_host_template(longest.c_str(), &t, &error)) << error;
    char name[host_name_max + 1];
    format_default_host(t, 255, name, sizeof name);
    EXPECT_EQ(std::string(name), std::string(250, 'a') + "255");
    const std::string too_long = std::string(251, 'a') + "%02d";
    EXPECT_FALSE(parse_host_template(too_long.c_str(), &t, &error));
    EXPECT_EQ(error, "LUMET_HOST_TEMPLATE is too long: with a three-digit number its host names have 254 characters, "
                     "and a host name has 253 at most: \"" + too_long + "\"");
}

TEST(FamilyPrefix, MatchesByteForByte) {
    host_template_parts t;
    std::string error;
    ASSERT_TRUE(parse_host_template("orvix%02d.irc.example", &t, &error));
    // The prefix is the text before the field, here "orvix". What follows it is not looked at, so
    // neither a number nor the rest of the template has to be there.
    EXPECT_TRUE(has_family_prefix(t, "orvix05.irc.example"));
    EXPECT_TRUE(has_family_prefix(t, "orvix"));
    EXPECT_TRUE(has_family_prefix(t, "orvixanything"));
    EXPECT_FALSE(has_family_prefix(t, "ORVIX05.irc.example"));
    EXPECT_FALSE(has_family_prefix(t, "Orvix05.irc.example"));
    EXPECT_FALSE(has_family_prefix(t, "orvi"));
    EXPECT_FALSE(has_family_prefix(t, ""));
    EXPECT_FALSE(has_family_prefix(t, "10.1.2.3"));
}

TEST(Ipv4Text, ReadsTheClassicForms) {
    // With fewer than four parts the last one fills the remaining bytes: in 10.258, 258 is 1 * 256
    // + 2, giving 10.0.1.2. A leading 0 means octal, so 010 is 8, and 0x means hexadecimal.
    const std::pair<const char*, const char*> cases[] = {
        {"10.1.2.3", "10.1.2.3"},   {"0", "0.0.0.0"},           {"127.1", "127.0.0.1"},
        {"10.258", "10.0.1.2"},     {"10.1.258", "10.1.1.2"},   {"010.0.0.1", "8.0.0.1"},
        {"0x7f.1", "127.0.0.1"},    {"0X7F.0.0.2", "127.0.0.2"}, {"4294967295", "255.255.255.255"},
        {"127.0.02.9", "127.0.2.9"}, {"00", "0.0.0.0"},          {"255.255.255.255", "255.255.255.255"}};
    for (const auto& [text, dotted] : cases) {
        // Starts at a value other than 0, so that "0" passes only if the parser really writes its
        // result.
        uint32_t address = 1;
        ASSERT_TRUE(parse_ipv4_text(text, &address)) << text;
        char out[16];
        inet_ntop(AF_INET, &address, out, sizeof out);
        EXPECT_STREQ(out, dotted) << text;
    }
}

TEST(Ipv4Text, RefusesWhatIsNoAddress) {
    // 08 fails because 8 is no octal digit, 10.65536.1 because a part before the last holds one
    // byte, and 4294967296 because it is one more than 32 bits hold.
    const char* bad[] = {"",         "1.2.3.4.5", "256.1.2.3", "1..2",       "1.2.3.", ".1",     "08",
                         "127.0.08.9", "0x",       "1.2.3.256", "4294967296", "10.65536.1", "a.b.c.d",
                         "1.2.3.4 ", " 1.2.3.4", "orvix02.irc.example", "-1"};
    for (const char* text : bad) {
        uint32_t address;
        EXPECT_FALSE(parse_ipv4_text(text, &address)) << '"' << text << '"';
    }
}

TEST(ResolveHost, TakesAddressesWithoutALookup) {
    EXPECT_EQ(resolve_host("0"), 0u);
    // The result is in network byte order, hence htonl around the constant: 0x7f000002 is
    // 127.0.0.2.
    EXPECT_EQ(resolve_host("127.0.0.2"), htonl(0x7f000002));
    EXPECT_EQ(resolve_host("10.1.2.3"), htonl(0x0a010203));
}

TEST(PortText, ReadsOneToSixtyFiveThousandFiveHundredThirtyFiveOnly) {
    struct row {
        const char* text;
        bool ok;
        uint16_t port;
    };
    // Ports are decimal even with a leading zero, unlike the parts of an address: 06668 is 6668.
    // The row of twenty nines is too large even for 64 bits.
    const row rows[] = {
        {"1", true, 1},       {"6668", true, 6668}, {"65535", true, 65535}, {"06668", true, 6668},
        {"0", false, 0},      {"65536", false, 0},  {"70000", false, 0},    {"", false, 0},
        {"+1", false, 0},     {"-1", false, 0},     {"66 ", false, 0},      {"0x10", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const row& r : rows) {
        // A refused text must leave the caller's port as it was, which 4242 makes visible.
        uint16_t port = 4242;
        EXPECT_EQ(read_port(r.text, &port), r.ok) << r.text;
        EXPECT_EQ(port, r.ok ? r.port : 4242) << r.text;
    }
}
