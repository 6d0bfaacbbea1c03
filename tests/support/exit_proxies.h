#pragma once
// The real SOCKS5 and HTTP CONNECT proxies from Debian that lumet goes out through in the
// tests (LUMET_PROXY): each started on a loopback address of its own, waited for until it
// accepts, and making its connections to servers from another address of its own, so a fake
// chat server sees who reached it.
#include <cstdint>
#include <string>

#include "support/child_process.h"

enum class exit_proxy_kind {
    microsocks,  // SOCKS5, with a user and password when given
    dante,       // SOCKS5 without a login
    tinyproxy,   // HTTP CONNECT, with Basic authorisation when given
};

struct exit_proxy {
    child_process proc;
    std::string address;   // where it listens
    uint16_t port = 0;     // 0 when it did not start (why is in missing, or in proc's report)
    std::string outgoing;  // the address its connections to servers come from
    std::string url;       // LUMET_PROXY for it, with the user and password, percent-encoded
    std::string missing;   // the program is not installed: the test skips with this
    std::string dir;       // its configuration and log
};

// Starts the proxy of kind and waits until it accepts. user and password (empty: no login) are
// what it wants, and go into url percent-encoded. hosts, when given, is the hosts file the proxy alone sees: it runs in
// a mount namespace of its own with it laid over /etc/hosts (the caller is in a network namespace of its own already).
// port 0 picks a free one.
exit_proxy start_exit_proxy(exit_proxy_kind kind, const std::string& user = "", const std::string& password = "",
                            const std::string& hosts = "", uint16_t port = 0);

// The address a proxy of kind listens on.
std::string exit_proxy_address(exit_proxy_kind kind);

// LUMET_PROXY for p with another user and password than it wants.
std::string exit_proxy_url(const exit_proxy& p, const std::string& user, const std::string& password);

// Stops it and removes its folder; what it logged is in *log first if given.
void stop_exit_proxy(exit_proxy& p, std::string* log = nullptr);
