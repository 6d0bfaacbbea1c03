// The proxy handshake codec: what lumet sends a SOCKS5 or HTTP proxy, and its verdict on every
// answer, given whole and cut into single bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/proxy_handshake.h"
#include "link/proxy_setting.h"

namespace {

using namespace std::string_literals;

proxy_setting proxy(const char* url) {
    proxy_setting p;
    std::string error;
    EXPECT_TRUE(parse_proxy_setting(url, &p, &error)) << error;
    return p;
}

struct outcome {
    proxy_verdict verdict;
    std::string sent;    // every request, in order
    std::string reason;  // after a failure
    std::string rest;    // after done: the server's bytes
};

// Plays the proxy's whole answer stream to the codec, at most step bytes more at a time, as
// a socket's reads would bring it; the stream's end closes the connection.
outcome play(const proxy_setting& p, const char* host, uint16_t port, const std::string& answers, size_t step) {
    proxy_handshake h;
    outcome o = {proxy_begin(&h, &p, host, port), "", "", ""};
    if (o.verdict != proxy_verdict::send) {
        o.reason = h.reason;
        return o;
    }
    o.sent.append(reinterpret_cast<const char*>(h.out), h.out_size);
    std::string unused;
    size_t given = 0;
    for (;;) {
        const size_t n = answers.size() - given < step ? answers.size() - given : step;
        unused += answers.substr(given, n);
        given += n;
        const proxy_result r = proxy_take(&h, reinterpret_cast<const uint8_t*>(unused.data()), unused.size());
        EXPECT_LE(r.used, unused.size());
        unused.erase(0, r.used);
        o.verdict = r.verdict;
        if (r.verdict == proxy_verdict::send) {
            o.sent.append(reinterpret_cast<const char*>(h.out), h.out_size);
            continue;
        }
        if (r.verdict == proxy_verdict::need_more && given < answers.size()) continue;
        if (r.verdict == proxy_verdict::need_more) o.verdict = proxy_closed(&h);
        if (o.verdict == proxy_verdict::done)
            o.rest = unused + answers.substr(given);
        else
            o.reason = h.reason;
        return o;
    }
}

// A proxy's answer, what the codec must send and say for it.
struct answer_row {
    const char* what;
    const proxy_setting* p;
    const char* host;
    std::string answers;
    proxy_verdict verdict;
    std::string sent;
    std::string reason;       // or, after done, the server's bytes behind the answer
    std::string singly = "";  // the reason when the bytes come one at a time, if it differs
};

// Each row played a byte at a time and whole (up to whole bytes a read).
template <size_t n>
void play_each_way(const answer_row (&rows)[n], size_t whole) {
    for (const answer_row& r : rows) {
        for (const size_t step : {size_t(1), whole}) {
            const outcome o = play(*r.p, r.host, 6668, r.answers, step);
            EXPECT_EQ(o.verdict, r.verdict) << r.what << ", " << step << " at a time: " << o.reason;
            EXPECT_EQ(o.sent, r.sent) << r.what << ", " << step << " at a time";
            const std::string& expected = step == 1 && !r.singly.empty() ? r.singly : r.reason;
            EXPECT_EQ(r.verdict == proxy_verdict::done ? o.rest : o.reason, expected) << r.what << ", " << step;
        }
    }
}

const std::string greet = "\x05\x01\x00"s;
const std::string greet_login = "\x05\x02\x00\x02"s;
const std::string login = "\x01\x04user\x06s3cr:t"s;
const std::string connect_name = "\x05\x01\x00\x03\x0Forvix02.example\x1a\x0c"s;  // port 6668
const std::string chose_none = "\x05\x00"s;
const std::string chose_login = "\x05\x02"s;
const std::string login_ok = "\x01\x00"s;
const std::string bound_v4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
const std::string frame = "\x00\x0a\x01\x02\x03\x04\x05\x06\x07\x08\x01\x00"s;  // a server's first frame

std::string socks_reply(uint8_t code) { return "\x05"s + char(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

} // namespace

TEST(ProxyHandshake, SocksRequestsAndEveryReplyCode) {
    const proxy_setting open = proxy("socks5://127.0.0.3:1080");
    const proxy_setting with_login = proxy("socks5h://user:s3cr%3At@127.0.0.3:1080");
    const answer_row rows[] = {
        {"no login, a name", &open, "orvix02.example", chose_none + bound_v4, proxy_verdict::done, greet + connect_name,
         ""},
        {"login, a name", &with_login, "orvix02.example", chose_login + login_ok + bound_v4, proxy_verdict::done,
         greet_login + login + connect_name, ""},
        {"login offered, none chosen", &with_login, "orvix02.example", chose_none + bound_v4, proxy_verdict::done,
         greet_login + connect_name, ""},
        {"a dotted address as an address", &open, "10.258", chose_none + bound_v4, proxy_verdict::done,
         greet + "\x05\x01\x00\x01\x0a\x00\x01\x02\x1a\x0c"s, ""},
        {"server bytes behind the reply", &open, "orvix02.example", chose_none + bound_v4 + frame, proxy_verdict::done,
         greet + connect_name, frame},
        {"bound to a name", &open, "orvix02.example", chose_none + "\x05\x00\x00\x03\x04host\x00\x50"s + frame,
         proxy_verdict::done, greet + connect_name, frame},
        {"bound to IPv6", &open, "orvix02.example", chose_none + "\x05\x00\x00\x04"s + std::string(18, '\x01') + frame,
         proxy_verdict::done, greet + connect_name, frame},
        {"reply 1", &open, "orvix02.example", chose_none + socks_reply(1), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 1, general SOCKS server failure"},
        {"reply 2", &open, "orvix02.example", chose_none + socks_reply(2), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 2, connection not allowed by ruleset"},
        {"reply 3", &open, "orvix02.example", chose_none + socks_reply(3), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 3, network unreachable"},
        {"reply 4", &open, "orvix02.example", chose_none + socks_reply(4), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 4, host unreachable"},
        {"reply 5", &open, "orvix02.example", chose_none + socks_reply(5), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 5, connection refused"},
        {"reply 6", &open, "orvix02.example", chose_none + socks_reply(6), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 6, TTL expired"},
        {"reply 7 is the proxy's", &open, "orvix02.example", chose_none + socks_reply(7), proxy_verdict::proxy_failed,
         greet + connect_name, "it gave SOCKS5 reply 7, command not supported"},
        {"reply 8", &open, "orvix02.example", chose_none + socks_reply(8), proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 8, address type not supported"},
        {"reply 9", &open, "orvix02.example", chose_none + socks_reply(9), proxy_verdict::proxy_failed,
         greet + connect_name, "it gave SOCKS5 reply 9, which SOCKS5 does not define"},
        {"a failed reply cut short", &open, "orvix02.example", chose_none + "\x05\x05"s, proxy_verdict::host_failed,
         greet + connect_name, "SOCKS5 reply 5, connection refused"},
        {"no method, no login given", &open, "orvix02.example", "\x05\xff"s, proxy_verdict::proxy_failed, greet,
         "it wants a login (SOCKS5 method 0xFF): give user:password@ before its host in LUMET_PROXY"},
        {"no method, login given", &with_login, "orvix02.example", "\x05\xff"s, proxy_verdict::proxy_failed,
         greet_login, "it takes neither no login nor a user and password (SOCKS5 method 0xFF)"},
        {"a method not offered", &open, "orvix02.example", "\x05\x02"s, proxy_verdict::proxy_failed, greet,
         "it chose SOCKS5 login method 2, which lumet did not offer"},
        {"the login refused", &with_login, "orvix02.example", chose_login + "\x01\x01"s, proxy_verdict::proxy_failed,
         greet_login + login, "it refused the user and password (SOCKS5 login status 1): check them in LUMET_PROXY"},
        {"a login answer not RFC 1929's", &with_login, "orvix02.example", chose_login + "\x05\x00"s,
         proxy_verdict::proxy_failed, greet_login + login,
         "its answer to the user and password is not SOCKS5's (it begins \"\\x05\\x00\")"},
        {"an unknown address type", &open, "orvix02.example", chose_none + "\x05\x00\x00\x07\x00"s,
         proxy_verdict::proxy_failed, greet + connect_name,
         "its reply to the connect has address type 7, which SOCKS5 does not define"},
        {"an HTTP proxy", &open, "orvix02.example", "HTTP/1.1 400 Bad Request\r\n\r\n", proxy_verdict::proxy_failed,
         greet, "it does not answer as a SOCKS5 proxy (its answer begins \"HTTP/1.1 400 Bad\")",
         "it does not answer as a SOCKS5 proxy (its answer begins \"H\")"},
        {"the chat server itself", &open, "orvix02.example", frame, proxy_verdict::proxy_failed, greet,
         "it does not answer as a SOCKS5 proxy (its answer begins \"\\x00\\x0a\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08"
         "\\x01\\x00\")",
         "it does not answer as a SOCKS5 proxy (its answer begins \"\\x00\")"},
        {"closed before the reply", &open, "orvix02.example", chose_none + "\x05\x00\x00\x01\x7f"s,
         proxy_verdict::proxy_failed, greet + connect_name, "it closed the connection before its answer was whole"},
        {"closed at once", &open, "orvix02.example", "", proxy_verdict::proxy_failed, greet,
         "it closed the connection before its answer was whole"},
        {"a name that would break the request", &open, "a\r\nb", "", proxy_verdict::host_failed, "",
         "the name holds a byte that cannot go to a proxy"},
    };
    play_each_way(rows, 4096);
}

TEST(ProxyHandshake, HttpConnectAndEveryKindOfAnswer) {
    const proxy_setting open = proxy("http://127.0.0.4:3128");
    const proxy_setting with_login = proxy("http://user:s3cr%3At@127.0.0.4:3128");
    const std::string connect = "CONNECT orvix02.example:6668 HTTP/1.1\r\nHost: orvix02.example:6668\r\n\r\n";
    // base64("user:s3cr:t")
    const std::string connect_login =
        "CONNECT orvix02.example:6668 HTTP/1.1\r\nHost: orvix02.example:6668\r\n"
        "Proxy-Authorization: Basic dXNlcjpzM2NyOnQ=\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const answer_row rows[] = {
        {"no login", &open, "orvix02.example", ok, proxy_verdict::done, connect, ""},
        {"Basic login", &with_login, "orvix02.example", ok, proxy_verdict::done, connect_login, ""},
        {"a dotted address, written out", &open, "0x7f.2", ok, proxy_verdict::done,
         "CONNECT 127.0.0.2:6668 HTTP/1.1\r\nHost: 127.0.0.2:6668\r\n\r\n", ""},
        {"server bytes behind the answer", &open, "orvix02.example",
         "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n" + frame, proxy_verdict::done, connect, frame},
        {"bare line ends", &open, "orvix02.example", "HTTP/1.0 200 OK\nVia: y\n\n" + frame, proxy_verdict::done,
         connect, frame},
        {"an interim answer first", &open, "orvix02.example", "HTTP/1.1 100 Continue\r\n\r\n" + ok + frame,
         proxy_verdict::done, connect, frame},
        {"403 with a body", &open, "orvix02.example", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nNo access",
         proxy_verdict::host_failed, connect, "HTTP 403 Forbidden"},
        {"502", &open, "orvix02.example", "HTTP/1.1 502 Bad Gateway\r\n\r\n", proxy_verdict::host_failed, connect,
         "HTTP 502 Bad Gateway"},
        {"a redirection", &open, "orvix02.example", "HTTP/1.1 301 Moved\r\nLocation: x\r\n\r\n",
         proxy_verdict::host_failed, connect, "HTTP 301 Moved"},
        {"no reason text", &open, "orvix02.example", "HTTP/1.1 500\r\n\r\n", proxy_verdict::host_failed, connect,
         "HTTP 500"},
        {"a reason with escapes", &open, "orvix02.example", "HTTP/1.1 503 No\x1b[2J\r\n\r\n",
         proxy_verdict::host_failed, connect, "HTTP 503 No\\x1b[2J"},
        {"407 without a login", &open, "orvix02.example",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", proxy_verdict::proxy_failed,
         connect,
         "HTTP 407 Proxy Authentication Required: it wants a login; give user:password@ before its host in "
         "LUMET_PROXY"},
        {"407 with a login", &with_login, "orvix02.example", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         proxy_verdict::proxy_failed, connect_login,
         "HTTP 407 Proxy Authentication Required: it refused the user and password; check them in LUMET_PROXY"},
        {"401 for a wrong login", &with_login, "orvix02.example", "HTTP/1.0 401 Unauthorized\r\n\r\n",
         proxy_verdict::proxy_failed, connect_login,
         "HTTP 401 Unauthorized: it refused the user and password; check them in LUMET_PROXY"},
        {"a SOCKS5 proxy", &open, "orvix02.example", "\x05\xff"s, proxy_verdict::proxy_failed, connect,
         "it does not answer as an HTTP proxy (its answer begins \"\\x05\\xff\")",
         "it does not answer as an HTTP proxy (its answer begins \"\\x05\")"},
        {"the chat server itself", &open, "orvix02.example", frame, proxy_verdict::proxy_failed, connect,
         "it does not answer as an HTTP proxy (its answer begins \"\\x00\\x0a\\x01\\x02\\x03\\x04\\x05\\x06\\x07"
         "\\x08\\x01\\x00\")",
         "it does not answer as an HTTP proxy (its answer begins \"\\x00\")"},
        {"HTTP-like but not", &open, "orvix02.example", "HTTP/1.1 2x0 OK\r\n\r\n", proxy_verdict::proxy_failed, connect,
         "its answer's first line is not HTTP's (\"HTTP/1.1 2x0 OK\\x0d\")"},
        {"closed in the head", &open, "orvix02.example", "HTTP/1.1 200 OK\r\nVia:", proxy_verdict::proxy_failed,
         connect, "it closed the connection before its answer was whole"},
        {"a head without end", &open, "orvix02.example", "HTTP/1.1 200 OK\r\n" + std::string(proxy_head_max, 'x'),
         proxy_verdict::proxy_failed, connect, "its answer's head is longer than 16384 bytes"},
        // The limits hold however the answer is cut: here it comes whole, or a byte at a time.
        {"a head that ends past its limit", &open, "orvix02.example",
         "HTTP/1.1 200 OK\r\n" + std::string(proxy_head_max, 'x') + "\r\n\r\n" + frame, proxy_verdict::proxy_failed,
         connect, "its answer's head is longer than 16384 bytes"},
        {"a first line that ends past its limit", &open, "orvix02.example",
         "HTTP/1.1 200 " + std::string(proxy_head_max, 'x') + "\r\n\r\n", proxy_verdict::proxy_failed, connect,
         "its answer's first line is longer than 16384 bytes"},
        {"a head as long as its limit", &open, "orvix02.example",
         "HTTP/1.1 200 OK\r\nVia: " + std::string(proxy_head_max - 17 - 5 - 4, 'x') + "\r\n\r\n" + frame,
         proxy_verdict::done, connect, frame},
    };
    play_each_way(rows, 65536);
}

// After its verdict the codec takes nothing more, and neither more bytes nor the connection's
// end change what it said.
TEST(ProxyHandshake, AVerdictStays) {
    const proxy_setting socks = proxy("socks5://127.0.0.3:1080");
    const proxy_setting http = proxy("http://127.0.0.4:3128");
    struct row {
        const char* what;
        const proxy_setting* p;
        const char* host;
        std::string answers;  // given whole; empty: the connection ends at once
        proxy_verdict verdict;
    };
    const row rows[] = {
        {"done", &socks, "orvix02.example", chose_none + bound_v4, proxy_verdict::done},
        {"the host failed", &socks, "orvix02.example", chose_none + socks_reply(5), proxy_verdict::host_failed},
        {"the proxy failed", &socks, "orvix02.example", "\x05\xff"s, proxy_verdict::proxy_failed},
        {"closed", &socks, "orvix02.example", "", proxy_verdict::proxy_failed},
        {"HTTP done", &http, "orvix02.example", "HTTP/1.1 200 OK\r\n\r\n", proxy_verdict::done},
        {"HTTP 502", &http, "orvix02.example", "HTTP/1.1 502 Bad Gateway\r\n\r\n", proxy_verdict::host_failed},
        {"HTTP 407", &http, "orvix02.example", "HTTP/1.1 407 Login\r\n\r\n", proxy_verdict::proxy_failed},
        {"a name refused at the start", &http, "a b", "", proxy_verdict::host_failed},
    };
    const std::string more = chose_none + bound_v4 + "HTTP/1.1 200 OK\r\n\r\n";
    for (const row& r : rows) {
        proxy_handshake h;
        proxy_verdict v = proxy_begin(&h, r.p, r.host, 6668);
        std::string unused = r.answers;
        while (v == proxy_verdict::send && !unused.empty()) {
            const proxy_result taken = proxy_take(&h, reinterpret_cast<const uint8_t*>(unused.data()), unused.size());
            unused.erase(0, taken.used);
            v = taken.verdict;
        }
        if (v == proxy_verdict::send || v == proxy_verdict::need_more) v = proxy_closed(&h);
        ASSERT_EQ(v, r.verdict) << r.what;
        const std::string reason = h.reason;
        for (int again = 0; again < 2; ++again) {
            const proxy_result later = proxy_take(&h, reinterpret_cast<const uint8_t*>(more.data()), more.size());
            EXPECT_EQ(later.verdict, r.verdict) << r.what;
            EXPECT_EQ(later.used, 0u) << r.what;
            EXPECT_EQ(proxy_closed(&h), r.verdict) << r.what;
            EXPECT_EQ(h.reason, reason) << r.what;
        }
    }
}
