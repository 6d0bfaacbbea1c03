#pragma once
// What the program prints, byte for byte, as the tests expect it.
#include <string>

inline std::string expected_banner(const std::string& first_host = "0x7f.0.02.9") {
    return "\n"
           "ORVIX lumet IRC proxy 0.2.2\n"
           "by the lumet developers\n"
           "e-mail: none, see README.md\n"
           "web:    none, see README.md\n"
           "\n"
           "HOW TO USE\n"
           "==========\n"
           " 1) launch this tool (done)\n"
           " 2) connect the IRC client to this host, 127.0.0.1 by default\n"
           " 3) if you have problems retrieving the channels to join take a look here:\n"
           "    man lumet, section FINDING THE CHANNELS (or the README)\n"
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

// What help prints after the banner.
inline const std::string help_lines =
    "--check    connect to the chat server as a client would, send it one line and\n"
    "           say whether its answer deciphers to IRC; exit 0 if so, 1 if not\n"
    "\n"
    "LUMET_ALLOW=192.168.1.0/24,10.0.0.5  the only IPv4 addresses and networks whose\n"
    "           clients lumet takes (by default any that reach its listener)\n"
    "\n";
