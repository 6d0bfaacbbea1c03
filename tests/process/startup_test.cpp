// Start-up as a user sees it: the banner, the options, the server announcement, the listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process/expected_text.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

// Starts the real program with given arguments and environment and compares its whole output, exit
// status and error text with the expected wording. Runs that should end by themselves go through
// run_to_exit, which gathers the three results in one value; runs that should stay up are started
// directly or by start_proxy, waited for by their last start-up line and stopped by the test. The
// expected text is put together in the order the program prints it, so a step that moves, repeats
// or goes missing fails the comparison. Lookups that must reach nobody run in network namespaces
// of their own.
struct finished {
    int status;
    std::string out;
    std::string err;
};

// Only for runs expected to end: input is closed first, so a program that waits for a key gets end
// of file. One still running after 10 seconds gives a status of -1, which matches neither 0 nor 1.
// An env passed by the caller replaces the default, so loopback_template has to be listed again
// where it is wanted.
finished run_to_exit(const std::vector<std::string>& args, const std::vector<std::string>& env = {loopback_template}) {
    child_process c = start_program(args, env);
    close_stdin(c);
    const int status = wait_for_exit(c, 10000);
    return {status, c.out, c.err};
}

// The host is the name that was looked up and dotted is the address it gave; they differ for a
// host such as 0x7f.0.02.9, which is 127.0.2.9.
std::string server_lines(const std::string& host, const std::string& dotted, int port) {
    return "- resolv hostname:         " + host + " ... ok\n- server:                  " + dotted + " : " +
           std::to_string(port) + "\n";
}

// The environment of a run with the socket shim preloaded and its setting. The shim is no
// sanitizer's and comes first in the list of libraries.
std::vector<std::string> with_socket_shim(const std::string& setting) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {loopback_template, "LD_PRELOAD=" LUMET_SOCKET_SHIM, setting,
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

std::string listening_lines(int port) {
    return "- bind TCP port            " + std::to_string(port) + "\n\n- Connect your IRC clients to 127.0.0.1 on port " +
           std::to_string(port) + "\n  This server accepts multiple clients simultaneously:\n\n";
}

} // namespace

TEST(Help, EachHelpOptionShowsTheBannerAndExitsWithZero) {
    for (const char* option : {"-h", "-?", "-v", "--", "/h", "/?"}) {
        // Nothing after the help option is read: no address is bound, no server chosen.
        const finished f = run_to_exit({option, "-b", "192.0.2.1", "-s", "127.0.0.1"});
        EXPECT_EQ(f.status, 0) << option;
        EXPECT_EQ(f.out, expected_banner()) << option;
        EXPECT_EQ(f.err, "") << option;
    }
}

TEST(Help, LongHelpAddsTheSettingsAndVersionPrintsOneLine) {
    const finished help = run_to_exit({"--help", "-b", "192.0.2.1"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, expected_banner() + expected_long_help());
    EXPECT_EQ(help.err, "");
    // What scripts and package checks read: the version line alone, even after a -b.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"-b", "127.0.0.1:7", "--version", "-s"}}) {
        // In the second row the -b comes first and still prints no bind line, and the -s at the
        // end has no value yet draws no error, so --version wins over what stands on either side
        // of it.
        const finished version = run_to_exit(args);
        EXPECT_EQ(version.status, 0) << args[0];
        EXPECT_EQ(version.out, "lumet 0.2.2\n") << args[0];
        EXPECT_EQ(version.err, "") << args[0];
    }
}

TEST(Banner, ShowsTheFirstDefaultHostOfTheTemplate) {
    // The first host has the number 2, and %02d pads it to two digits: chat%02d becomes chat02.
    const finished f = run_to_exit({"-h"}, {"LUMET_HOST_TEMPLATE=chat%02d.orvix.test"});
    EXPECT_EQ(f.out, expected_banner("chat02.orvix.test"));
}

TEST(Banner, OnATerminalTheHostShowsEscaped) {
    // A right-to-left override (U+202E) in the template would show the banner's line reversed.
    if (program_is_launched()) GTEST_SKIP() << "on a terminal, wine draws a console of its own";
    // The three bytes are U+202E in UTF-8. The t after \xae is no hex digit, so the last escape
    // ends where it should.
    const std::string templ = "chat%02d\xe2\x80\xaetset.orvix";
    for (const bool on_terminal : {true, false}) {
        child_process c = start_program({"-h"}, {"LUMET_HOST_TEMPLATE=" + templ}, "", on_terminal);
        close_stdin(c);
        EXPECT_EQ(wait_for_exit(c, 10000), 0);
        // A terminal gets each byte of the override as visible text, \xe2\x80\xae. Output that
        // goes elsewhere keeps the raw bytes, so a program reading it gets the template unchanged.
        EXPECT_EQ(c.out, expected_banner(on_terminal ? "chat02\\xe2\\x80\\xaetset.orvix" : "chat02\xe2\x80\xaetset.orvix"))
            << on_terminal;
    }
}

TEST(WrongArguments, AreRefusedWithTheirMessage) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        // A typo points to --help, which lists the options the banner leaves out.
        {{"-x"}, "\nError: wrong command-line argument (-x)\n" + help_hint},
        {{"-L"}, "\nError: wrong command-line argument (-L)\n" + help_hint},
        {{"--chek"}, "\nError: wrong argument (--chek)\n" + help_hint},
        {{"-log"}, "\nError: wrong argument (-log)\n" + help_hint},
        {{"log"}, "\nError: wrong argument (log)\n" + help_hint},
        {{"-l", "extra"}, "\nError: wrong argument (extra)\n" + help_hint},
        {{"-"}, "\nError: wrong argument (-)\n" + help_hint},
        {{"-b"}, "\nError: wrong argument (-b)\n" + help_hint},
        {{"-l", "-s"}, "\nError: wrong argument (-s)\n" + help_hint},
        {{"-s", "127.0.0.2", "x"}, "\nError: wrong argument (x)\n" + help_hint},
        {{"--verbose"}, "\nError: wrong argument (--verbose)\n" + help_hint},
        // Ports are checked, not wrapped or read as 0, and the hint says what a port is.
        {{"-s", "127.0.0.2:70000"}, "\nError: wrong argument (127.0.0.2:70000)\n" + port_range_hint},
        {{"-s", "127.0.0.2:0"}, "\nError: wrong argument (127.0.0.2:0)\n" + port_range_hint},
        {{"-s", "127.0.0.2:abc"}, "\nError: wrong argument (127.0.0.2:abc)\n" + port_range_hint},
        {{"-b", "127.0.0.1:"}, "\nError: wrong argument (127.0.0.1:)\n" + port_range_hint},
        {{"-b", "127.0.0.1:99999"}, "\nError: wrong argument (127.0.0.1:99999)\n" + port_range_hint},
        {{"-b", "::1"}, "\nError: lumet speaks IPv4 only; ::1 is an IPv6 address\n"},
        {{"-s", "[::1]:7000"}, "\nError: lumet speaks IPv4 only; [::1]:7000 is an IPv6 address\n"},
        // A name longer than a host name may be is refused whole, never cut to another.
        {{"-s", std::string(254, 'h') + ":7000"}, "\nError: the server name given with -s has 254 characters, and a "
                                                  "host name has 253 at most (" + std::string(254, 'h') + ":7000)\n"},
    };
    for (const auto& [args, message] : cases) {
        const finished f = run_to_exit(args);
        EXPECT_EQ(f.status, 1) << args[0];
        EXPECT_EQ(f.out, expected_banner() + message) << args[0];
    }
}

// A user's profile exports lumet's settings, as the README's "Set them once" says. The tests
// give each program only the settings they mean; the harness's own variables pass.
TEST(Harness, TheSettingsOfAProfileReachNoProgram) {
    const std::pair<std::string, bool> names[] = {
        {"LUMET_HOST_TEMPLATE", false}, {"LUMET_SUBKEYS", false}, {"LUMET_ALLOW", false},
        {"LUMET_OPTIONS", false},       {"LUMET_PROXY", false},  // a setting added later
        {"LUMET_TEST_MARK", true},      {"LUMET_DEMO_PORT", true}, {"LUMET_SHIM_MARK", true},
        {"LUMET_JOBS", true},           {"LUMET_SANITIZE", true},  {"LUMET_WERROR", true},
        {"LUMET_TALLY", true},          {"LUMET_WINE_NO_ASLR", true}, {"LUMETHOST", true},
    };
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& [name, passes] : names) {
        const char* was = std::getenv(name.c_str());
        if (was) saved.emplace_back(name, was);
        // Values that would end any start: a template and a tables file that are refused.
        ::setenv(name.c_str(), name == "LUMET_HOST_TEMPLATE" ? "%02d" : "/nonexistent/odd value", 1);
    }
    child_process env = start_command({"env"});
    close_stdin(env);
    EXPECT_EQ(wait_for_exit(env, 10000), 0);
    for (const auto& [name, passes] : names)
        EXPECT_EQ(("\n" + env.out).find("\n" + name + "=") != std::string::npos, passes) << name;
    const finished help = run_to_exit({"-h"}, {});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out, expected_banner("orvix02.irc.example"));
    for (const auto& [name, passes] : names) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

// The one test here that takes the fixed default port on the machine's own loopback interface, so
// 6668 must be free while it runs. Tests that can choose a port use a free one, and the resolver
// test listens on 6668 inside a network namespace.
TEST(Startup, DefaultsListenOn127001Port6668) {
    child_process c = start_program({}, {loopback_template});
    ASSERT_TRUE(wait_for_output(c, "simultaneously:\n\n")) << c.out << c.err;
    EXPECT_EQ(c.out, expected_banner() + server_lines("0x7f.0.02.9", "127.0.2.9", 6668) + listening_lines(6668));
    const int client = connect_to("127.0.0.1", 6668);
    ASSERT_GE(client, 0);
    sockaddr_in local;
    socklen_t len = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    // The system picked the client's port at connect, so it is read back from the socket. It is
    // stored in network byte order, and ntohs turns it into the number the proxy prints.
    const std::string announced = "  connection from   127.0.0.1 : " + std::to_string(ntohs(local.sin_port)) + "\n";
    EXPECT_TRUE(wait_for_output(c, announced)) << c.out;
    // Only the loopback interface: another local address is not served.
    EXPECT_LT(connect_to("127.0.0.3", 6668, 200), 0);
    close_fd(client);
    stop_program(c);
}

TEST(Startup, BindAnyListensOnEveryInterface) {
    // The port has to be free on all interfaces, as -b 0 binds it on all of them.
    const uint16_t port = free_port("0.0.0.0");
    child_process c = start_program({"-b", "0:" + std::to_string(port), "-s", "127.0.0.2:7000"}, {loopback_template});
    ASSERT_TRUE(wait_for_output(c, "simultaneously:\n\n")) << c.out << c.err;
    const std::string p = std::to_string(port);
    EXPECT_EQ(c.out, expected_banner() + "- bind local interface:    ANY : " + p + "\n" +
                         server_lines("127.0.0.2", "127.0.0.2", 7000) + "- bind TCP port            " + p +
                         "\n\n- Now the IRC clients can connect to this host on port " + p + "\n" + open_to_all_line +
                         "  This server accepts multiple clients simultaneously:\n\n");
    const int client = connect_to("127.0.0.3", port);
    ASSERT_GE(client, 0);
    // The client did not choose its source address, so only the part shared by the loopback
    // addresses used here is compared.
    EXPECT_TRUE(wait_for_output(c, "  connection from   127.0.0.")) << c.out;
    close_fd(client);
    stop_program(c);
}

TEST(Startup, BindValuesAreShownAsGiven) {
    // A later -b overrides; one without a port keeps the port of the earlier one.
    const uint16_t port = free_port();
    child_process c = start_program({"-b", "127.0.0.1:" + std::to_string(port), "-b", "127.1", "-s", "127.0.0.2"},
                                    {loopback_template});
    ASSERT_TRUE(wait_for_output(c, "simultaneously:\n\n")) << c.out << c.err;
    const std::string p = std::to_string(port);
    EXPECT_EQ(c.out, expected_banner() + "- bind local interface:    127.0.0.1 : " + p +
                         "\n- bind local interface:    127.0.0.1 : " + p + "\n" +
                         server_lines("127.0.0.2", "127.0.0.2", 6668) + listening_lines(port));
    stop_program(c);
}

// The address is from a range reserved for documentation, so no interface should have it. The bind
// comes after the server has been resolved and announced, which is why those lines are on standard
// output before the error arrives on standard error.
TEST(Startup, ForeignBindAddressEndsWithCantAssign) {
    const finished f = run_to_exit({"-b", "192.0.2.1:6000", "-s", "127.0.0.2"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "\nError: Can't assign requested address\n");
    EXPECT_EQ(f.out, expected_banner() + "- bind local interface:    192.0.2.1 : 6000\n" +
                         server_lines("127.0.0.2", "127.0.0.2", 6668) + "- bind TCP port            6000\n");
}

TEST(Startup, ASocketErrorWithoutARowIsNamedByItsErrno) {
    if (program_is_launched()) GTEST_SKIP() << "the failing socket() is a Linux library's";
    const std::pair<int, std::string> cases[] = {
        {ENOSYS, "Function not implemented"},
        {ENODATA, "No data available"},
        {EPROTO, "Protocol error"},
        {EADDRNOTAVAIL, "Can't assign requested address"},  // one with a row: the table's text
    };
    for (const auto& [err, text] : cases) {
        const finished f =
            run_to_exit({"-s", "127.0.0.2"}, with_socket_shim("LUMET_SHIM_SOCKET_ERRNO=" + std::to_string(err)));
        EXPECT_EQ(f.status, 1) << text;
        EXPECT_EQ(f.err, "\nError: " + text + "\n");
        EXPECT_EQ(f.out, expected_banner() + server_lines("127.0.0.2", "127.0.0.2", 6668) +
                             "- bind TCP port            6668\n");
    }
}

// The bind works, and the listen fails: another program that reuses addresses too bound the
// same port and listened first (two started at the same moment), or the system refuses it.
// lumet ends as for a bind that failed, and never says where to connect.
TEST(Startup, AFailedListenEndsTheProgramAsAFailedBindDoes) {
    if (program_is_launched()) GTEST_SKIP() << "the failing listen() is a Linux library's";
    const uint16_t port = free_port("127.0.0.1");
    const std::string p = std::to_string(port);
    const struct {
        std::string shim;
        std::string err;
    } cases[] = {
        {"LUMET_SHIM_LISTEN_TAKEN=1", "\nError: Address already in use\nHint: another program, maybe another lumet, "
                                      "listens on 127.0.0.1 port " + p +
                                          ": stop it, or give this one another port with -b 127.0.0.1:PORT\n"},
        {"LUMET_SHIM_LISTEN_ERRNO=" + std::to_string(ENOBUFS), "\nError: No buffer space available\n"},
    };
    for (const auto& c : cases) {
        const finished f = run_to_exit({"-b", "127.0.0.1:" + p, "-s", "127.0.0.2"}, with_socket_shim(c.shim));
        EXPECT_EQ(f.status, 1) << c.shim;
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.out, expected_banner() + "- bind local interface:    127.0.0.1 : " + p + "\n" +
                             server_lines("127.0.0.2", "127.0.0.2", 6668) + "- bind TCP port            " + p + "\n");
    }
}

TEST(Startup, PortInUseEndsWithAddressInUse) {
    // On Windows too, where the bind is refused as WSAEACCES: the text is the same. The hint
    // names the address and port taken, and how to listen elsewhere.
    for (const std::string address : {"127.0.0.1", "0.0.0.0"}) {
        uint16_t port = 0;
        // Held open until the program has ended; with the port released earlier, the bind would
        // succeed and the program would go on running.
        const int taken = listen_on(address.c_str(), &port);
        const std::string p = std::to_string(port);
        const bool any = address == "0.0.0.0";
        const finished f = run_to_exit({"-b", (any ? "0:" : "127.0.0.1:") + p, "-s", "127.0.0.2"});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, "\nError: Address already in use\nHint: another program, maybe another lumet, listens on " +
                             (any ? "port " + p + ": stop it, or give this one another port with -b 0:PORT\n"
                                  : "127.0.0.1 port " + p +
                                        ": stop it, or give this one another port with -b 127.0.0.1:PORT\n"));
        close_fd(taken);
    }
}

TEST(ServerChoice, HostsOfTheFamilyAndEmptyHostsStartTheRotation) {
    const std::pair<std::string, std::string> cases[] = {
        {"0x7f.0.05.9:7001", server_lines("0x7f.0.02.9", "127.0.2.9", 7001)},  // family: replaced, port kept
        {":7002", server_lines("0x7f.0.02.9", "127.0.2.9", 7002)},            // empty host
        {"127.0.0.2:7003", server_lines("127.0.0.2", "127.0.0.2", 7003)},    // outside: used as given
        {"10.1.2.3", server_lines("10.1.2.3", "10.1.2.3", 6668)},            // an address, no lookup
    };
    for (const auto& [value, lines] : cases) {
        proxy_run run = start_proxy({"-s", value}, {loopback_template});
        ASSERT_GT(run.proc.pid, 0) << value << child_report(run.proc);
        // start_proxy passes a -b of its own with the port it chose, hence the bind line that no
        // row asks for. No server is running for these rows: start-up only resolves the address.
        EXPECT_EQ(run.proc.out, expected_banner() + "- bind local interface:    127.0.0.1 : " + std::to_string(run.port) +
                                    "\n" + lines + listening_lines(run.port))
            << value;
        stop_program(run.proc);
    }
}

// The refusal comes right after the lookup, so there is no "- server:" line. The short wait at the
// end must time out with -1, which shows the program holding its message on screen until a key is
// pressed.
TEST(ServerChoice, LoopbackServerIsRefusedAfterOneCharacter) {
    child_process c = start_program({"-s", "127.0.0.1:7000"}, {loopback_template});
    ASSERT_TRUE(wait_for_output(c, "Press ENTER to exit\n")) << c.out;
    EXPECT_EQ(c.out, expected_banner() + "- resolv hostname:         127.0.0.1 ... ok\n" + loopback_message("127.0.0.1"));
    // It waits for the user.
    EXPECT_EQ(wait_for_exit(c, 300), -1);
}

TEST(ServerChoice, LoopbackRefusalReadsOneCharacterOrAClosedInput) {
    // End of file has to count as an answer just as a key does, or a start without a usable input
    // would hang here. Both ways end with status 1. The lookup line repeats 127.1 as typed, while
    // the refusal names the resolved 127.0.0.1.
    for (bool close_input : {false, true}) {
        child_process c = start_program({"-s", "127.1:7000"}, {loopback_template});
        ASSERT_TRUE(wait_for_output(c, "Press ENTER to exit\n")) << c.out;
        if (close_input) close_stdin(c);
        else ASSERT_EQ(write(c.stdin_fd, "\n", 1), 1);
        EXPECT_EQ(wait_for_exit(c, 5000), 1);
        EXPECT_EQ(c.out, expected_banner() + "- resolv hostname:         127.1 ... ok\n" + loopback_message("127.0.0.1"));
    }
}

TEST(ServerChoice, ABroadcastOrMulticastAddressIsRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"255.255.255.255", "a broadcast"}, {"224.0.0.1", "a multicast"}, {"239.255.255.250:7000", "a multicast"}};
    for (const auto& [server, kind] : cases) {
        const finished f = run_to_exit({"-s", server});
        EXPECT_EQ(f.status, 1) << server;
        const std::string host = server.substr(0, server.find(':'));
        const std::string port = server.find(':') == std::string::npos ? "6668" : server.substr(server.find(':') + 1);
        EXPECT_EQ(f.out, expected_banner() + "- resolv hostname:         " + host + " ... ok\n\nError: the server " + host +
                             " : " + port + " is " + kind + " address, not a chat server's\n");
    }
}

TEST(ServerChoice, TheProxyItselfIsRefused) {
    const std::string p = std::to_string(free_port("0.0.0.0"));
    const struct {
        std::vector<std::string> args;
        std::string before;  // what comes before the server lines
        std::string host, dotted, port;
    } cases[] = {
        {{"-b", "0:" + p, "-s", "127.0.0.5:" + p}, "- bind local interface:    ANY : " + p + "\n", "127.0.0.5",
         "127.0.0.5", p},
        {{"-b", "127.0.0.3:" + p, "-s", "127.0.0.3:" + p}, "- bind local interface:    127.0.0.3 : " + p + "\n",
         "127.0.0.3", "127.0.0.3", p},
        {{"-s", "0.0.0.0:7000"}, "", "0.0.0.0", "0.0.0.0", "7000"},
        {{"-s", "0"}, "", "0", "0.0.0.0", "6668"},
    };
    for (const auto& c : cases) {
        const finished f = run_to_exit(c.args);
        EXPECT_EQ(f.status, 1) << c.host;
        EXPECT_EQ(f.out, expected_banner() + c.before + server_lines(c.host, c.dotted, std::stoi(c.port)) +
                             "\nError: the server " + c.dotted + " : " + c.port + " is this proxy itself\n");
        EXPECT_EQ(f.err, "");
    }
}

TEST(ServerChoice, AnotherLoopbackAddressIsServed) {
    proxy_run run = start_proxy({"-s", "127.0.0.2:7000"}, {loopback_template});
    EXPECT_GT(run.proc.pid, 0) << child_report(run.proc);
    stop_program(run.proc);
}

TEST(ServerChoice, UnresolvableNameEndsTheProgram) {
    // In a network namespace of its own the lookup fails at once and reaches nobody.
    if (const std::string why = namespaces_missing(false); !why.empty()) GTEST_SKIP() << why;
    // A new network namespace starts with its loopback interface down, so it is brought up first.
    // exec puts the program in the shell's place, so the exit status and output that the test sees
    // are the program's own.
    const std::string script = "ip link set lo up; exec \"$@\" -s nosuch.example.invalid:7000";
    std::vector<std::string> argv = unshare_command(false);
    // The second sh becomes the script's $0. Without it the first word of the program's command
    // would be taken for $0 and be missing from "$@".
    for (const char* word : {"sh", "-c", script.c_str(), "sh"}) argv.push_back(word);
    for (const std::string& word : program_command()) argv.push_back(word);
    child_process c = start_command(argv, {loopback_template});
    close_stdin(c);
    EXPECT_EQ(wait_for_exit(c, 10000), 1);
    // The lookup line is printed before the lookup and finished after it, so on failure it ends at
    // the dots and their space, without an ok.
    EXPECT_EQ(c.out, expected_banner() + "- resolv hostname:         nosuch.example.invalid ... " +
                         "\nError: Unable to resolv hostname (nosuch.example.invalid)\n");
}

TEST(ServerChoice, WithNoServerSetTheErrorSaysHowToSetOne) {
    // No template and no -s: the built-in placeholder's first host, which never resolves. In a
    // network namespace of its own, so that its lookup reaches nobody. A template of the
    // user's, or -s, names a server: then the error stands alone (above).
    if (const std::string why = namespaces_missing(false); !why.empty()) GTEST_SKIP() << why;
    // The -s in the second row is a host of the placeholder's own family, so it is replaced by the
    // first host, orvix02, and still counts as no server set: the hint has to appear for both.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-s", "orvix05.irc.example:7000"}}) {
        std::vector<std::string> argv = unshare_command(false);
        // The variable is removed inside the shell, so the program starts without a template
        // whatever the surrounding environment holds.
        for (const char* word : {"sh", "-c", "ip link set lo up; unset LUMET_HOST_TEMPLATE; exec \"$@\"", "sh"})
            argv.push_back(word);
        for (const std::string& word : program_command()) argv.push_back(word);
        // These words come after the program's command, so "$@" passes them on as its arguments.
        // The first row adds none.
        for (const std::string& word : args) argv.push_back(word);
        child_process c = start_command(argv);
        close_stdin(c);
        EXPECT_EQ(wait_for_exit(c, 10000), 1);
        EXPECT_EQ(c.out, expected_banner("orvix02.irc.example") + "- resolv hostname:         orvix02.irc.example ... " +
                             "\nError: Unable to resolv hostname (orvix02.irc.example)\n" +
                             (program_is_launched()
                                  ? "Hint: no chat server is set: set LUMET_HOST_TEMPLATE in lumet.cmd or give -s H:P "
                                    "(see README.txt)\n"
                                  : "Hint: no chat server is set: set LUMET_HOST_TEMPLATE or give -s H:P (man lumet); "
                                    "scripts/demo tries it locally\n"))
            << (args.empty() ? "no -s" : args[1]);
    }
}

TEST(ServerChoice, AHostNameGivesTheResolversFirstAddress) {
    // A hosts file of its own, in network and mount namespaces of its own: the lookup reads
    // only that file. getaddrinfo would sort 10.1.1.1, unreachable there, behind 127.0.0.1.
    if (const std::string why = namespaces_missing(true); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string hosts = dir + "/hosts";
    // The two names have the same addresses in opposite order, so a resolver that sorted them
    // would give both names the same result. The unnamed stream is closed at the end of this
    // statement, so the file is complete before a child reads it.
    std::ofstream(hosts) << "127.0.0.1 localhost\n10.1.1.1 first.test\n127.0.0.1 first.test\n"
                            "127.0.0.1 second.test\n10.1.1.1 second.test\n";
    for (const std::string name : {"first.test", "second.test"}) {
        // Here $0 is not a shell name but the path of the hosts file, mounted over /etc/hosts in
        // the child's own mount namespace. The && chain keeps the program from starting with the
        // machine's real file if the mount fails.
        const std::string script = "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\" -s " + name + ":7000";
        std::vector<std::string> argv = unshare_command(true);
        for (const std::string& word : {std::string("sh"), std::string("-c"), script, hosts}) argv.push_back(word);
        for (const std::string& word : program_command()) argv.push_back(word);
        child_process c = start_command(argv, {loopback_template});
        const std::string resolved = "- resolv hostname:         " + name + " ... ok\n";
        if (name == "first.test") {
            ASSERT_TRUE(wait_for_output(c, "simultaneously:\n\n")) << c.out << c.err;
            // No -b is given, so this is the default port; inside the namespace it cannot collide
            // with a listener on the machine itself.
            EXPECT_EQ(c.out, expected_banner() + resolved + "- server:                  10.1.1.1 : 7000\n" +
                                 listening_lines(6668));
            stop_program(c);
        } else {
            close_stdin(c);
            EXPECT_EQ(wait_for_exit(c, 10000), 1);
            EXPECT_EQ(c.out, expected_banner() + resolved + loopback_message("127.0.0.1")) << c.err;
        }
    }
    remove_tree(dir);
}

TEST(ServiceConfig, WrongHostTemplateEndsBeforeTheBanner) {
    for (const char* templ : {"orvix.example", "orvix%s%02d", "orvix%02d%n", "%02d%02d"}) {
        const finished f = run_to_exit({}, {std::string("LUMET_HOST_TEMPLATE=") + templ});
        EXPECT_EQ(f.status, 1) << templ;
        EXPECT_EQ(f.out, "") << templ;
        EXPECT_EQ(f.err, std::string("\nError: LUMET_HOST_TEMPLATE must hold exactly one %02d and no other %: \"") +
                             templ + "\"\n");
    }
    // Its host 100 would have 254 characters.
    const std::string too_long = std::string(240, 'c') + "%02d.lumet.test";
    const finished f = run_to_exit({}, {"LUMET_HOST_TEMPLATE=" + too_long});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "\nError: LUMET_HOST_TEMPLATE is too long: with a three-digit number its host names have 254 "
                     "characters, and a host name has 253 at most: \"" + too_long + "\"\n");
}

// A family with no fixed text in front would hold every name: -s 127.0.0.2:7000 would be
// replaced by a numbered host without a word.
TEST(ServiceConfig, ATemplateWithoutFixedTextInFrontIsRefused) {
    // Both hold exactly one %02d and so pass the check of the test above; they need a rule and a
    // message of their own.
    for (const char* templ : {"%02d", "%02d.irc.example"}) {
        const finished f = run_to_exit({"-s", "127.0.0.2:7000"}, {std::string("LUMET_HOST_TEMPLATE=") + templ});
        EXPECT_EQ(f.status, 1) << templ;
        EXPECT_EQ(f.out, "") << templ;
        EXPECT_EQ(f.err, std::string("\nError: LUMET_HOST_TEMPLATE needs fixed text before %02d, or every server name "
                                     "would count as one of its numbered hosts: \"") +
                             templ + "\"\n");
    }
}

// Opened without waiting: a FIFO nobody writes to, a device or a folder ends start-up at
// once with the name, instead of hanging before the banner.
TEST(ServiceConfig, ASubkeysNameThatIsNoRegularFileIsRefusedAtOnce) {
    if (program_is_launched()) GTEST_SKIP() << "FIFOs and devices are POSIX files";
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string fifo = dir + "/subkeys.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each would go wrong in its own way if it were opened and read like a file: the FIFO has no
    // writer, so a plain open would wait, a folder has no text, and /dev/zero never ends. A hang
    // would show as status -1 after the 10 seconds of run_to_exit.
    for (const std::string& path : {fifo, dir, std::string("/dev/zero")}) {
        const finished f = run_to_exit({}, {loopback_template, "LUMET_SUBKEYS=" + path});
        EXPECT_EQ(f.status, 1) << path;
        EXPECT_EQ(f.out, "") << path;
        EXPECT_EQ(f.err, "\nError: LUMET_SUBKEYS: subkey tables file \"" + path + "\": not a regular file\n");
    }
    remove_tree(dir);
}

TEST(ServiceConfig, WrongSubkeyFileEndsBeforeTheBanner) {
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string short_file = dir + "/short.txt";
    {
        // The stream lives in a block of its own so that it is flushed and closed before the
        // program reads the file.
        std::ofstream out(short_file);
        // Writes the words 0x0 to 0x410, six to a line, one fewer than the 1042 expected. The last
        // index, 1040, leaves 2 when divided by 6, so the file ends in a comma and a space, which
        // must not count as another word.
        for (int i = 0; i < 1041; ++i) out << "0x" << std::hex << i << (i % 6 == 5 ? "\n" : ", ");
    }
    const std::pair<std::string, std::string> cases[] = {
        {short_file, "found 1041 words, expected 1042"},
        {dir + "/missing.txt", "No such file or directory"},
    };
    for (const auto& [path, why] : cases) {
        const finished f = run_to_exit({}, {loopback_template, "LUMET_SUBKEYS=" + path});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.out, "");
        EXPECT_NE(f.err.find("Error: LUMET_SUBKEYS: subkey tables file \"" + path + "\": "), std::string::npos) << f.err;
        EXPECT_NE(f.err.find(why), std::string::npos) << f.err;
        // Hints on the path are for a leading ~ only; these paths are written out in full, so the
        // error stands alone.
        EXPECT_EQ(f.err.find("Hint:"), std::string::npos) << f.err;
    }
    remove_tree(dir);
}

TEST(ServiceConfig, ATildeInTheTablesPathIsShownWrittenOut) {
    // Quoted, or in the unit's environment file, ~ reaches lumet as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"~/subkeys.txt", "LUMET_SUBKEYS=/home/you/subkeys.txt"},
        {"~", "LUMET_SUBKEYS=/home/you"},
        {"~someone/subkeys.txt", "the full path"},
    };
    // HOME is set to /home/you for the child, so the hint for ~ and ~/ can be exact. ~someone
    // means another user's home, which the hint leaves to the user as "the full path".
    for (const auto& [path, written] : cases) {
        const finished f = run_to_exit({}, {loopback_template, "HOME=/home/you", "LUMET_SUBKEYS=" + path});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.out, "");
        const std::string hint = "\nHint: ~ is not expanded here (quoted, or in a unit's file): write the path out, ";
        // On Windows the home folder is the one wine gives, in USERPROFILE.
        const std::string tail =
            hint + (program_is_launched() && written != "the full path" ? "LUMET_SUBKEYS=" : written + "\n");
        const size_t at = f.err.find(tail);
        ASSERT_NE(at, std::string::npos) << f.err;
        // With the path unknown, a line break after the hint's fixed text is all that can be asked
        // for. Otherwise the hint must be the very end of the error text, with nothing printed
        // after it.
        if (program_is_launched()) EXPECT_NE(f.err.find('\n', at + hint.size()), std::string::npos) << f.err;
        else EXPECT_EQ(f.err.substr(f.err.size() - tail.size()), tail) << f.err;
        // rfind with position 0 can match only at the start, so this asks that the error text
        // begin with these words. The path in it is the one given, with its ~ untouched; only the
        // hint shows it written out.
        EXPECT_EQ(f.err.rfind("\nError: LUMET_SUBKEYS: subkey tables file \"" + path + "\": ", 0), 0u) << f.err;
    }
}
