#include "link/proxy_handshake.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fail/printable_text.h"
#include "link/ipv4_text.h"

namespace {

// What the handshake waits for.
enum step_value : uint8_t {
    socks_method,   // the login method the SOCKS5 proxy chose
    socks_login,    // its verdict on the user and password
    socks_connect,  // its reply to the connect request
    http_head,      // the head of the HTTP proxy's answer to CONNECT
    finished,
};

constexpr uint8_t socks_version = 5;
constexpr uint8_t login_version = 1;  // RFC 1929's sub-negotiation
constexpr uint8_t method_none = 0;
constexpr uint8_t method_password = 2;
constexpr uint8_t method_refused = 0xff;

proxy_verdict failed(proxy_handshake* h, proxy_verdict verdict, const std::string& reason) {
    std::snprintf(h->reason, sizeof h->reason, "%s", reason.c_str());
    h->step = finished;
    h->verdict = verdict;
    return verdict;
}

proxy_result failed_after(proxy_handshake* h, proxy_verdict verdict, size_t used, const std::string& reason) {
    return {failed(h, verdict, reason), used};
}

// An answer that is not the proxy's protocol: the proxy's failure, named by what and the
// answer's first bytes as a message may show them.
proxy_result not_its_protocol(proxy_handshake* h, size_t used, const char* what, const uint8_t* in, size_t size) {
    const std::string start = printable_text(reinterpret_cast<const char*>(in), size < 16 ? size : 16);
    return failed_after(h, proxy_verdict::proxy_failed, used, std::string(what) + "\"" + start + "\")");
}

// A dotted address goes to the proxy as an address; a name as a name, for the proxy to
// resolve. false when host is a name.
bool host_address(const char* host, uint32_t* address) {
    return parse_ipv4_text(host, address) && *address != 0xffffffffu;
}

void put(proxy_handshake* h, const void* bytes, size_t size) {
    std::memcpy(h->out + h->out_size, bytes, size);
    h->out_size += size;
}

void put_byte(proxy_handshake* h, uint8_t b) { h->out[h->out_size++] = b; }

void socks_greeting(proxy_handshake* h) {
    h->out_size = 0;
    put_byte(h, socks_version);
    if (h->proxy->with_credentials) {
        const uint8_t methods[] = {2, method_none, method_password};
        put(h, methods, sizeof methods);
    } else {
        const uint8_t methods[] = {1, method_none};
        put(h, methods, sizeof methods);
    }
    h->step = socks_method;
}

void socks_login_request(proxy_handshake* h) {
    h->out_size = 0;
    put_byte(h, login_version);
    put_byte(h, h->proxy->user_size);
    put(h, h->proxy->user, h->proxy->user_size);
    put_byte(h, h->proxy->password_size);
    put(h, h->proxy->password, h->proxy->password_size);
    h->step = socks_login;
}

void socks_connect_request(proxy_handshake* h) {
    h->out_size = 0;
    const uint8_t head[] = {socks_version, 1 /* CONNECT */, 0};
    put(h, head, sizeof head);
    uint32_t address;
    if (host_address(h->host, &address)) {
        put_byte(h, 1);
        put(h, &address, 4);  // network byte order already
    } else {
        const size_t n = std::strlen(h->host);
        put_byte(h, 3);
        put_byte(h, uint8_t(n));
        put(h, h->host, n);
    }
    put_byte(h, uint8_t(h->port >> 8));
    put_byte(h, uint8_t(h->port & 0xff));
    h->step = socks_connect;
}

size_t base64(const uint8_t* in, size_t size, char* out) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = 0;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t b = uint32_t(in[i]) << 16 | (i + 1 < size ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < size ? uint32_t(in[i + 2]) : 0);
        out[n++] = digits[b >> 18 & 63];
        out[n++] = digits[b >> 12 & 63];
        out[n++] = i + 1 < size ? digits[b >> 6 & 63] : '=';
        out[n++] = i + 2 < size ? digits[b & 63] : '=';
    }
    out[n] = '\0';
    return n;
}

void http_connect_request(proxy_handshake* h) {
    char target[host_name_max + 8];
    uint32_t address;
    if (host_address(h->host, &address)) {
        char dotted[16];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        std::snprintf(target, sizeof target, "%s:%u", dotted, unsigned(h->port));
    } else {
        std::snprintf(target, sizeof target, "%s:%u", h->host, unsigned(h->port));
    }
    char* out = reinterpret_cast<char*>(h->out);
    int n = std::snprintf(out, sizeof h->out, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target, target);
    if (h->proxy->with_credentials) {
        uint8_t joined[2 * proxy_secret_max + 1];
        std::memcpy(joined, h->proxy->user, h->proxy->user_size);
        joined[h->proxy->user_size] = ':';
        std::memcpy(joined + h->proxy->user_size + 1, h->proxy->password, h->proxy->password_size);
        char encoded[4 * (sizeof joined + 2) / 3 + 1];
        base64(joined, h->proxy->user_size + 1 + h->proxy->password_size, encoded);
        n += std::snprintf(out + n, sizeof h->out - size_t(n), "Proxy-Authorization: Basic %s\r\n", encoded);
    }
    n += std::snprintf(out + n, sizeof h->out - size_t(n), "\r\n");
    h->out_size = size_t(n);
    h->step = http_head;
}

const char* socks_reply_text(uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return nullptr;
    }
}

proxy_result take_socks_method(proxy_handshake* h, const uint8_t* in, size_t size) {
    if (size >= 1 && in[0] != socks_version)
        return not_its_protocol(h, 0, "it does not answer as a SOCKS5 proxy (its answer begins ", in, size);
    if (size < 2) return {proxy_verdict::need_more, 0};
    if (in[1] == method_none) {
        socks_connect_request(h);
        return {proxy_verdict::send, 2};
    }
    if (in[1] == method_password && h->proxy->with_credentials) {
        socks_login_request(h);
        return {proxy_verdict::send, 2};
    }
    if (in[1] == method_refused)
        return failed_after(h, proxy_verdict::proxy_failed, 2,
                            h->proxy->with_credentials
                                ? "it takes neither no login nor a user and password (SOCKS5 method 0xFF)"
                                : "it wants a login (SOCKS5 method 0xFF): give user:password@ before its host in "
                                  "LUMET_PROXY");
    return failed_after(
        h, proxy_verdict::proxy_failed, 2,
        std::string("it chose SOCKS5 login method ") + std::to_string(in[1]) + ", which lumet did not offer");
}

proxy_result take_socks_login(proxy_handshake* h, const uint8_t* in, size_t size) {
    if (size < 2) return {proxy_verdict::need_more, 0};
    if (in[0] != login_version)
        return not_its_protocol(h, 2, "its answer to the user and password is not SOCKS5's (it begins ", in, size);
    if (in[1] != 0)
        return failed_after(h, proxy_verdict::proxy_failed, 2,
                            std::string("it refused the user and password (SOCKS5 login status ") +
                                std::to_string(in[1]) + "): check them in LUMET_PROXY");
    socks_connect_request(h);
    return {proxy_verdict::send, 2};
}

proxy_result take_socks_connect(proxy_handshake* h, const uint8_t* in, size_t size) {
    if (size >= 1 && in[0] != socks_version)
        return not_its_protocol(h, 0, "its reply to the connect is not SOCKS5's (it begins ", in, size);
    if (size < 2) return {proxy_verdict::need_more, 0};
    const uint8_t code = in[1];
    if (code != 0) {
        // A failed reply is judged on its code: the address behind it tells nothing, and some
        // proxies close without sending it whole.
        const char* text = socks_reply_text(code);
        const std::string named =
            std::string("SOCKS5 reply ") + std::to_string(code) + ", " + (text ? text : "which SOCKS5 does not define");
        const bool hosts = text && code != 7;
        return failed_after(h, hosts ? proxy_verdict::host_failed : proxy_verdict::proxy_failed, 2,
                            hosts ? named : std::string("it gave ") + named);
    }
    if (size < 5) return {proxy_verdict::need_more, 0};
    size_t whole;
    switch (in[3]) {
        case 1: whole = 4 + 4 + 2; break;
        case 3: whole = 4 + 1 + size_t(in[4]) + 2; break;
        case 4: whole = 4 + 16 + 2; break;
        default:
            return failed_after(h, proxy_verdict::proxy_failed, 0,
                                std::string("its reply to the connect has address type ") + std::to_string(in[3]) +
                                    ", which SOCKS5 does not define");
    }
    if (size < whole) return {proxy_verdict::need_more, 0};
    h->step = finished;
    h->verdict = proxy_verdict::done;
    return {proxy_verdict::done, whole};
}

// The end of the answer's first line (the index of its '\n'), or of its head (the index after
// the empty line), or npos while not there.
size_t line_end(const uint8_t* in, size_t size) {
    const void* nl = std::memchr(in, '\n', size);
    return nl ? size_t(static_cast<const uint8_t*>(nl) - in) : std::string::npos;
}

size_t head_end(const uint8_t* in, size_t size) {
    for (size_t i = 0; i + 1 < size; ++i) {
        if (in[i] != '\n') continue;
        if (in[i + 1] == '\n') return i + 2;
        if (in[i + 1] == '\r' && i + 2 < size && in[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
}

proxy_result take_http_head(proxy_handshake* h, const uint8_t* in, size_t size) {
    static const char version[] = "HTTP/";
    const size_t known = size < 5 ? size : 5;
    if (std::memcmp(in, version, known) != 0)
        return not_its_protocol(h, 0, "it does not answer as an HTTP proxy (its answer begins ", in, size);
    // The limits are on where the line and the head end, not on what one read brought, so
    // that the verdict does not hang on how the answer was cut.
    const size_t first_end = line_end(in, size < proxy_head_max ? size : proxy_head_max);
    if (first_end == std::string::npos) {
        if (size >= proxy_head_max)
            return failed_after(h, proxy_verdict::proxy_failed, 0,
                                "its answer's first line is longer than 16384 bytes");
        return {proxy_verdict::need_more, 0};
    }
    // HTTP/1.1 SP 200 SP reason
    const char* line = reinterpret_cast<const char*>(in);
    const char* space = static_cast<const char*>(std::memchr(line, ' ', first_end));
    const size_t code_at = space ? size_t(space - line) + 1 : first_end;
    bool digits = code_at + 3 <= first_end;
    for (size_t i = code_at; digits && i < code_at + 3; ++i) digits = line[i] >= '0' && line[i] <= '9';
    if (!digits || (code_at + 3 < first_end && line[code_at + 3] != ' ' && line[code_at + 3] != '\r'))
        return not_its_protocol(h, 0, "its answer's first line is not HTTP's (", in, first_end);
    const int code = (line[code_at] - '0') * 100 + (line[code_at + 1] - '0') * 10 + (line[code_at + 2] - '0');
    size_t text_end = first_end;
    if (text_end > code_at + 3 && line[text_end - 1] == '\r') --text_end;
    const size_t text_at = code_at + 3 < text_end ? code_at + 4 : text_end;
    const size_t text_size = text_end - text_at < 80 ? text_end - text_at : 80;
    std::string named = std::string("HTTP ") + std::to_string(code);
    if (text_size > 0) named += std::string(" ") + printable_text(line + text_at, text_size);
    // 407 is the proxy's refusal of the login; some proxies (tinyproxy) say 401 for a wrong one.
    if (code == 407 || code == 401)
        return failed_after(h, proxy_verdict::proxy_failed, first_end + 1,
                            named + (h->proxy->with_credentials
                                         ? ": it refused the user and password; check them in LUMET_PROXY"
                                         : ": it wants a login; give user:password@ before its host in LUMET_PROXY"));
    if (code < 100 || code >= 300) return failed_after(h, proxy_verdict::host_failed, first_end + 1, named);
    // A success or an interim answer: the bytes after its head are the next answer's or the
    // server's.
    const size_t end = head_end(in, size < proxy_head_max ? size : proxy_head_max);
    if (end == std::string::npos) {
        if (size >= proxy_head_max)
            return failed_after(h, proxy_verdict::proxy_failed, 0, "its answer's head is longer than 16384 bytes");
        return {proxy_verdict::need_more, 0};
    }
    if (code < 200) {
        const proxy_result next = take_http_head(h, in + end, size - end);
        return {next.verdict, end + next.used};
    }
    h->step = finished;
    h->verdict = proxy_verdict::done;
    return {proxy_verdict::done, end};
}

} // namespace

proxy_verdict proxy_begin(proxy_handshake* h, const proxy_setting* proxy, const char* host, uint16_t port) {
    h->proxy = proxy;
    h->port = port;
    h->out_size = 0;
    h->verdict = proxy_verdict::send;
    h->reason[0] = '\0';
    std::snprintf(h->host, sizeof h->host, "%s", host);
    // The host goes into the request as it is: a byte that the proxy could read as the end
    // of it, or as more of the request, is refused here.
    for (const char* c = host; *c; ++c)
        if (uint8_t(*c) <= ' ' || uint8_t(*c) >= 0x7f)
            return failed(h, proxy_verdict::host_failed, "the name holds a byte that cannot go to a proxy");
    if (proxy->kind == proxy_kind::http)
        http_connect_request(h);
    else
        socks_greeting(h);
    return proxy_verdict::send;
}

proxy_result proxy_take(proxy_handshake* h, const uint8_t* in, size_t size) {
    switch (h->step) {
        case socks_method: return take_socks_method(h, in, size);
        case socks_login: return take_socks_login(h, in, size);
        case socks_connect: return take_socks_connect(h, in, size);
        case http_head: return take_http_head(h, in, size);
        default: return {h->verdict, 0};
    }
}

bool proxy_host_asked(const proxy_handshake* h) { return h->step == socks_connect || h->step == http_head; }

proxy_verdict proxy_closed(proxy_handshake* h) {
    if (h->step == finished) return h->verdict;
    return failed(h, proxy_verdict::proxy_failed, "it closed the connection before its answer was whole");
}
