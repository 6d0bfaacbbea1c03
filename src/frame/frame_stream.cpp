#include "frame/frame_stream.h"

#include <cstring>

#include "frame/blowfish.h"

frame_step frame_walk_next(const blowfish_tables& t, uint8_t* buf, size_t end, frame_walk* w, frame_found* found) {
    for (;;) {
        if (end - w->start < frame_head_size) return frame_need_more;
        const size_t length = frame_length_at(buf + w->start);
        uint8_t* body = buf + w->start + frame_head_size;
        if (length == 0) {
            w->start += frame_head_size;
            continue;
        }
        const size_t in = end - w->start - frame_head_size;
        const size_t arrived = in < length ? in : length;
        const size_t cipher = length >= 2 ? (length - 2) & ~size_t(7) : 0;
        const size_t ready = (arrived < cipher ? arrived : cipher) & ~size_t(7);
        if (ready > w->clear) {
            bf_decrypt_blocks(t, body + w->clear, ready - w->clear);
            w->clear = ready;
        }
        if (arrived < length) return frame_need_more;
        w->start += frame_head_size + length;
        w->clear = 0;
        uint16_t n = 0;
        const bool whole = frame_plain_length(body, length, &n);
        *found = {size_t(body - buf), n, length};
        return whole ? frame_text : frame_malformed;
    }
}

size_t frame_walk_make_room(uint8_t* buf, size_t end, size_t size, frame_walk* w) {
    if (w->start == end) {
        *w = {0, 0};
        return 0;
    }
    const size_t need = end - w->start < frame_head_size ? frame_head_size
                                                         : frame_head_size + frame_length_at(buf + w->start);
    if (w->start == 0 || w->start + need <= size) return end;
    std::memmove(buf, buf + w->start, end - w->start);
    end -= w->start;
    w->start = 0;
    return end;
}

size_t frame_line_length(const uint8_t* data, size_t size, size_t limit) {
    const size_t look = size < limit ? size : limit;
    if (const void* newline = std::memchr(data, '\n', look))
        return size_t(static_cast<const uint8_t*>(newline) - data) + 1;
    return size >= limit ? limit : 0;
}
