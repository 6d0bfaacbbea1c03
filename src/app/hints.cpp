#include "app/hints.h"

#include <cstdio>
#include <cstdlib>

#include "fail/printable_text.h"
#include "platform/net.h"

#ifdef _WIN32
// The zip has no manual page and no demo; its starter holds the settings.
const char* const no_server_hint =
    "Hint: no chat server is set: set LUMET_HOST_TEMPLATE in lumet.cmd or give -s H:P (see README.txt)\n";
#else
const char* const no_server_hint =
    "Hint: no chat server is set: set LUMET_HOST_TEMPLATE or give -s H:P (man lumet); scripts/demo tries it "
    "locally\n";
#endif

const char* const proxy_setting_hint =
    "Hint: LUMET_PROXY=socks5://127.0.0.1:1080 for a tunnel made with ssh -D 1080 host, or "
    "http://user:password@proxy:3128 for an HTTP proxy; unset it to connect directly\n";

const char* const port_range_hint = "Hint: a port is a number from 1 to 65535\n";

// The banner lists only -l -o -b -s; --help has the rest, on Windows as well.
const char* const help_hint = "Hint: lumet --help lists the options\n";

std::string port_in_use_hint(uint32_t address, uint16_t port) {
    char dotted[16];
    net_format_ipv4(address, dotted);
    char hint[256];
    // Address 0 stands for any interface, so the text names no address and suggests 0:PORT.
    if (address)
        std::snprintf(hint, sizeof hint,
                      "Hint: another program, maybe another lumet, listens on %s port %hu: stop it, or give this "
                      "one another port with -b %s:PORT\n",
                      dotted, port, dotted);
    else
        std::snprintf(hint, sizeof hint,
                      "Hint: another program, maybe another lumet, listens on port %hu: stop it, or give this one "
                      "another port with -b 0:PORT\n",
                      port);
    return hint;
}

std::string home_path_hint(const char* setting, const char* value) {
    if (value == nullptr || value[0] != '~') return "";
    // ~/x is the home folder's x; ~name/x is another user's, which is not guessed.
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    // A lone ~ counts as the user's own home too.
    const bool own = value[1] == '/' || value[1] == '\\' || value[1] == '\0';
    // With HOME=/home/user, LUMET_SUBKEYS and ~/keys give LUMET_SUBKEYS=/home/user/keys; value + 1
    // skips the ~. For ~name/x, or with the home variable unset or empty, the hint says only "the
    // full path".
    const std::string written = own && home && *home ? std::string(setting) + "=" + printable_text(home) +
                                                           printable_text(value + 1)
                                                     : std::string("the full path");
    return "Hint: ~ is not expanded here (quoted, or in a unit's file): write the path out, " + written + "\n";
}
