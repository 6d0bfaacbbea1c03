/*
 * Deciphers frames inside the receive buffer and finds where client lines end. The frame_walk
 * holds both ends of the unread bytes, so whoever appends to the buffer must advance end before
 * calling frame_walk_next again. frame_walk_need tells how much space the current frame takes, and
 * frame_walk_restart gains that space by moving it to the front.
 */
#include "frame/frame_walk.h"

#include <cstring>

#include "frame/blowfish.h"

namespace {

size_t frame_length_at(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

} // namespace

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
        // clear marks the blocks already deciphered in place; a second pass would garble them.
        if (ready > w->clear) {
            bf_decrypt_blocks_with(t, body + w->clear, ready - w->clear);
            w->clear = ready;
        }
        if (arrived < length) return frame_need_more;
        w->start += 2 + length;
        w->clear = 0;
        // This test must come before the next one, where length - 2 would wrap for a length of 1.
        if (length < 2) return frame_malformed;
        const size_t n = size_t(body[length - 2]) | size_t(body[length - 1]) << 8;
        if (n > length - 2) return frame_malformed;
        *text_at = size_t(body - buf);
        *text_size = n;
        return frame_text;
    }
}

size_t frame_walk_need(const uint8_t* buf, const frame_walk& w) {
    if (w.end - w.start < 2) return 2;
    return 2 + frame_length_at(buf + w.start);
}

void frame_walk_restart(uint8_t* buf, frame_walk* w) {
    if (w->start == 0) return;
    // The two ranges may overlap, hence memmove. clear is relative to the body and needs no
    // change.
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
