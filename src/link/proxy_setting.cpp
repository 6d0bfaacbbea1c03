#include "link/proxy_setting.h"

#include <cstring>

#include "fail/printable_text.h"
#include "link/ipv4_text.h"

proxy_setting server_proxy;

namespace {

// The text with the password of its user part (between the first ':' of the part and its
// last '@') written as ****, for an error that quotes it.
std::string masked_text(const std::string& text) {
    const size_t scheme_end = text.find("://");
    const size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const size_t end = text.find('/', from);
    const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < from) return printable_text(text.c_str());
    const size_t colon = text.find(':', from);
    if (colon == std::string::npos || colon > at) return printable_text(text.c_str());
    return printable_text((text.substr(0, colon + 1) + "****" + text.substr(at)).c_str());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes text into out (room for proxy_secret_max bytes and a zero). false on a '%'
// without two hex digits behind it, or a result too long; *why says which.
bool percent_decode(const std::string& text, char* out, uint8_t* size, const char** why) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *why = "holds a % without two hex digits after it (write % itself as %25)";
                return false;
            }
            c = char(high * 16 + low);
            i += 2;
        }
        if (n == proxy_secret_max) {
            *why = "is longer than 255 bytes";
            return false;
        }
        out[n++] = c;
    }
    out[n] = '\0';
    *size = uint8_t(n);
    return true;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool fail(std::string* error, const std::string& text, const std::string& why) {
    *error = std::string("LUMET_PROXY \"") + masked_text(text) + "\" " + why;
    return false;
}

} // namespace

bool parse_proxy_setting(const char* given, proxy_setting* out, std::string* error) {
    const std::string text = given;
    *out = proxy_setting{};
    const size_t scheme_end = text.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : text.substr(0, scheme_end);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (scheme == "socks5" || scheme == "socks5h")
        out->kind = proxy_kind::socks5;
    else if (scheme == "http")
        out->kind = proxy_kind::http;
    else
        return fail(error, text,
                    "is not a proxy lumet knows: write socks5://host:port or http://host:port (with user:password@ "
                    "before the host where the proxy wants them)");
    std::memcpy(out->scheme, scheme.c_str(), scheme.size() + 1);

    std::string rest = text.substr(scheme_end + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos)
        return fail(error, text, "has a path after host:port; a proxy is only host:port");
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string user_part = rest.substr(0, at);
        const size_t colon = user_part.find(':');
        const std::string user = user_part.substr(0, colon);
        const std::string password = colon == std::string::npos ? "" : user_part.substr(colon + 1);
        const char* why = nullptr;
        if (user.empty()) return fail(error, text, "has an empty user before its @");
        if (!percent_decode(user, out->user, &out->user_size, &why))
            return fail(error, text, std::string("has a user that ") + why);
        if (!percent_decode(password, out->password, &out->password_size, &why))
            return fail(error, text, std::string("has a password that ") + why);
        // Basic authorisation joins them with ':', so the user cannot hold one.
        if (out->kind == proxy_kind::http && std::memchr(out->user, ':', out->user_size))
            return fail(error, text, "has a user with a ':' in it, which HTTP cannot send");
        out->with_credentials = true;
        rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest[0] == '[')
        return fail(error, text, "names an IPv6 address; lumet reaches its proxy over IPv4 only");
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return fail(error, text, "has no port: write host:port, such as 127.0.0.1:1080");
    const std::string host = rest.substr(0, colon);
    if (host.empty()) return fail(error, text, "has no host before its port");
    if (host.size() > host_name_max) return fail(error, text, "has a host longer than 253 characters");
    for (char c : host)
        if (!is_host_char(c)) return fail(error, text, "has a host that is neither a name nor an IPv4 address");
    if (!read_port(rest.c_str() + colon + 1, &out->port))
        return fail(error, text, "has a port that is not a number from 1 to 65535");
    std::memcpy(out->host, host.c_str(), host.size() + 1);
    return true;
}

std::string proxy_shown(const proxy_setting& p) {
    std::string shown = std::string(p.scheme) + "://";
    if (p.with_credentials) shown += printable_text(p.user, p.user_size) + ":****@";
    return shown + p.host + ":" + std::to_string(p.port);
}
