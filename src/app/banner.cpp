#include "app/banner.h"

#include "app/settings.h"
#include "console/console.h"
#include "link/host_template.h"

void print_usage_banner() {
    char first_host[128];
    format_default_host(host_template, 2, first_host, sizeof first_host);
    console_printf("\n"
                   "ORVIX lumet IRC proxy " LUMET_VERSION "\n"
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
                   "           to bind the port 6667 instead of the default %hu\n"
                   "-s H[:P]   specify the Orvix IRC server H and its port P to which you want\n"
                   "           to connect, default is %s:%hu\n"
                   "\n",
                   default_port, first_host, default_port);
}

const char help_lines[] =
    "--check    connect to the chat server as a client would, send it one line and\n"
    "           say whether its answer deciphers to IRC; exit 0 if so, 1 if not\n"
    "\n"
    "LUMET_ALLOW=192.168.1.0/24,10.0.0.5  the only IPv4 addresses and networks whose\n"
    "           clients lumet takes (by default any that reach its listener)\n"
    "\n";
