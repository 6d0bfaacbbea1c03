#pragma once
// What the program prints, byte for byte, as the tests expect it.
#include <string>

#include "support/child_process.h"

inline std::string expected_banner(const std::string& first_host = "0x7f.0.02.9") {
    // The Windows zip has README.txt and no manual page.
    const std::string readme = program_is_launched() ? "README.txt" : "README.md";
    return "\n"
           "ORVIX lumet IRC proxy 0.2.2\n"
           "by the lumet developers\n"
           "e-mail: none, see " +
           readme +
           "\n"
           "web:    none, see " +
           readme +
           "\n"
           "\n"
           "HOW TO USE\n"
           "==========\n"
           " 1) launch this tool (done)\n"
           " 2) connect the IRC client to this host, 127.0.0.1 by default\n"
           " 3) if you have problems retrieving the channels to join take a look here:\n"
           "    " +
           std::string(program_is_launched() ? "README.txt, section FINDING THE CHANNELS"
                                             : "man lumet, section FINDING THE CHANNELS (or the README)") +
           "\n"
           "\n"
           "Optional command-line arguments:\n"
           "-l         enable log file (zandor_irc.log) in append mode\n"
           "-o         as above but to stdout\n"
           "-b IP[:P]  IP or hostname of the local interface to bind, default is localhost\n"
           "           only. Use -b 0 to bind any interface of your computer or -b 0:6667\n"
           "           to bind the port 6667 instead of the default 6668\n"
           "-s H[:P]   specify the Orvix IRC server H and its port P to which you want\n"
           "           to connect, default is " +
           first_host +
           ":6668\n"
           "\n";
}

// What --help adds after the banner.
inline std::string expected_long_help() {
    const bool windows = program_is_launched();
    return std::string("--help     this text; -h, -?, -v and -- show the lines above only\n"
                       "--version  show the version only: lumet 0.2.2\n"
                       "--check    connect to the chat server as a client would, send it one line and\n"
                       "           say whether its answer deciphers to IRC; exit 0 if so, 1 if not\n"
                       "\n"
                       "The chat service's values, from its operator, in the environment:\n"
                       "LUMET_HOST_TEMPLATE  the numbered server names, with %02d for the number\n"
                       "LUMET_SUBKEYS        the file that holds the service's subkey tables\n"
                       "And who may connect:\n"
                       "LUMET_ALLOW=192.168.1.0/24,10.0.0.5  the only IPv4 addresses and networks whose\n"
                       "           clients lumet takes besides 127.0.0.1 (by default any that reach it)\n"
                       "And the way out, where the network lets nothing out but a proxy:\n"
                       "LUMET_PROXY=socks5://127.0.0.1:1080  the SOCKS5 proxy (ssh -D 1080 host makes\n"
                       "           one) or HTTP proxy (http://user:password@proxy:3128) that every\n"
                       "           server connection goes through; it resolves the server's name\n"
                       "\n") +
           (windows ? "More in README.txt, beside lumet.exe.\n"
                    : "SIGUSR1 reopens the log file of -l, for log rotation (kill -USR1 PID).\n"
                      "More in the manual page: man lumet\n");
}

// The line after a wrong argument whose port is not one.
inline const std::string port_range_hint = "Hint: a port is a number from 1 to 65535\n";

// The line after an argument that is no option, a typo: the banner lists only some of them.
inline const std::string help_hint = "Hint: lumet --help lists the options\n";

// A host template whose default hosts are loopback addresses, so no name is looked up:
// 02 -> 127.0.2.9, 01 -> 127.0.1.9, 03 -> 127.0.3.9 ... Its hexadecimal prefix keeps
// plain dotted addresses such as 127.0.0.2 out of the family.
inline const std::string loopback_template = "LUMET_HOST_TEMPLATE=0x7f.0.%02d.9";

inline std::string loopback_message(const std::string& dotted) {
    return "\nError: the server's IP is a local IP (" + dotted +
           "), check your hosts file (probably you\n"
           "       have used zandor_proxy and forgot to remove the server's entry):\n\n"
           " Windows 95/98/Me          c:\\windows\\hosts\n"
           " Windows NT/2000           c:\\winnt\\system32\\drivers\\etc\\hosts\n"
           " Windows XP                c:\\windows\\system32\\drivers\\etc\\hosts\n"
           " Unix/Linux                /etc/hosts\n\nPress ENTER to exit\n";
}

// The start-up line of a listener that other computers reach, with LUMET_ALLOW unset.
inline const std::string open_to_all_line =
    "  Any computer that can reach this one may use it; set LUMET_ALLOW (such as 192.168.1.0/24) to limit that\n";

