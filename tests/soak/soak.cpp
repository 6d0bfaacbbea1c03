// Soak: many IRC clients at once through a running lumet, against a fake chat server that
// injects faults. Every client line must reach the server whole, in order, exactly once,
// and every server text must reach its client; connections the faults cut must carry
// nothing wrong up to the cut. Afterwards lumet must still accept, with its descriptors and
// threads back where they started.
//
//   soak [--clients N] [--seconds S] [--seed X] [--lumet PATH] [--quiet]
//
// The server's hosts are the default family of the host template 0x7f.0x%02d09 (number k
// gives 127.0.k-as-hex.9: 02 is 127.0.2.9, 10 is 127.0.16.9, 100 is 127.1.0.9), so the
// rotation is exercised without any name lookup. Hosts whose number leaves 2 modulo 3
// refuse connections, and the host in use is taken down now and then, so the rotation
// moves on under load.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/frame_units.h"
#include "link/ipv4_text.h"
#include "platform/net.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/process_info.h"
#include "support/sockets.h"

namespace {

// ---- settings and figures -------------------------------------------------------------

struct soak_options {
    int clients = 200;
    int seconds = 60;
    uint64_t seed = 1;
    std::string lumet = program_path();
    bool quiet = false;
};
soak_options options;

constexpr const char* host_template = "0x7f.0x%02d09";
constexpr size_t max_line = 70000;
constexpr int session_limit_ms = 90000;  // a session that takes longer is stuck

struct soak_figures {
    std::atomic<long> sessions{0}, sessions_complete{0};
    std::atomic<long> lines_sent{0}, bytes_sent{0}, lines_received{0}, bytes_received{0}, frames_received{0};
    std::atomic<long> split_lines{0};  // lines longer than one frame holds
    std::atomic<long> cut_lines_passed{0};  // the last bytes of a client's cut line, passed on
    std::atomic<long> texts_sent{0}, text_bytes_sent{0}, text_bytes_received{0};
    std::atomic<long> server_resets{0}, server_closes{0}, client_cuts{0}, cuts_before_welcome{0};
    std::atomic<long> malformed_length_one{0}, malformed_plain_beyond{0}, malformed_stray{0}, empty_frames{0};
    std::atomic<long> host_downs{0}, refused{0}, lumet_connections{0}, lumet_disconnections{0};
    std::atomic<long> waiting_notices{0};  // lumet's word to a client waiting for a server
    std::atomic<long> lines_lost{0}, text_bytes_lost{0}, content_errors{0}, stuck_sessions{0};
};
soak_figures figures;

std::mutex error_lock;
std::vector<std::string> error_samples;

void record_error(std::atomic<long>* counter, const std::string& what) {
    ++*counter;
    std::lock_guard<std::mutex> hold(error_lock);
    if (error_samples.size() < 20) error_samples.push_back(what);
}

std::atomic<bool> time_up{false};
std::atomic<long long> last_host_down{-100000};

// ---- what each session does, from its seed ----------------------------------------------

struct rng {
    uint64_t state;
};

uint64_t next(rng* r) {  // splitmix64
    uint64_t z = (r->state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

size_t below(rng* r, size_t n) { return size_t(next(r) % n); }

enum fault_kind { fault_none, fault_server_reset, fault_server_close, fault_client_cut };

struct session_plan {
    int lines;           // payload lines the client sends
    fault_kind fault;
    int fault_line;      // the fault strikes after (server) or during (client) this line, 0-based
    rng up;              // the client's lines
    rng down;            // the server's texts
    rng server_choices;  // malformed frames, where faults cut
    rng client_choices;
};

session_plan make_plan(uint32_t id, uint32_t session, bool clean) {
    rng r = {options.seed * 0x100000001b3ull ^ (uint64_t(id) << 32 | session)};
    session_plan p;
    p.lines = 3 + int(below(&r, 23));
    const size_t roll = below(&r, 100);
    p.fault = clean || roll >= 24 ? fault_none : roll < 8 ? fault_server_reset : roll < 16 ? fault_server_close
                                                                                        : fault_client_cut;
    p.fault_line = int(below(&r, size_t(p.lines)));
    p.up = {next(&r)};
    p.down = {next(&r)};
    p.server_choices = {next(&r)};
    p.client_choices = {next(&r)};
    return p;
}

size_t pick_length(rng* r, size_t most) {
    const size_t roll = below(r, 100);
    size_t n;
    if (roll < 40) n = 1 + below(r, 100);
    else if (roll < 70) n = 100 + below(r, 3900);
    else if (roll < 90) n = 4000 + below(r, frame_max_plain - 4000);
    else n = frame_max_plain - 8 + below(r, most - (frame_max_plain - 8));
    return n < most ? n : most;
}

// Any bytes but the newline: printable text, raw bytes with zeros and high bytes, or both.
void fill_bytes(rng* r, char* out, size_t n) {
    const size_t kind = below(r, 3);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = next(r);
        for (size_t k = i; k < n && k < i + 8; ++k, v >>= 8) {
            uint8_t c = uint8_t(v);
            if (kind == 0 || (kind == 2 && (c & 1))) c = uint8_t(' ' + c % 95);
            if (c == '\n') c = 0;
            out[k] = char(c);
        }
    }
}

// A client line of 1 to 70000 bytes that ends with a newline, sometimes with CR before it.
void make_line(rng* r, std::string* line) {
    const size_t n = pick_length(r, max_line);
    line->resize(n);
    fill_bytes(r, line->data(), n - 1);
    if (n >= 2 && below(r, 2)) (*line)[n - 2] = '\r';
    (*line)[n - 1] = '\n';
}

// A server text: one frame's worth of any bytes.
void make_text(rng* r, std::string* text) {
    const size_t n = pick_length(r, frame_max_plain);
    text->resize(n);
    fill_bytes(r, text->data(), n);
}

std::string hello_line(uint32_t id, uint32_t session) {
    return "SOAK " + std::to_string(id) + " " + std::to_string(session) + "\r\n";
}
std::string welcome_text(uint32_t id, uint32_t session) {
    return ":soak 001 " + std::to_string(id) + " " + std::to_string(session) + " :welcome\r\n";
}
const std::string end_line = "QUIT :soak done\r\n";
const std::string done_text = ":soak ERROR :closing link\r\n";

// ---- the fake chat server -----------------------------------------------------------------

const blowfish_tables& tables() {
    static const blowfish_tables t = default_subkey_tables();
    return t;
}

std::string frame_of(const std::string& text) {
    std::vector<uint8_t> buf(frame_head_size + text.size() + frame_tail_room);
    const size_t total = write_frame(tables(), text.data(), text.size(), buf.data());
    return std::string(reinterpret_cast<const char*>(buf.data()), total);
}

// A frame lumet must pass nothing of, and go on.
std::string malformed_frame(rng* r) {
    switch (below(r, 4)) {
        case 0:
            ++figures.malformed_length_one;
            return std::string("\x00\x01", 2) + char(next(r));
        case 1: {
            ++figures.malformed_plain_beyond;
            std::string f = frame_of(std::string(1 + below(r, 40), 'z'));
            const size_t blocks = (uint8_t(f[0]) << 8 | uint8_t(f[1])) - 2;
            const size_t claimed = blocks + 1 + below(r, 65535 - blocks);
            f[f.size() - 2] = char(claimed & 0xff);
            f[f.size() - 1] = char(claimed >> 8);
            return f;
        }
        case 2: {
            ++figures.malformed_stray;  // no whole block, a plain length beyond the stray bytes
            const size_t stray = 1 + below(r, 7);
            std::string f = {char(0), char(stray + 2)};
            for (size_t i = 0; i < stray; ++i) f += char(next(r));
            f += char(0xff);
            f += char(0xff);
            return f;
        }
        default:
            ++figures.empty_frames;  // a zero frame length, then a plain length 0 frame
            return std::string("\x00\x00\x00\x02\x00\x00", 6);
    }
}

struct server_connection {
    int fd;
    std::unique_ptr<frame_reader> frames;
    std::string out;
    size_t out_sent = 0;
    bool greeted = false;
    uint32_t id = 0, session = 0;
    session_plan plan;
    int line_index = 0;
    std::string line;     // the client line expected now
    size_t line_at = 0;   // how much of it has arrived
    bool ended = false;   // END seen and the closing text queued
    bool cut = false;     // the client's cut line has arrived, as far as it went
};

std::string who(const server_connection* c) {
    return "client " + std::to_string(c->id) + " session " + std::to_string(c->session);
}

void queue_reply(server_connection* c) {
    rng* choices = &c->plan.server_choices;
    if (below(choices, 100) < 20) c->out += malformed_frame(choices);
    std::string text;
    make_text(&c->plan.down, &text);
    c->out += frame_of(text);
    ++figures.texts_sent;
    figures.text_bytes_sent += long(text.size());
}

// Checks one frame from lumet against the line expected. False ends the connection.
bool take_client_text(server_connection* c, const std::string& text) {
    ++figures.frames_received;
    if (!c->greeted) {
        unsigned id, session;
        char tail[3] = {};
        if (std::sscanf(text.c_str(), "SOAK %u %u%2c", &id, &session, tail) != 3 || text != hello_line(id, session)) {
            record_error(&figures.content_errors, "first frame is no hello: " + text.substr(0, 40));
            return false;
        }
        c->greeted = true;
        c->id = id;
        c->session = session;
        c->plan = make_plan(id, session, id >= uint32_t(options.clients));
        c->out += frame_of(welcome_text(id, session));
        make_line(&c->plan.up, &c->line);
        return true;
    }
    if (c->ended || c->cut) {
        record_error(&figures.content_errors, who(c) + ": a frame after the last line");
        return false;
    }
    if (c->line_index == c->plan.lines) {
        if (text != end_line) {
            record_error(&figures.content_errors, who(c) + ": more lines than were sent");
            return false;
        }
        c->out += frame_of(done_text);
        c->ended = true;
        return true;
    }
    // A line longer than a frame holds comes as frames of 65528 bytes and the rest.
    const size_t left = c->line.size() - c->line_at;
    const size_t chunk = left < frame_max_plain ? left : frame_max_plain;
    // A client that cut its line short and closed: the bytes it sent come as its last frame.
    const bool cut_line = c->plan.fault == fault_client_cut && c->line_index == c->plan.fault_line;
    if (cut_line && text.size() < chunk && std::memcmp(text.data(), c->line.data() + c->line_at, text.size()) == 0) {
        ++figures.cut_lines_passed;
        c->cut = true;
        return true;
    }
    if (text.size() != chunk || std::memcmp(text.data(), c->line.data() + c->line_at, chunk) != 0) {
        record_error(&figures.content_errors, who(c) + ": line " + std::to_string(c->line_index) + " arrived as " +
                                                  std::to_string(text.size()) + " bytes at offset " +
                                                  std::to_string(c->line_at) + ", expected " +
                                                  std::to_string(chunk) + " matching bytes");
        return false;
    }
    c->line_at += chunk;
    if (c->line_at < c->line.size()) return true;
    if (c->line.size() > frame_max_plain) ++figures.split_lines;
    ++figures.lines_received;
    figures.bytes_received += long(c->line.size());
    ++c->line_index;
    c->line_at = 0;
    queue_reply(c);
    if (c->line_index < c->plan.lines) make_line(&c->plan.up, &c->line);
    return true;
}

// Flushes what is queued, then cuts the connection in the middle of a frame.
void cut_mid_frame(server_connection* c) {
    std::string text;
    make_text(&c->plan.down, &text);
    const std::string f = frame_of(text);
    c->out += f.substr(0, 2 + 1 + below(&c->plan.server_choices, f.size() - 3));
    const long long give_up = now_ms() + 5000;
    while (!c->out.empty() && now_ms() < give_up) {
        if (!send_some(c->fd, &c->out, &c->out_sent)) break;
        pollfd p = {c->fd, POLLOUT, 0};
        if (!c->out.empty()) ::poll(&p, 1, 50);
    }
    if (c->plan.fault == fault_server_reset) {
        ++figures.server_resets;
        reset_connection(c->fd);
    } else {
        ++figures.server_closes;
        ::close(c->fd);
    }
}

void serve_connection(int fd) {
    server_connection c;
    c.fd = fd;
    c.frames = std::make_unique<frame_reader>();
    reset_frame_reader(c.frames.get());
    set_nonblocking(fd);
    char buf[65536];
    const long long started = now_ms();
    for (;;) {
        pollfd p = {fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0};
        ::poll(&p, 1, 200);
        if (now_ms() - started > session_limit_ms) {
            record_error(&figures.stuck_sessions, who(&c) + ": the server side got stuck");
            ::close(fd);
            return;
        }
        if (!send_some(fd, &c.out, &c.out_sent)) break;
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (got < 0) continue;
        for (size_t at = 0; at < size_t(got);) {
            frame_status status;
            at += take_frame_bytes(c.frames.get(), tables(), reinterpret_cast<const uint8_t*>(buf) + at,
                                   size_t(got) - at, &status);
            if (status == frame_status::partial) break;
            // lumet sends exact frames, and never one without text.
            if (status == frame_status::malformed || !c.frames->exact || c.frames->text_size == 0) {
                record_error(&figures.content_errors, who(&c) + ": lumet sent a frame that breaks the format");
                ::close(fd);
                return;
            }
            const int before = c.line_index;
            const std::string text(reinterpret_cast<const char*>(c.frames->body), c.frames->text_size);
            if (!take_client_text(&c, text)) {
                ::close(fd);
                return;
            }
            const bool server_fault = c.plan.fault == fault_server_reset || c.plan.fault == fault_server_close;
            if (server_fault && before == c.plan.fault_line && c.line_index == before + 1) {
                cut_mid_frame(&c);
                return;
            }
        }
    }
    // lumet closed its side: fine once the session is over, or when the client cut it.
    ::close(fd);
}

struct host {
    int number;
    uint32_t address;
    int listener;
    long long down_until;  // 0 while up
};

struct chat_server {
    std::vector<host> hosts;
    uint16_t port = 0;
    std::atomic<int> handlers{0};  // connections accepted and not yet done with
    std::atomic<bool> stop{false};
    // Accepted connections wait here for a worker: starting a thread per connection is too
    // slow under the sanitizers, and connections would pile up unaccepted.
    std::mutex queue_lock;
    std::condition_variable queue_ready;
    std::deque<int> queue;
    std::vector<std::thread> workers;
    int last_accepted = -1;  // index into hosts
};
chat_server server;

int listen_at(uint32_t address, uint16_t* port) {
    char dotted[16];
    net_format_ipv4(address, dotted);
    const int s = listen_on(dotted, port, 512);
    if (s >= 0) set_nonblocking(s);
    return s;
}

uint32_t host_address(int number) {
    char name[32];
    std::snprintf(name, sizeof name, host_template, number);
    uint32_t a = 0;
    if (!parse_ipv4_text(name, &a)) std::abort();
    return a;
}

// Listens on every host of the family that is to answer, all on one port.
bool open_hosts() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        server.hosts.clear();
        uint16_t port = 0;
        bool ok = true;
        for (int k = 0; k < 256 && ok; ++k) {
            if (k % 3 == 2) continue;  // refuses connections
            const int s = listen_at(host_address(k), &port);
            if (s < 0) ok = false;
            else server.hosts.push_back({k, host_address(k), s, 0});
        }
        if (ok) {
            server.port = port;
            return true;
        }
        for (host& h : server.hosts) ::close(h.listener);
    }
    return false;
}

void run_worker() {
    for (;;) {
        int fd;
        {
            std::unique_lock<std::mutex> hold(server.queue_lock);
            server.queue_ready.wait(hold, [] { return server.stop || !server.queue.empty(); });
            if (server.queue.empty()) return;
            fd = server.queue.front();
            server.queue.pop_front();
        }
        serve_connection(fd);
        --server.handlers;
    }
}

void start_handler(int fd) {
    ++server.handlers;
    std::lock_guard<std::mutex> hold(server.queue_lock);
    server.queue.push_back(fd);
    server.queue_ready.notify_one();
}

// Accepts on every host that is up; now and then takes the host in use down for a while, so
// that relays find it refusing and the rotation moves on.
void run_acceptor() {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    long long next_down = now_ms() + 1500;
    while (!server.stop) {
        const long long now = now_ms();
        for (host& h : server.hosts) {
            if (h.listener < 0 && now >= h.down_until) {
                uint16_t port = server.port;
                h.listener = listen_at(h.address, &port);
                h.down_until = 0;
            }
        }
        if (!time_up && now >= next_down && server.last_accepted >= 0) {
            host& h = server.hosts[size_t(server.last_accepted)];
            if (h.listener >= 0) {
                // Take what already waits first: only new attempts are to be refused. Under a
                // steady stream the queue never empties; what is left is reset, and counted.
                for (int k = 0, c; k < 64 && (c = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++k)
                    start_handler(c);
                ::close(h.listener);
                h.listener = -1;
                h.down_until = now + 1000;
                ++figures.host_downs;
                last_host_down = now;
            }
            next_down = now + 1500;
        }
        fds.clear();
        which.clear();
        for (size_t i = 0; i < server.hosts.size(); ++i) {
            if (server.hosts[i].listener < 0) continue;
            fds.push_back({server.hosts[i].listener, POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // A few per pass: under a steady stream of connections the queue never empties.
            for (int k = 0, c; k < 16 && (c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++k) {
                server.last_accepted = int(which[i]);
                start_handler(c);
            }
        }
    }
    for (host& h : server.hosts)
        if (h.listener >= 0) ::close(h.listener);
}

// ---- the IRC clients ----------------------------------------------------------------------

uint16_t lumet_port = 0;
bool lumet_alive();

struct client_session {
    uint32_t id, session;
    session_plan plan;
    rng expected_down;      // regenerates the server's texts
    std::string want;       // the server text being received
    size_t want_at = 0;
    int texts_seen = 0;     // whole texts received: the welcome, one per line, the closing one
    std::string head;       // bytes before the welcome that may still be a notice of lumet's
    long text_bytes = 0;
    bool welcomed = false;
    bool finished = false;  // the closing text arrived
};

// The n-th text the server sends: the welcome, one reply per line, then the closing text.
bool next_wanted(client_session* s) {
    const int k = s->texts_seen;
    if (k == 0) s->want = welcome_text(s->id, s->session);
    else if (k <= s->plan.lines) make_text(&s->expected_down, &s->want);
    else if (k == s->plan.lines + 1) s->want = done_text;
    else return false;
    s->want_at = 0;
    return true;
}

bool take_texts(client_session* s, const char* data, size_t size);

// While a client waits for a server, lumet may tell it why in whole notice lines of its own;
// they come before the server's first byte and never after it.
const std::string notice_start = ":lumet NOTICE * :*** lumet: ";

bool take_server_bytes(client_session* s, const char* data, size_t size) {
    while (size > 0 && s->texts_seen == 0 && s->want_at == 0) {
        s->head += *data++;
        --size;
        const size_t n = std::min(s->head.size(), notice_start.size());
        if (s->head.compare(0, n, notice_start, 0, n) != 0) {
            std::string head;
            head.swap(s->head);
            if (!take_texts(s, head.data(), head.size())) return false;
        } else if (s->head.size() > notice_start.size() && s->head.ends_with("\r\n")) {
            ++figures.waiting_notices;
            s->head.clear();
        }
    }
    return take_texts(s, data, size);
}

// Checks bytes from lumet against the texts expected. False on anything wrong.
bool take_texts(client_session* s, const char* data, size_t size) {
    while (size > 0) {
        if (s->want_at == s->want.size() && !next_wanted(s)) {
            record_error(&figures.content_errors, "client " + std::to_string(s->id) + ": bytes after the last text");
            return false;
        }
        const size_t n = std::min(size, s->want.size() - s->want_at);
        if (std::memcmp(data, s->want.data() + s->want_at, n) != 0) {
            record_error(&figures.content_errors, "client " + std::to_string(s->id) + " session " +
                                                      std::to_string(s->session) + ": text " +
                                                      std::to_string(s->texts_seen) + " differs at byte " +
                                                      std::to_string(s->want_at));
            return false;
        }
        s->want_at += n;
        s->text_bytes += long(n);
        data += n;
        size -= n;
        if (s->want_at == s->want.size()) {
            ++s->texts_seen;
            if (s->texts_seen == 1) s->welcomed = true;
            if (s->texts_seen == s->plan.lines + 2) s->finished = true;
        }
    }
    return true;
}

// One connection through lumet, from hello to the closing text (or to its fault).
void run_session(uint32_t id, uint32_t session, bool clean) {
    client_session s;
    s.id = id;
    s.session = session;
    s.plan = make_plan(id, session, clean);
    s.expected_down = s.plan.down;
    ++figures.sessions;
    const int fd = connect_to("127.0.0.1", lumet_port, 20000);
    if (fd < 0) {
        record_error(&figures.content_errors, "client " + std::to_string(id) + ": lumet does not accept");
        return;
    }
    set_nonblocking(fd);
    std::string out = hello_line(id, session);
    size_t out_sent = 0;
    int lines_queued = 0;  // payload lines handed to out
    int lines_done = 0;    // payload lines wholly sent
    bool in_line = false, end_queued = false, cutting = false;
    const bool server_fault = s.plan.fault == fault_server_reset || s.plan.fault == fault_server_close;
    const long long started = now_ms();
    char buf[65536];
    for (;;) {
        if (s.welcomed && out.empty()) {
            if (in_line) {
                in_line = false;
                ++lines_done;
                ++figures.lines_sent;
            }
            if (cutting) {
                ++figures.client_cuts;
                if (below(&s.plan.client_choices, 2)) reset_connection(fd);
                else ::close(fd);
                return;
            }
            if (lines_queued < s.plan.lines) {
                make_line(&s.plan.up, &out);
                if (s.plan.fault == fault_client_cut && lines_queued == s.plan.fault_line) {
                    out.resize(below(&s.plan.client_choices, out.size()));  // never the newline
                    cutting = true;
                    in_line = false;
                } else {
                    in_line = true;
                }
                figures.bytes_sent += long(out.size());
                ++lines_queued;
            } else if (!end_queued) {
                out = end_line;
                end_queued = true;
            }
        }
        pollfd p = {fd, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        ::poll(&p, 1, 200);
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        const bool gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (got > 0 && !take_server_bytes(&s, buf, size_t(got))) break;
        if (s.finished) {
            ++figures.sessions_complete;
            break;
        }
        if (gone || !send_some(fd, &out, &out_sent)) {
            // Cut: expected when the server was to fault, or before the server ever saw us.
            if (!s.welcomed) {
                // Only a host taken down with a connection on its way in does that.
                if (now_ms() - last_host_down < 3000) ++figures.cuts_before_welcome;
                else record_error(&figures.content_errors, "client " + std::to_string(id) + ": cut unanswered");
            } else if (!server_fault) {
                const int lost = lines_done - (s.texts_seen - 1 > 0 ? s.texts_seen - 1 : 0);
                figures.lines_lost += lost > 0 ? lost : 0;
                record_error(&figures.content_errors, "client " + std::to_string(id) + " session " +
                                                          std::to_string(session) + ": cut without a fault after " +
                                                          std::to_string(lines_done) + " lines");
            }
            break;
        }
        if (now_ms() - started > session_limit_ms) {
            record_error(&figures.stuck_sessions, "client " + std::to_string(id) + " session " +
                                                      std::to_string(session) + " stuck");
            break;
        }
    }
    figures.text_bytes_received += s.text_bytes;
    ::close(fd);
}

void run_client(uint32_t id) {
    for (uint32_t session = 0; !time_up && lumet_alive(); ++session) run_session(id, session, false);
}

// ---- lumet itself -------------------------------------------------------------------------

struct lumet_process {
    child_process proc;  // its output is read by threads of its own, not through proc
    pid_t pid = -1;
    std::mutex lock;
    std::string tail;  // the last of what it printed
    bool ready = false;
};
lumet_process lumet;

void count_output_line(const std::string& line) {
    for (size_t at = 0; (at = line.find("seems down, I try the next", at)) != std::string::npos; ++at)
        ++figures.refused;
    if (line.find("  connection from ") != std::string::npos) ++figures.lumet_connections;
    if (line.find("  disconnected") != std::string::npos) ++figures.lumet_disconnections;
}

// Reads one of lumet's output streams to its end.
void read_lumet_output(int fd) {
    char buf[65536];
    std::string line;
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        std::lock_guard<std::mutex> hold(lumet.lock);
        lumet.tail.append(buf, size_t(r));
        if (lumet.tail.find("simultaneously:\n\n") != std::string::npos) lumet.ready = true;
        if (lumet.tail.size() > 200000) lumet.tail.erase(0, lumet.tail.size() - 100000);
        for (ssize_t i = 0; i < r; ++i) {
            if (buf[i] == '\n') {
                count_output_line(line);
                line.clear();
            } else {
                line += buf[i];
            }
        }
    }
}

bool start_lumet() {
    lumet_port = free_port("127.0.0.1");
    lumet.proc = start_command({options.lumet, "-b", "127.0.0.1:" + std::to_string(lumet_port), "-s",
                                ":" + std::to_string(server.port)},
                               {std::string("LUMET_HOST_TEMPLATE=") + host_template, "LUMET_SUBKEYS="});
    lumet.pid = lumet.proc.pid;
    close_stdin(lumet.proc);
    std::thread(read_lumet_output, lumet.proc.stdout_fd).detach();
    std::thread(read_lumet_output, lumet.proc.stderr_fd).detach();
    const long long end = now_ms() + 15000;
    while (now_ms() < end) {
        {
            std::lock_guard<std::mutex> hold(lumet.lock);
            if (lumet.ready) return true;
        }
        if (!lumet_alive()) return false;
        pause_ms(20);
    }
    return false;
}

bool lumet_alive() { return ::waitpid(lumet.pid, nullptr, WNOHANG) == 0; }

// Waits until lumet's descriptors and threads are back to the given counts.
bool settles_back(int fds, int threads, int* fds_now, int* threads_now) {
    const long long end = now_ms() + 15000;
    for (;;) {
        *fds_now = count_open_fds(lumet.pid);
        *threads_now = count_threads(lumet.pid);
        if (*fds_now == fds && *threads_now == threads) return true;
        if (now_ms() > end || !lumet_alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Waits until the server side has seen every connection end.
void wait_for_handlers();

// Counts lumet's descriptors and threads once every relay it announced has ended and the
// counts hold still.
void settle_counts(int* fds, int* threads) {
    const long long end = now_ms() + 10000;
    while (figures.lumet_disconnections < figures.lumet_connections && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *fds = count_open_fds(lumet.pid);
    *threads = count_threads(lumet.pid);
    while (now_ms() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int f = count_open_fds(lumet.pid), t = count_threads(lumet.pid);
        if (f == *fds && t == *threads) return;
        *fds = f;
        *threads = t;
    }
}

void wait_for_handlers() {
    const long long end = now_ms() + session_limit_ms + 5000;
    while (server.handlers > 0 && now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- the run ------------------------------------------------------------------------------

bool read_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--clients" && has_value) options.clients = std::atoi(argv[++i]);
        else if (a == "--seconds" && has_value) options.seconds = std::atoi(argv[++i]);
        else if (a == "--seed" && has_value) options.seed = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--lumet" && has_value) options.lumet = argv[++i];
        else if (a == "--quiet") options.quiet = true;
        else return false;
    }
    return options.clients > 0 && options.seconds > 0;
}

void print_figures(int fds_at_start, int threads_at_start, int fds_before, int threads_before, int fds_after,
                   int threads_after, bool accepting) {
    const auto& f = figures;
    std::printf("soak: %d clients at once for %d s (seed %" PRIu64 ")\n", options.clients, options.seconds,
                options.seed);
    std::printf("  sessions              %ld (%ld complete)\n", f.sessions.load(), f.sessions_complete.load());
    std::printf("  client lines          %ld sent, %ld received whole (%ld longer than one frame), %ld cut short"
                " and passed on as far as they went\n",
                f.lines_sent.load(), f.lines_received.load(), f.split_lines.load(), f.cut_lines_passed.load());
    std::printf("  client bytes          %ld queued, %ld received in whole lines, %ld frames\n", f.bytes_sent.load(),
                f.bytes_received.load(), f.frames_received.load());
    std::printf("  server texts          %ld sent, %ld bytes; %ld bytes reached the clients\n", f.texts_sent.load(),
                f.text_bytes_sent.load(), f.text_bytes_received.load());
    std::printf("  faults                %ld resets mid-frame, %ld closes mid-frame, %ld client cuts\n",
                f.server_resets.load(), f.server_closes.load(), f.client_cuts.load());
    std::printf("                        %ld hosts taken down, %ld refused connection attempts\n",
                f.host_downs.load(), f.refused.load());
    std::printf("                        malformed frames: %ld of length 1, %ld with plain length beyond the body,\n"
                "                        %ld stray bytes with no block, %ld empty\n",
                f.malformed_length_one.load(), f.malformed_plain_beyond.load(), f.malformed_stray.load(),
                f.empty_frames.load());
    std::printf("  cut before the server answered  %ld\n", f.cuts_before_welcome.load());
    std::printf("  notices while waiting %ld\n", f.waiting_notices.load());
    std::printf("  lumet                 %ld connections, %ld disconnections announced\n",
                f.lumet_connections.load(), f.lumet_disconnections.load());
    std::printf("  descriptors           %d before, %d after (%d at start)\n", fds_before, fds_after, fds_at_start);
    std::printf("  threads               %d before, %d after (%d at start; before = after one client)\n",
                threads_before, threads_after, threads_at_start);
    std::printf("  still accepting       %s\n", accepting ? "yes" : "NO");
    std::printf("  lines lost            %ld\n", f.lines_lost.load());
    std::printf("  content errors        %ld, stuck sessions %ld\n", f.content_errors.load(), f.stuck_sessions.load());
    for (const std::string& e : error_samples) std::printf("    %s\n", e.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (!read_options(argc, argv)) {
        std::fprintf(stderr, "usage: soak [--clients N] [--seconds S] [--seed X] [--lumet PATH] [--quiet]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit(65536);
    if (!open_hosts()) {
        std::fprintf(stderr, "soak: cannot listen on the loopback hosts\n");
        return 1;
    }
    if (!start_lumet()) {
        std::fprintf(stderr, "soak: lumet did not start:\n%s\n", lumet.tail.c_str());
        return 1;
    }
    const int fds_at_start = count_open_fds(lumet.pid);
    const int threads_at_start = count_threads(lumet.pid);
    // Enough workers for every client's connection and the relays still on their way.
    for (int i = 0; i < options.clients + 32; ++i) server.workers.emplace_back(run_worker);
    std::thread acceptor(run_acceptor);
    // One client first: a sanitizer's runtime starts a thread of its own with the first relay,
    // and that one stays.
    run_session(uint32_t(options.clients) + 1, 0, true);
    wait_for_handlers();
    int fds_before = -1, threads_before = -1;
    settle_counts(&fds_before, &threads_before);

    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i) clients.emplace_back(run_client, uint32_t(i));
    const long long end = now_ms() + options.seconds * 1000LL;
    while (now_ms() < end && lumet_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    time_up = true;
    for (std::thread& t : clients) t.join();
    wait_for_handlers();

    int fds_after = -1, threads_after = -1;
    bool settled = settles_back(fds_before, threads_before, &fds_after, &threads_after);
    // Still accepting: one more client, with no fault, from hello to the closing text.
    const long complete = figures.sessions_complete;
    if (lumet_alive()) run_session(uint32_t(options.clients), 0, true);
    const bool accepting = figures.sessions_complete == complete + 1;
    wait_for_handlers();
    if (settled) settled = settles_back(fds_before, threads_before, &fds_after, &threads_after);

    server.stop = true;
    acceptor.join();
    wait_for_handlers();
    server.queue_ready.notify_all();
    for (std::thread& t : server.workers) t.join();
    const bool alive = lumet_alive();
    if (alive) ::kill(-lumet.pid, SIGTERM);
    ::waitpid(lumet.pid, nullptr, 0);

    print_figures(fds_at_start, threads_at_start, fds_before, threads_before, fds_after, threads_after, accepting);
    // Every session either ran to its closing text or was cut by a fault that was injected.
    const long cut = figures.server_resets + figures.server_closes + figures.client_cuts + figures.cuts_before_welcome;
    const bool balanced = figures.sessions == figures.sessions_complete + cut;
    std::printf("  sessions not cut      %ld, all complete: %s\n", figures.sessions - cut, balanced ? "yes" : "NO");
    bool ok = alive && accepting && settled && balanced && figures.lines_lost == 0 && figures.content_errors == 0 &&
              figures.stuck_sessions == 0 && figures.lines_received > 0;
    // The faults must really have happened, or the run proves little.
    if (options.seconds >= 10) {
        ok = ok && figures.refused > 0 && figures.server_resets > 0 && figures.server_closes > 0 &&
             figures.malformed_plain_beyond > 0 && figures.malformed_length_one > 0;
    }
    if (!alive) {
        std::lock_guard<std::mutex> hold(lumet.lock);
        std::printf("lumet ended during the run; the last it printed:\n%s\n",
                    lumet.tail.substr(lumet.tail.size() > 2000 ? lumet.tail.size() - 2000 : 0).c_str());
    }
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
