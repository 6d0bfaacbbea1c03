// The LUMET_ALLOW reader and the test of an address against it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "app/allow_list.h"

namespace {

// The result is in network byte order, as inet_pton stores it.
uint32_t ip(const char* dotted) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

} // namespace

TEST(AllowList, AddressesAndNetworksLetInTheirOwnOnly) {
    allow_list list;
    std::string error;
    ASSERT_TRUE(parse_allow_list("192.168.1.0/24, 10.0.0.5 ,172.16.9.9/12", &list, &error)) << error;
    EXPECT_EQ(allow_list_text(list), "192.168.1.0/24,10.0.0.5,172.16.0.0/12");
    for (const char* in : {"192.168.1.0", "192.168.1.77", "192.168.1.255", "10.0.0.5", "172.31.255.1"})
        EXPECT_TRUE(is_allowed(list, ip(in))) << in;
    for (const char* out : {"192.168.2.1", "10.0.0.4", "10.0.0.6", "172.32.0.1", "127.0.0.1"})
        EXPECT_FALSE(is_allowed(list, ip(out))) << out;

    ASSERT_TRUE(parse_allow_list("0.0.0.0/0", &list, &error));
    EXPECT_TRUE(is_allowed(list, ip("203.0.113.9")));
    EXPECT_TRUE(is_allowed(allow_list{}, ip("203.0.113.9")));  // unset: everyone
}

TEST(AllowList, AMalformedEntryIsNamed) {
    // Covers wrong octet counts, values out of range, leading zeros in octets and prefix lengths,
    // hexadecimal, and trailing characters.
    const char* const bad[] = {"10.0.0", "10.0.0.5.1", "10.0.0.256", "010.0.0.5", "10.0.0.5/", "10.0.0.5/33",
                               "10.0.0.5/08", "0x0a.0.0.5", "10.0.0.5:80", "::1", "10.0.0.5/24x", "-1.0.0.0",
                               "10.0.0.5 10.0.0.6"};
    for (const char* entry : bad) {
        allow_list list;
        std::string error;
        // The valid network in front checks that the error quotes only the entry at fault.
        EXPECT_FALSE(parse_allow_list((std::string("192.168.1.0/24,") + entry).c_str(), &list, &error)) << entry;
        EXPECT_EQ(error, std::string("\"") + entry +
                             "\" is neither an IPv4 address (10.0.0.5) nor a network (192.168.1.0/24)");
    }
    // An empty entry has no text of its own to quote, so the message shows the whole input. A lone
    // space counts as empty.
    for (const char* empty : {",10.0.0.5", "10.0.0.5,,10.0.0.6", " ", "10.0.0.5,"}) {
        allow_list list;
        std::string error;
        EXPECT_FALSE(parse_allow_list(empty, &list, &error)) << empty;
        EXPECT_EQ(error, std::string("an empty entry in \"") + empty + "\"");
    }
    allow_list list;
    std::string error;
    // The escape byte must appear as the four characters \x1b, so that printing the error can't
    // send a control sequence to the terminal.
    EXPECT_FALSE(parse_allow_list("10.0.0.5,\x1b[2J", &list, &error));
    EXPECT_EQ(error, "\"\\x1b[2J\" is neither an IPv4 address (10.0.0.5) nor a network (192.168.1.0/24)");
}

TEST(AllowList, TheClientFrom127001IsAlwaysLetInAnyOtherOnlyWhenListed) {
    struct row {
        const char* list;  // "" for LUMET_ALLOW unset
        const char* address;
        bool in;
    };
    const row rows[] = {
        {"192.168.1.0/24", "127.0.0.1", true},   {"192.168.1.0/24", "127.0.0.5", false},
        {"192.168.1.0/24", "192.168.1.7", true}, {"192.168.1.0/24", "192.168.2.7", false},
        {"10.0.0.5", "127.0.0.1", true},         {"10.0.0.5", "127.0.0.0", false},
        {"127.0.0.5", "127.0.0.5", true},        {"127.0.0.5", "127.0.0.2", false},
        {"127.0.0.0/8", "127.9.9.9", true},      {"", "127.0.0.5", true},
        {"", "203.0.113.9", true},
    };
    for (const row& r : rows) {
        allow_list list;
        std::string error;
        if (*r.list) {
            ASSERT_TRUE(parse_allow_list(r.list, &list, &error)) << error;
        }
        EXPECT_EQ(lets_in(list, ip(r.address)), r.in) << r.list << " " << r.address;
    }
}

TEST(AllowList, LoopbackIsTheWhole127Network) {
    for (const char* a : {"127.0.0.1", "127.0.0.3", "127.255.255.254"}) EXPECT_TRUE(is_loopback_address(ip(a))) << a;
    for (const char* a : {"0.0.0.0", "128.0.0.1", "10.127.0.1", "192.168.1.1"})
        EXPECT_FALSE(is_loopback_address(ip(a))) << a;
}
