// The proxy handshake on any answer of an untrusted proxy, for each kind of proxy and target.
// The input's first byte picks the kind, the next ones where the answer is cut into reads;
// the rest is the answer stream. Each read is given in a heap block of exactly its size, so a
// read beyond it is caught. Checks: used never passes the bytes given; the same requests and
// verdict whether the stream comes whole or in the pieces; the same answer length on done,
// and that length is the one the protocol gives; a final verdict stays; a failure says why
// and never shows the password.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/proxy_handshake.h"
#include "link/proxy_setting.h"

namespace {

const char password[] = "Pw-k3Q7";

struct kind {
    const char* url;
    const char* host;
};

const kind kinds[] = {
    {"socks5://127.0.0.3:1080", "orvix02.example"},
    {"socks5://127.0.0.3:1080", "10.0.0.2"},
    {"socks5h://user:Pw-k3Q7@127.0.0.3:1080", "orvix02.example"},
    {"socks5h://user:Pw-k3Q7@127.0.0.3:1080", "10.0.0.2"},
    {"http://127.0.0.4:3128", "orvix02.example"},
    {"http://user:Pw-k3Q7@127.0.0.4:3128", "orvix02.example"},
    {"http://127.0.0.4:3128", "10.0.0.2"},
    {"http://user:Pw-k3Q7@127.0.0.4:3128", "10.0.0.2"},
};
constexpr size_t kind_count = sizeof kinds / sizeof kinds[0];

std::vector<proxy_setting> parsed_settings() {
    std::vector<proxy_setting> all(kind_count);
    for (size_t i = 0; i < kind_count; ++i) {
        std::string error;
        if (!parse_proxy_setting(kinds[i].url, &all[i], &error)) std::abort();
    }
    return all;
}

const std::vector<proxy_setting> settings = parsed_settings();

bool final_verdict(proxy_verdict v) {
    return v == proxy_verdict::done || v == proxy_verdict::host_failed || v == proxy_verdict::proxy_failed;
}

struct outcome {
    proxy_verdict verdict;
    size_t used;       // of the stream, the proxy's answer
    std::string sent;  // every request, in order
    std::string reason;
};

// One call, on a heap copy of exactly the unused bytes.
proxy_result take(proxy_handshake* h, const std::string& unused) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[unused.size()]);
    std::memcpy(block.get(), unused.data(), unused.size());
    const proxy_result r = proxy_take(h, block.get(), unused.size());
    if (r.used > unused.size()) std::abort();
    if (r.verdict == proxy_verdict::send && (h->out_size == 0 || h->out_size > sizeof h->out)) std::abort();
    return r;
}

// Plays the stream in pieces of the given sizes (the last one takes the rest); its end closes
// the connection. After a send the bytes not used are given again at once: they may hold the
// next answer already.
outcome play(const proxy_setting& p, const char* host, const std::string& stream, const std::vector<size_t>& pieces) {
    proxy_handshake h;
    if (proxy_begin(&h, &p, host, 6668) != proxy_verdict::send) std::abort();
    outcome o = {proxy_verdict::need_more, 0, std::string(reinterpret_cast<const char*>(h.out), h.out_size), ""};
    std::string unused;
    size_t given = 0;
    for (size_t piece = 0; piece <= pieces.size(); ++piece) {
        const size_t n = piece < pieces.size() ? pieces[piece] : stream.size() - given;
        unused.append(stream, given, n);
        given += n;
        proxy_result r;
        do {
            r = take(&h, unused);
            unused.erase(0, r.used);
            o.used += r.used;
            if (r.verdict == proxy_verdict::send) o.sent.append(reinterpret_cast<const char*>(h.out), h.out_size);
        } while (r.verdict == proxy_verdict::send);
        o.verdict = r.verdict;
        if (final_verdict(r.verdict)) break;
    }
    if (o.verdict == proxy_verdict::need_more) {
        o.verdict = proxy_closed(&h);
        if (o.verdict != proxy_verdict::proxy_failed) std::abort();
    }
    if (o.verdict != proxy_verdict::done) {
        o.reason = h.reason;
        if (o.reason.empty()) std::abort();
    }
    // The verdict stays, whatever comes after it, and takes nothing more.
    for (int again = 0; again < 2; ++again) {
        const proxy_result r = take(&h, unused + "\x05\x00HTTP/1.1 200 OK\r\n\r\n");
        if (r.verdict != o.verdict || r.used != 0) std::abort();
    }
    if (proxy_closed(&h) != o.verdict || o.reason != h.reason) std::abort();
    return o;
}

// The length of a whole SOCKS5 answer that opens the way, or 0 when the stream holds none.
size_t socks_answer_length(const std::string& s, bool with_login) {
    const auto at = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : 0x100; };
    if (at(0) != 5) return 0;
    size_t i = 2;
    if (at(1) == 2 && with_login) {
        if (at(2) != 1 || at(3) != 0) return 0;
        i = 4;
    } else if (at(1) != 0) {
        return 0;
    }
    if (at(i) != 5 || at(i + 1) != 0) return 0;
    size_t whole;
    switch (at(i + 3)) {
        case 1: whole = 10; break;
        case 3: whole = at(i + 4) < 0x100 ? 7 + size_t(at(i + 4)) : 0; break;
        case 4: whole = 22; break;
        default: return 0;
    }
    return whole && i + whole <= s.size() ? i + whole : 0;
}

// An HTTP answer that opens the way ends with a head whose first line has a 2xx code and
// which ends with an empty line.
bool http_answer(const std::string& answer) {
    if (answer.compare(0, 5, "HTTP/") != 0) return false;
    const bool ends = (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) ||
                      (answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "\n\r\n") == 0);
    if (!ends) return false;
    size_t last = 0;  // the start of the last head
    for (size_t i = 0; i + 5 <= answer.size() - 2; ++i)
        if ((i == 0 || answer[i - 1] == '\n') && answer.compare(i, 5, "HTTP/") == 0 &&
            (i == 0 || answer[i - 2] == '\n' || (i >= 3 && answer.compare(i - 3, 3, "\n\r\n") == 0)))
            last = i;
    const size_t space = answer.find(' ', last);
    return space != std::string::npos && space + 1 < answer.size() && answer[space + 1] == '2';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t k = data[0] % kind_count;
    const size_t cuts = data[1] % 16;
    if (size < 2 + 2 * cuts) return 0;
    const std::string stream(reinterpret_cast<const char*>(data) + 2 + 2 * cuts, size - 2 - 2 * cuts);
    std::vector<size_t> pieces;
    size_t left = stream.size();
    for (size_t i = 0; i < cuts; ++i) {
        const size_t n = (size_t(data[2 + 2 * i]) | size_t(data[3 + 2 * i]) << 8) % (left + 1);
        pieces.push_back(n);
        left -= n;
    }
    const proxy_setting& p = settings[k];
    const outcome whole = play(p, kinds[k].host, stream, {});
    const outcome cut = play(p, kinds[k].host, stream, pieces);
    if (whole.verdict != cut.verdict || whole.sent != cut.sent) std::abort();
    for (const outcome* o : {&whole, &cut})
        if (o->reason.find(password) != std::string::npos && stream.find(password) == std::string::npos)
            std::abort();
    if (whole.verdict != proxy_verdict::done) return 0;
    if (whole.used != cut.used) std::abort();
    if (p.kind == proxy_kind::http) {
        if (!http_answer(stream.substr(0, whole.used))) std::abort();
    } else if (whole.used != socks_answer_length(stream, p.with_credentials)) {
        std::abort();
    }
    return 0;
}
