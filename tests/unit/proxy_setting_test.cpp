// LUMET_PROXY read: its forms, the decoded user and password, the refusals naming the fault,
// and the password never shown.
#include <gtest/gtest.h>

#include <string>

#include "link/proxy_setting.h"

TEST(ProxySetting, EachFormIsReadWithItsDecodedUserAndPassword) {
    struct row {
        const char* text;
        proxy_kind kind;
        const char* host;
        uint16_t port;
        const char* user;  // nullptr: no credentials
        std::string password;
        const char* shown;
    };
    const row rows[] = {
        {"socks5://127.0.0.1:1080", proxy_kind::socks5, "127.0.0.1", 1080, nullptr, "", "socks5://127.0.0.1:1080"},
        {"socks5h://proxy.example:1080/", proxy_kind::socks5, "proxy.example", 1080, nullptr, "",
         "socks5h://proxy.example:1080"},
        {"SOCKS5://u:p@10.0.0.1:9", proxy_kind::socks5, "10.0.0.1", 9, "u", "p", "socks5://u:****@10.0.0.1:9"},
        {"http://proxy_1.corp-net:3128", proxy_kind::http, "proxy_1.corp-net", 3128, nullptr, "",
         "http://proxy_1.corp-net:3128"},
        {"http://me%40home:p%3Aw%25d%40@proxy:8080", proxy_kind::http, "proxy", 8080, "me@home", "p:w%d@",
         "http://me@home:****@proxy:8080"},
        // The last @ ends the user part: a password may hold one unencoded.
        {"socks5://u:a@b@h:1", proxy_kind::socks5, "h", 1, "u", "a@b", "socks5://u:****@h:1"},
        {"socks5://user@h:1", proxy_kind::socks5, "h", 1, "user", "", "socks5://user:****@h:1"},
        {"socks5://u:%00%ff@h:1", proxy_kind::socks5, "h", 1, "u", std::string("\0\xff", 2), "socks5://u:****@h:1"},
    };
    for (const row& r : rows) {
        proxy_setting p;
        std::string error;
        ASSERT_TRUE(parse_proxy_setting(r.text, &p, &error)) << r.text << ": " << error;
        EXPECT_EQ(p.kind, r.kind) << r.text;
        EXPECT_STREQ(p.host, r.host) << r.text;
        EXPECT_EQ(p.port, r.port) << r.text;
        EXPECT_EQ(p.with_credentials, r.user != nullptr) << r.text;
        EXPECT_EQ(std::string(p.user, p.user_size), r.user ? r.user : "") << r.text;
        EXPECT_EQ(std::string(p.password, p.password_size), r.password) << r.text;
        EXPECT_EQ(proxy_shown(p), r.shown) << r.text;
    }
}

TEST(ProxySetting, AMalformedSettingIsRefusedNamingTheFaultWithoutThePassword) {
    const std::string long_host(254, 'h');
    const std::string long_user(256, 'u');
    struct row {
        std::string text;
        std::string error;
    };
    const row rows[] = {
        {"127.0.0.1:1080",
         "LUMET_PROXY \"127.0.0.1:1080\" is not a proxy lumet knows: write socks5://host:port or "
         "http://host:port (with user:password@ before the host where the proxy wants them)"},
        {"socks4://h:1",
         "LUMET_PROXY \"socks4://h:1\" is not a proxy lumet knows: write socks5://host:port or "
         "http://host:port (with user:password@ before the host where the proxy wants them)"},
        {"https://u:secret@h:1",
         "LUMET_PROXY \"https://u:****@h:1\" is not a proxy lumet knows: write "
         "socks5://host:port or http://host:port (with user:password@ before the host where "
         "the proxy wants them)"},
        {"socks5://u:secret@h",
         "LUMET_PROXY \"socks5://u:****@h\" has no port: write host:port, such as "
         "127.0.0.1:1080"},
        {"socks5://h:0", "LUMET_PROXY \"socks5://h:0\" has a port that is not a number from 1 to 65535"},
        {"socks5://h:65536", "LUMET_PROXY \"socks5://h:65536\" has a port that is not a number from 1 to 65535"},
        {"socks5://h:10x", "LUMET_PROXY \"socks5://h:10x\" has a port that is not a number from 1 to 65535"},
        {"socks5://:1080", "LUMET_PROXY \"socks5://:1080\" has no host before its port"},
        {"socks5://[::1]:1080",
         "LUMET_PROXY \"socks5://[::1]:1080\" names an IPv6 address; lumet reaches its "
         "proxy over IPv4 only"},
        {"socks5://h h:1", "LUMET_PROXY \"socks5://h h:1\" has a host that is neither a name nor an IPv4 address"},
        {"socks5://" + long_host + ":1",
         "LUMET_PROXY \"socks5://" + long_host + ":1\" has a host longer than 253 characters"},
        {"http://h:3128/path",
         "LUMET_PROXY \"http://h:3128/path\" has a path after host:port; a proxy is only "
         "host:port"},
        {"socks5://:secret@h:1", "LUMET_PROXY \"socks5://:****@h:1\" has an empty user before its @"},
        {"socks5://u%4:secret@h:1",
         "LUMET_PROXY \"socks5://u%4:****@h:1\" has a user that holds a % without two "
         "hex digits after it (write % itself as %25)"},
        {"socks5://u:50%@h:1",
         "LUMET_PROXY \"socks5://u:****@h:1\" has a password that holds a % without two hex "
         "digits after it (write % itself as %25)"},
        {"socks5://" + long_user + ":secret@h:1",
         "LUMET_PROXY \"socks5://" + long_user + ":****@h:1\" has a user that is longer than 255 bytes"},
        {"http://a%3Ab:secret@h:1",
         "LUMET_PROXY \"http://a%3Ab:****@h:1\" has a user with a ':' in it, which HTTP "
         "cannot send"},
        {"socks5://u:secret@h\x1b[2J:1",
         "LUMET_PROXY \"socks5://u:****@h\\x1b[2J:1\" has a host that is neither "
         "a name nor an IPv4 address"},
    };
    for (const row& r : rows) {
        proxy_setting p;
        std::string error;
        EXPECT_FALSE(parse_proxy_setting(r.text.c_str(), &p, &error)) << r.text;
        EXPECT_EQ(error, r.error) << r.text;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}
