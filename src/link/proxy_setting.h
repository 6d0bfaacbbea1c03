#pragma once
// LUMET_PROXY: the SOCKS5 or HTTP CONNECT proxy that every server connection goes through,
// for networks that let nothing else out (an ssh -D tunnel, an office's proxy).
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/host_template.h"

enum class proxy_kind : uint8_t { none, socks5, http };

// RFC 1929 carries each of user and password in one length byte; HTTP's are held to the same.
constexpr size_t proxy_secret_max = 255;

struct proxy_setting {
    proxy_kind kind = proxy_kind::none;
    char scheme[8] = "";  // as written, lower case: socks5, socks5h or http
    char host[host_name_max + 1] = "";
    uint16_t port = 0;
    bool with_credentials = false;         // user (and password, maybe empty) were given
    char user[proxy_secret_max + 1] = "";  // percent-decoded
    uint8_t user_size = 0;
    char password[proxy_secret_max + 1] = "";  // percent-decoded; never shown
    uint8_t password_size = 0;
    uint32_t address = 0;  // the proxy's own address, resolved at start-up
};

// The proxy in force; kind none when LUMET_PROXY is unset or empty. Written at start-up only.
extern proxy_setting server_proxy;

// Reads socks5://[user[:password]@]host:port (socks5h:// the same) or http://... with one
// trailing "/" allowed; user and password may be percent-encoded. On failure *error names
// the fault, with the password as ****.
bool parse_proxy_setting(const char* text, proxy_setting* out, std::string* error);

// The proxy as every line shows it: scheme://user:****@host:port, or scheme://host:port.
std::string proxy_shown(const proxy_setting& p);
