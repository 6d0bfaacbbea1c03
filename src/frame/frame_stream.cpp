#include "frame/frame_stream.h"

#include <cstring>

#include "frame/blowfish.h"

void reset_frame_reader(frame_reader* r) {
    r->head_count = 0;
    r->length = 0;
    r->body_count = 0;
    r->text_size = 0;
    r->exact = false;
}

namespace {

frame_status finish_frame(frame_reader* r, const blowfish_tables& t) {
    const size_t length = r->length;
    r->head_count = 0;
    r->body_count = 0;
    r->text_size = 0;
    r->exact = false;
    // Length 0: nothing to decipher, and the next two bytes are a new frame length.
    if (length == 0) return frame_status::text;
    uint16_t n = 0;
    if (!decode_server_frame(t, r->body, length, &n)) return frame_status::malformed;
    r->text_size = n;
    r->exact = (length - 2) % 8 == 0 && (size_t(n) + 7) / 8 * 8 == length - 2;
    return frame_status::text;
}

} // namespace

size_t take_frame_bytes(frame_reader* r, const blowfish_tables& t, const uint8_t* data, size_t size,
                        frame_status* status) {
    *status = frame_status::partial;
    size_t used = 0;
    while (r->head_count < frame_head_size && used < size) r->head[r->head_count++] = data[used++];
    if (r->head_count < frame_head_size) return used;
    r->length = frame_length_at(r->head);
    const size_t want = r->length - r->body_count;
    const size_t take = want < size - used ? want : size - used;
    std::memcpy(r->body + r->body_count, data + used, take);
    r->body_count += take;
    used += take;
    if (r->body_count == r->length) *status = finish_frame(r, t);
    return used;
}

size_t take_line_bytes(line_collector* c, const uint8_t* data, size_t size, bool* done) {
    const size_t room = frame_max_plain - c->count;
    const size_t end = frame_line_length(data, size, room);
    const size_t take = end ? end : size;
    std::memcpy(c->frame + frame_head_size + c->count, data, take);
    c->count += take;
    *done = end != 0;
    return take;
}

size_t seal_line(const blowfish_tables& t, line_collector* c) {
    const size_t total = encode_client_line(t, c->frame, c->count);
    c->count = 0;
    return total;
}

size_t write_frame(const blowfish_tables& t, const void* text, size_t n, uint8_t* out) {
    if (n > frame_max_plain) return 0;
    if (n == 0) {
        const uint8_t empty[4] = {0x00, 0x02, 0x00, 0x00};
        std::memcpy(out, empty, sizeof empty);
        return sizeof empty;
    }
    std::memcpy(out + frame_head_size, text, n);
    return encode_client_line(t, out, n);
}

frame_step frame_walk_next(const blowfish_tables& t, uint8_t* buf, frame_walk* w, size_t* text_at,
                           size_t* text_size) {
    for (;;) {
        if (w->end - w->start < 2) return frame_need_more;
        const size_t length = frame_length_at(buf + w->start);
        uint8_t* body = buf + w->start + 2;
        if (length == 0) {
            w->start += 2;
            continue;
        }
        const size_t arrived = w->end - w->start - 2 < length ? w->end - w->start - 2 : length;
        const size_t cipher = length >= 2 ? (length - 2) & ~size_t(7) : 0;
        const size_t ready = (arrived < cipher ? arrived : cipher) & ~size_t(7);
        if (ready > w->clear) {
            bf_decrypt_blocks(t, body + w->clear, ready - w->clear);
            w->clear = ready;
        }
        if (arrived < length) return frame_need_more;
        w->start += 2 + length;
        w->clear = 0;
        uint16_t n = 0;
        if (!frame_plain_length(body, length, &n)) return frame_malformed;
        *text_at = size_t(body - buf);
        *text_size = n;
        return frame_text;
    }
}

size_t frame_walk_need(const uint8_t* buf, const frame_walk& w) {
    if (w.end - w.start < frame_head_size) return frame_head_size;
    return frame_head_size + frame_length_at(buf + w.start);
}

void frame_walk_restart(uint8_t* buf, frame_walk* w) {
    if (w->start == 0) return;
    std::memmove(buf, buf + w->start, w->end - w->start);
    w->end -= w->start;
    w->start = 0;
}

size_t frame_line_length(const uint8_t* data, size_t size, size_t limit) {
    const size_t look = size < limit ? size : limit;
    if (const void* newline = std::memchr(data, '\n', look))
        return size_t(static_cast<const uint8_t*>(newline) - data) + 1;
    return size >= limit ? limit : 0;
}
