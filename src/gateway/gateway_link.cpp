#include "gateway/gateway_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fail/socket_error.h"
#include "frame/frame_stream.h"
#include "gateway/gateway_settings.h"
#include "platform/system.h"

blowfish_tables gateway_tables;

namespace {

constexpr size_t chunk_size = 65536;

// How long the IRC server may still answer once lumet has ended its stream.
constexpr long long drain_limit_ms = 5000;

// Why a link ends when lumet ends its stream; the IRC server still gets to answer first.
constexpr const char* framed_left = "lumet side left";

struct link_state {
    net_socket framed;
    net_socket irc;
    std::string peer;  // the framed side, for the console
    frame_reader* frames;
    line_collector* lines;
    uint8_t* chunk;
    char reason[64];  // why the link ends, when that needs words of its own
};

// One read from lumet: every complete frame in it goes to the IRC server as plain text.
// Returns why the link ends, or null to go on.
const char* pass_framed(link_state* s) {
    const long got = net_recv(s->framed, s->chunk, chunk_size);
    if (got == 0) return framed_left;
    if (got < 0) return socket_error_reason();
    frame_reader* r = s->frames;
    for (size_t at = 0; at < size_t(got);) {
        frame_status status;
        at += take_frame_bytes(r, gateway_tables, s->chunk + at, size_t(got) - at, &status);
        if (status == frame_status::partial) break;
        // Past a frame that breaks the format, nothing says where the next one starts.
        if (status == frame_status::malformed) {
            std::snprintf(s->reason, sizeof s->reason, "bad frame (frame length %zu)", r->length);
            return s->reason;
        }
        if (r->text_size > 0 && net_send(s->irc, r->body, r->text_size) != r->text_size)
            return "IRC server stopped taking data";
    }
    return nullptr;
}

// One read from the IRC server: each line in it goes to lumet as one frame (or several,
// for a line too long for one).
const char* pass_irc(link_state* s) {
    const long got = net_recv(s->irc, s->chunk, chunk_size);
    if (got == 0) return "IRC server left";
    if (got < 0) return socket_error_reason();
    size_t at = 0;
    while (at < size_t(got)) {
        bool done = false;
        at += take_line_bytes(s->lines, s->chunk + at, size_t(got) - at, &done);
        if (!done) break;
        const size_t total = seal_line(gateway_tables, s->lines);
        if (net_send(s->framed, s->lines->frame, total) != total) return "lumet side stopped taking data";
    }
    return nullptr;
}

// The last words of a server that closed without a newline still reach the client.
void flush_partial_line(link_state* s) {
    if (s->lines->count == 0) return;
    const size_t total = seal_line(gateway_tables, s->lines);
    (void)net_send(s->framed, s->lines->frame, total);
}

// lumet has shut its sending side: the IRC server hears the end too, and what it still
// sends goes on to lumet until it closes, or for a few seconds.
const char* drain_irc(link_state* s) {
    if (!net_shutdown_send(s->irc)) return framed_left;
    const long long deadline = system_monotonic_ms() + drain_limit_ms;
    for (;;) {
        const long long left = deadline - system_monotonic_ms();
        if (left <= 0) return framed_left;
        unsigned irc_got = 0;
        unsigned unused = 0;
        const int ready = net_wait_pair(s->irc, net_readable, net_invalid_socket, 0, int(left), &irc_got, &unused);
        if (ready < 0) return socket_error_reason();
        if (ready > 0 && pass_irc(s)) {
            flush_partial_line(s);
            return framed_left;
        }
    }
}

const char* relay_both(link_state* s) {
    for (;;) {
        bool framed_ready = false;
        bool irc_ready = false;
        if (!net_wait_readable(s->framed, s->irc, &framed_ready, &irc_ready)) return socket_error_reason();
        if (irc_ready) {
            if (const char* why = pass_irc(s)) {
                flush_partial_line(s);
                return why;
            }
        }
        if (framed_ready) {
            const char* why = pass_framed(s);
            if (why == framed_left) return drain_irc(s);
            if (why) return why;
        }
    }
}

} // namespace

void run_gateway_link(net_socket framed, net_endpoint peer) {
    link_state s{framed, net_invalid_socket, endpoint_text(peer), nullptr, nullptr, nullptr, {}};
    const std::string irc_text = endpoint_text(gateway_settings.irc_server);
    std::printf("connection from %s -> IRC server %s\n", s.peer.c_str(), irc_text.c_str());
    s.irc = net_tcp_socket();
    if (s.irc == net_invalid_socket || !net_connect(s.irc, gateway_settings.irc_server)) {
        std::printf("closed %s: IRC server %s unreachable (%s)\n", s.peer.c_str(), irc_text.c_str(),
                    socket_error_reason());
        if (s.irc != net_invalid_socket) net_close(s.irc);
        net_close(framed);
        return;
    }
    s.frames = static_cast<frame_reader*>(std::calloc(1, sizeof(frame_reader)));
    s.lines = static_cast<line_collector*>(std::calloc(1, sizeof(line_collector)));
    s.chunk = static_cast<uint8_t*>(std::malloc(chunk_size));
    const char* why = (s.frames && s.lines && s.chunk) ? relay_both(&s) : "out of memory";
    std::free(s.frames);
    std::free(s.lines);
    std::free(s.chunk);
    net_close(s.irc);
    net_close(framed);
    std::printf("closed %s: %s\n", s.peer.c_str(), why);
}
