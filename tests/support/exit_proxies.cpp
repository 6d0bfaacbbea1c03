/*
 * Starts a real proxy program for a test and shuts it down again. The kind picks a row of fixed
 * places, from which the command line, any configuration file and the client's URL are built.
 * Those files and the log live in a temporary folder whose path the exit_proxy carries. A start
 * that fails leaves port at 0 but may leave the folder, so stop_exit_proxy is still the call that
 * clears up.
 */
#include "support/exit_proxies.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "support/files.h"
#include "support/sockets.h"

namespace {

// Each kind listens and goes out on addresses no other test uses.
struct kind_places {
    const char* program;
    const char* address;
    const char* outgoing;
    const char* scheme;
};

kind_places places(exit_proxy_kind kind) {
    switch (kind) {
        case exit_proxy_kind::microsocks: return {"/usr/bin/microsocks", "127.0.9.1", "127.0.9.11", "socks5"};
        case exit_proxy_kind::dante: return {"/usr/sbin/danted", "127.0.9.2", "127.0.9.12", "socks5h"};
        default: return {"/usr/bin/tinyproxy", "127.0.9.3", "127.0.9.13", "http"};
    }
}

// Works on unsigned bytes, so one above 127 also gives exactly two hex digits. Letters, digits,
// '-' and '.' pass through and the rest is escaped: "a@b" becomes "a%40b".
std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
            out += char(c);
        } else {
            // Holds '%', two digits and the closing null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Also writes the configuration file for dante and tinyproxy, so p needs its dir, port and both
// addresses filled in beforehand. The login is not used for dante.
std::vector<std::string> command(exit_proxy_kind kind, const exit_proxy& p, const std::string& user,
                                 const std::string& password) {
    const kind_places at = places(kind);
    const std::string port = std::to_string(p.port);
    // Root drops to nobody where the proxy would otherwise refuse, or run as root.
    const bool root = geteuid() == 0;
    if (kind == exit_proxy_kind::microsocks) {
        std::vector<std::string> argv = {at.program, "-i", p.address, "-p", port, "-b", p.outgoing};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        return argv;
    }
    if (kind == exit_proxy_kind::dante) {
        std::string conf = "logoutput: stderr\ninternal: " + p.address + " port = " + port +
                           "\nexternal: " + p.outgoing + "\nclientmethod: none\nsocksmethod: none\n" +
                           (root ? "user.unprivileged: nobody\n" : "") +
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        write_file(p.dir + "/danted.conf", conf);
        return {at.program, "-f", p.dir + "/danted.conf", "-N", "1"};
    }
    std::string conf = (root ? "User nobody\nGroup nogroup\n" : "") + std::string("Port ") + port + "\nListen " +
                       p.address + "\nBind " + p.outgoing +
                       "\nTimeout 60\nMaxClients 64\nAllow 127.0.0.0/8\nLogLevel Info\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    write_file(p.dir + "/tinyproxy.conf", conf);
    return {at.program, "-d", "-c", p.dir + "/tinyproxy.conf"};
}

} // namespace

std::string exit_proxy_url(const exit_proxy& p, const std::string& user, const std::string& password) {
    std::string url = p.url.substr(0, p.url.find("://") + 3);
    if (!user.empty()) url += percent_encoded(user) + ":" + percent_encoded(password) + "@";
    return url + p.address + ":" + std::to_string(p.port);
}

std::string exit_proxy_address(exit_proxy_kind kind) { return places(kind).address; }

exit_proxy start_exit_proxy(exit_proxy_kind kind, const std::string& user, const std::string& password,
                            const std::string& hosts, uint16_t at_port) {
    const kind_places at = places(kind);
    exit_proxy p;
    if (access(at.program, X_OK) != 0) {
        p.missing = std::string(at.program) + " is not installed (scripts/install-deps test)";
        return p;
    }
    p.address = at.address;
    p.outgoing = at.outgoing;
    p.dir = make_temp_dir("lumet-exit-proxy");
    // A port the caller names is used as it is; otherwise one is looked for on the proxy's own
    // address.
    const uint16_t port = at_port ? at_port : free_port(at.address);
    if (port == 0 || p.dir.empty()) return p;
    p.port = port;
    // exit_proxy_url takes the scheme from p.url, so this has to stand there before the call.
    p.url = std::string(at.scheme) + "://";
    p.url = exit_proxy_url(p, user, password);
    std::vector<std::string> argv = command(kind, p, user, password);
    if (!hosts.empty()) {
        write_file(p.dir + "/hosts", hosts);
        // The word after the script becomes $0 and the hosts file $1; shift drops that file,
        // leaving the proxy's own command in "$@". The exec puts the proxy in the shell's place,
        // so no shell stays between it and the test.
        std::vector<std::string> own = {
            "unshare",       "-m", "sh", "-c", "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh",
            p.dir + "/hosts"};
        own.insert(own.end(), argv.begin(), argv.end());
        argv = own;
    }
    p.proc = start_logged_command(argv, p.dir + "/log");
    if (p.proc.pid <= 0 || !wait_for_listener(p.address.c_str(), p.port, 10000)) {
        stop_program(p.proc);
        // Port 0 marks the failure, while dir stays so that the log can still be read.
        p.port = 0;
    }
    return p;
}

void stop_exit_proxy(exit_proxy& p, std::string* log) {
    if (p.proc.pid > 0) stop_program(p.proc);
    // Read before the folder goes, since the log lies in it.
    if (log) *log = read_file(p.dir + "/log");
    if (!p.dir.empty()) remove_tree(p.dir);
    p.dir.clear();
}
