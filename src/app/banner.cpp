#include "app/banner.h"

#include "app/settings.h"
#include "console/console.h"
#include "link/host_template.h"
#include "log/terminal_text.h"

// Where the help on finding the channels is: the manual page, or on Windows, which has none,
// the README.txt beside lumet.exe.
#ifdef _WIN32
#define LUMET_README "README.txt"
// Joined into the banner's format string, so a percent sign in this text would be read as a
// conversion.
#define LUMET_CHANNELS_HELP "README.txt, section FINDING THE CHANNELS"
#else
#define LUMET_README "README.md"
#define LUMET_CHANNELS_HELP "man lumet, section FINDING THE CHANNELS (or the README)"
#endif

void print_usage_banner() {
    char first_host[host_name_max + 1];
    format_default_host(host_template, 2, first_host, sizeof first_host);
    // The template is a setting: on a terminal its host shows escaped, as outside text does.
    char room[terminal_escape_growth * sizeof first_host];
    const char* shown_host = console_text(first_host, room, sizeof room);
    console_printf("\n"
                   "ORVIX lumet IRC proxy " LUMET_VERSION "\n"
                   "by the lumet developers\n"
                   "e-mail: none, see " LUMET_README "\n"
                   "web:    none, see " LUMET_README "\n"
                   "\n"
                   "HOW TO USE\n"
                   "==========\n"
                   " 1) launch this tool (done)\n"
                   " 2) connect the IRC client to this host, 127.0.0.1 by default\n"
                   " 3) if you have problems retrieving the channels to join take a look here:\n"
                   "    " LUMET_CHANNELS_HELP "\n"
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
                   default_port, shown_host, default_port);
}

#ifdef _WIN32
#define LUMET_MORE_HELP "More in README.txt, beside lumet.exe.\n"
#else
#define LUMET_MORE_HELP                                                                    \
    "SIGUSR1 reopens the log file of -l, for log rotation (kill -USR1 PID).\n"             \
    "More in the manual page: man lumet\n"
#endif

const char help_lines[] =
    "--help     this text; -h, -?, -v and -- show the lines above only\n"
    "--version  show the version only: lumet " LUMET_VERSION "\n"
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
    "\n" LUMET_MORE_HELP;
