// The options as the reader takes them, without ending this process and without lookups.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/banner.h"
#include "app/command_line.h"
#include "link/ipv4_text.h"

namespace {

// Addresses only: a name is never looked up here.
bool dotted_only(const char* name, uint32_t* address) { return parse_ipv4_text(name, address); }

// Holds what the parser returned together with the two records it filled, so a test can look at
// values that were set before an error as well.
struct read_result {
    command_line_outcome outcome;
    settings s;
    server_target_record target;
};

// Runs the parser as main would, with a program name in front of the arguments. The pointers in
// argv refer to the strings in args, so args must not change once they are collected.
read_result read(std::vector<std::string> args) {
    args.insert(args.begin(), "lumet");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    // These starting values are what a test sees for options that were not given or were refused:
    // default_port for the bind port, no log, an empty server name and port 6668.
    read_result r = {{}, {htonl(0x7f000001), default_port, log_target::none}, {"", 6668, 0, {0, 0}}};
    r.outcome = parse_command_line(int(argv.size()), argv.data(), dotted_only, &r.s, &r.target);
    return r;
}

} // namespace

TEST(CommandLine, EndingsCarryTheirStatusAndMessage) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string output;
        bool banner = true;
    };
    const std::string hint = "Hint: lumet --help lists the options\n";
    const row rows[] = {
        // The banner is all that -h and the like print.
        {{"-h", "-b", "nosuch"}, 0, ""},
        {{"/?"}, 0, ""},
        {{"-l", "--"}, 0, ""},
        {{"-v"}, 0, ""},
        // --help adds the other options, the settings and the rest after the banner.
        {{"--help", "-x"}, 0, help_lines},
        {{"-l", "--help"}, 0, help_lines},
        // --version prints its line alone: no banner, and no bind line of an earlier -b.
        {{"--version"}, 0, "lumet 0.2.2\n", false},
        {{"-b", "127.0.0.2:1", "--version", "-x"}, 0, "lumet 0.2.2\n", false},
        {{"-x", "--version"}, 1, "\nError: wrong command-line argument (-x)\n" + hint},
        {{"--verbose"}, 1, "\nError: wrong argument (--verbose)\n" + hint},
        {{"--Help"}, 1, "\nError: wrong argument (--Help)\n" + hint},
        {{"--versions"}, 1, "\nError: wrong argument (--versions)\n" + hint},
        {{"/-help"}, 1, "\nError: wrong argument (/-help)\n" + hint},
        {{"-version"}, 1, "\nError: wrong argument (-version)\n" + hint},
        {{"-x"}, 1, "\nError: wrong command-line argument (-x)\n" + hint},
        {{"--chek"}, 1, "\nError: wrong argument (--chek)\n" + hint},
        {{"log"}, 1, "\nError: wrong argument (log)\n" + hint},
        {{"-log"}, 1, "\nError: wrong argument (-log)\n" + hint},
        {{"-o", "extra"}, 1, "\nError: wrong argument (extra)\n" + hint},
        {{"-s"}, 1, "\nError: wrong argument (-s)\n" + hint},
        {{"-b", "nosuch.invalid:7000"}, 1, "\nError: Unable to resolv hostname (nosuch.invalid)\n"},
        // What was read before the error is still shown, in order.
        {{"-b", "127.0.0.2:1", "-x"},
         1,
         "- bind local interface:    127.0.0.2 : 1\n\nError: wrong command-line argument (-x)\n" + hint},
    };
    for (const row& r : rows) {
        const read_result got = read(r.args);
        EXPECT_TRUE(got.outcome.finished) << r.args[0];
        EXPECT_EQ(got.outcome.status, r.status) << r.args[0];
        EXPECT_EQ(got.outcome.output, r.output) << r.args[0];
        EXPECT_EQ(got.outcome.banner, r.banner) << r.args[0];
    }
}

TEST(CommandLine, ValuesLandInTheSettingsAndTheTarget) {
    const read_result none = read({});
    EXPECT_FALSE(none.outcome.finished);
    EXPECT_TRUE(none.outcome.banner);
    EXPECT_EQ(none.outcome.output, "");

    const read_result bind = read({"-b", "127.0.0.1:6000", "-b", "127.1", "-l", "/o", "-s", "10.0.0.5:7000"});
    ASSERT_FALSE(bind.outcome.finished) << bind.outcome.output;
    EXPECT_EQ(bind.outcome.output,
              "- bind local interface:    127.0.0.1 : 6000\n- bind local interface:    127.0.0.1 : 6000\n");
    EXPECT_EQ(bind.s.bind_address, htonl(0x7f000001));
    EXPECT_EQ(bind.s.bind_port, 6000);
    EXPECT_EQ(bind.s.log_mode, log_target::standard_output);
    EXPECT_STREQ(bind.target.host, "10.0.0.5");
    EXPECT_EQ(bind.target.port, 7000);

    const read_result any = read({"-b", "0:6667", "-s", ":7000"});
    EXPECT_EQ(any.outcome.output, "- bind local interface:    ANY : 6667\n");
    EXPECT_EQ(any.s.bind_address, 0u);
    EXPECT_STREQ(any.target.host, "");
    EXPECT_EQ(any.target.port, 7000);

    // A name is kept whole up to the resolver's 253 characters, with the port behind it.
    const read_result long_host = read({"-s", std::string(253, 'h') + ":9"});
    EXPECT_FALSE(long_host.outcome.finished) << long_host.outcome.output;
    EXPECT_EQ(std::string(long_host.target.host), std::string(253, 'h'));
    EXPECT_EQ(long_host.target.port, 9);
    // One more is refused, naming the limit, and nothing of it is kept.
    const std::string too_long = std::string(254, 'h') + ":9";
    const read_result refused = read({"-s", too_long, "-l"});
    EXPECT_TRUE(refused.outcome.finished);
    EXPECT_EQ(refused.outcome.status, 1);
    EXPECT_EQ(refused.outcome.output, "\nError: the server name given with -s has 254 characters, and a host name has "
                                      "253 at most (" + too_long + ")\n");
    EXPECT_STREQ(refused.target.host, "");
    EXPECT_EQ(refused.target.port, 6668);
    EXPECT_EQ(refused.s.log_mode, log_target::none);  // stopped there
}

TEST(CommandLine, PortsAreDecimalFrom1To65535) {
    // Leading zeros do not change the value: 06668 is the decimal 6668.
    const std::pair<std::string, uint16_t> good[] = {{"6667", 6667}, {"1", 1}, {"65535", 65535}, {"06668", 6668}};
    for (const auto& [text, port] : good) {
        const read_result b = read({"-b", "0:" + text});
        EXPECT_FALSE(b.outcome.finished) << text << ": " << b.outcome.output;
        EXPECT_EQ(b.s.bind_port, port) << text;
        // The name h would fail in dotted_only, yet the line is accepted: a server name is stored
        // as text here, whereas a -b name that cannot be resolved is an error.
        const read_result s = read({"-s", "h:" + text});
        EXPECT_FALSE(s.outcome.finished) << text << ": " << s.outcome.output;
        EXPECT_EQ(s.target.port, port) << text;
    }
    // Each takes the wrong-argument path naming the whole value; nothing of it is kept.
    const char* bad[] = {"abc", "", "0", "00000", "65536", "70000", "99999", "-1", "+7", " 12", "12abc", "12 ",
                         "4294967297", "18446744073709551617", "0x10",
                         // a host and a port with a colon too many is no IPv6 address
                         "6668:1"};
    // The long numbers are there for overflow. 4294967297 is 2^32 + 1 and 18446744073709551617 is
    // 2^64 + 1, so a reader that let them wrap would see port 1; 65536 would become 0 in 16 bits.
    for (const char* text : bad) {
        for (const char* option : {"-b", "-s"}) {
            const std::string value = std::string("127.0.0.2:") + text;
            // The address in front of the colon is readable, so only the port can be the cause of
            // the refusal. The -l behind it shows whether reading went on.
            const read_result r = read({option, value, "-l"});
            EXPECT_TRUE(r.outcome.finished) << option << " " << value;
            EXPECT_EQ(r.outcome.status, 1) << option << " " << value;
            EXPECT_TRUE(r.outcome.banner) << option << " " << value;
            EXPECT_EQ(r.outcome.output,
                      "\nError: wrong argument (" + value + ")\nHint: a port is a number from 1 to 65535\n")
                << option;
            EXPECT_EQ(r.s.bind_port, default_port) << option << " " << value;
            EXPECT_EQ(r.s.log_mode, log_target::none) << option << " " << value;  // stopped there
            EXPECT_EQ(r.target.port, 6668) << option << " " << value;
        }
    }
}

TEST(CommandLine, Ipv6LiteralsAreNamed) {
    // The list has plain, bracketed and mixed forms, with and without a port. Even 1:2:3, which is
    // no complete address, gets this message rather than the hint about ports.
    for (const char* value : {"::1", "[::1]:7000", "[::1]", "fe80::1", "::", "::ffff:127.0.0.2", "1:2:3"}) {
        for (const char* option : {"-b", "-s"}) {
            const read_result r = read({option, value});
            EXPECT_TRUE(r.outcome.finished) << option << " " << value;
            EXPECT_EQ(r.outcome.status, 1) << option << " " << value;
            // The value is repeated as it was typed, with its brackets and port, so [::1]:7000
            // appears in full.
            EXPECT_EQ(r.outcome.output, std::string("\nError: lumet speaks IPv4 only; ") + value + " is an IPv6 address\n")
                << option;
            EXPECT_STREQ(r.target.host, "") << option << " " << value;
        }
    }
}
