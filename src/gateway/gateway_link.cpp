#include "gateway/gateway_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fail/socket_error.h"
#include "gateway/gateway_settings.h"

blowfish_tables gateway_tables;

size_t take_frame_bytes(frame_reader* r, const uint8_t* data, size_t size, bool* done) {
    *done = false;
    size_t used = 0;
    while (r->head_count < 2 && used < size) r->head[r->head_count++] = data[used++];
    if (r->head_count < 2) return used;
    r->length = size_t(r->head[0]) << 8 | r->head[1];
    const size_t want = r->length - r->body_count;
    const size_t take = want < size - used ? want : size - used;
    std::memcpy(r->body + r->body_count, data + used, take);
    r->body_count += take;
    used += take;
    if (r->body_count == r->length) {
        *done = true;
        r->head_count = 0;
        r->body_count = 0;
    }
    return used;
}

frame_text open_frame(frame_reader* r) {
    const size_t length = r->length;
    // The plain length as sent, before the codec cuts it to the ciphertext.
    const size_t claimed = length >= 2 ? size_t(r->body[length - 2]) | size_t(r->body[length - 1]) << 8 : 0;
    const uint16_t n = decode_server_frame_with(gateway_tables, r->body, length);
    return {r->body, n, length < 2 || claimed > length - 2};
}

size_t take_line_bytes(line_collector* c, const uint8_t* data, size_t size, bool* done) {
    uint8_t* line = c->frame + frame_head_size;
    const size_t room = frame_max_plain - c->count;
    const size_t limit = size < room ? size : room;
    const void* newline = std::memchr(data, '\n', limit);
    const size_t take = newline ? size_t(static_cast<const uint8_t*>(newline) - data) + 1 : limit;
    std::memcpy(line + c->count, data, take);
    c->count += take;
    *done = newline != nullptr || c->count == frame_max_plain;
    return take;
}

size_t seal_line(line_collector* c) {
    const size_t total = encode_client_line_with(gateway_tables, c->frame, c->count);
    c->count = 0;
    return total;
}

namespace {

constexpr size_t chunk_size = 65536;

struct link_state {
    net_socket framed;
    net_socket irc;
    std::string peer;  // the framed side, for the console
    frame_reader* frames;
    line_collector* lines;
    uint8_t* chunk;
};

// One read from lumet: every complete frame in it goes to the IRC server as plain text.
// Returns why the link ends, or null to go on.
const char* pass_framed(link_state* s) {
    const long got = net_recv(s->framed, s->chunk, chunk_size);
    if (got == 0) return "lumet side left";
    if (got < 0) return socket_error_reason();
    size_t at = 0;
    while (at < size_t(got)) {
        bool done = false;
        at += take_frame_bytes(s->frames, s->chunk + at, size_t(got) - at, &done);
        if (!done) break;
        const frame_text t = open_frame(s->frames);
        if (t.malformed) {
            std::printf("- bad frame from %s (frame length %zu), passing on %zu bytes\n", s->peer.c_str(),
                        s->frames->length, t.size);
        }
        if (t.size > 0 && net_send(s->irc, t.text, t.size) != t.size) return "IRC server stopped taking data";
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
        const size_t total = seal_line(s->lines);
        if (net_send(s->framed, s->lines->frame, total) != total) return "lumet side stopped taking data";
    }
    return nullptr;
}

// The last words of a server that closed without a newline still reach the client.
void flush_partial_line(link_state* s) {
    if (s->lines->count == 0) return;
    const size_t total = seal_line(s->lines);
    (void)net_send(s->framed, s->lines->frame, total);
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
            if (const char* why = pass_framed(s)) return why;
        }
    }
}

} // namespace

void run_gateway_link(net_socket framed, net_endpoint peer) {
    link_state s{framed, net_invalid_socket, endpoint_text(peer), nullptr, nullptr, nullptr};
    const std::string irc_text = endpoint_text(gateway_config.irc_server);
    std::printf("connection from %s -> IRC server %s\n", s.peer.c_str(), irc_text.c_str());
    s.irc = net_tcp_socket();
    if (s.irc == net_invalid_socket || !net_connect(s.irc, gateway_config.irc_server)) {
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
