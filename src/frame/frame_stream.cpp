/*
 * Turns received frames into plain text where they lie, and client lines into enciphered frames.
 * For receiving, frame_texts calls frame_walk_next until the bytes or the list run out; the
 * frame_walk handed in carries the position from one call to the next, and frame_walk_make_room
 * then frees space for the rest of an unfinished frame. For sending, frame_lines cuts its input
 * with frame_line_length, writes the frames in the clear and enciphers them in batches.
 */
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
        // The last two body bytes are the plain length and are not enciphered. With length 18,
        // cipher is 16: when 13 body bytes have arrived ready is 8, and once all 18 are there it
        // is 16, so the later call deciphers just the 8 bytes from body + 8.
        const size_t cipher = length >= 2 ? (length - 2) & ~size_t(7) : 0;
        const size_t ready = (arrived < cipher ? arrived : cipher) & ~size_t(7);
        if (ready > w->clear) {
            // Deciphering overwrites its input, so a block run through twice would be garbled;
            // clear carries over between calls to prevent that.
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
    // With size 100, start 90, end 95 and need 20, the frame would reach 110, so its 5 bytes move
    // to the front and end becomes 5. clear counts from the frame's body, not from the buffer, and
    // stays valid after the move.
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

frame_lines_result frame_lines(const blowfish_tables& t, const uint8_t* in, size_t size, bool last_line, uint8_t* out,
                               size_t room) {
    frame_lines_result r = {0, 0, frame_stop::need_more};
    // First every frame of the pass is laid out, then all are enciphered: one walk of the
    // cipher over the pass.
    while (r.consumed < size) {
        const uint8_t* line = in + r.consumed;
        size_t n = frame_line_length(line, size - r.consumed, frame_max_plain);
        if (n == 0 && !last_line) break;
        // The rest is shorter than frame_max_plain here, or frame_line_length would have returned
        // that limit.
        if (n == 0) n = size - r.consumed;
        const size_t total = frame_size_for(n);
        // produced never passes room, because each frame is checked before it is added, so this
        // unsigned difference cannot wrap.
        if (room - r.produced < total) {
            r.why = frame_stop::no_room;
            break;
        }
        uint8_t* frame = out + r.produced;
        const size_t b = total - frame_head_size - 2;
        frame[0] = uint8_t((b + 2) >> 8);
        frame[1] = uint8_t((b + 2) & 0xff);
        std::memcpy(frame + frame_head_size, line, n);
        // Whatever the buffer held behind the line would otherwise go out enciphered.
        std::memset(frame + frame_head_size + n, 0, b - n);
        // The plain length goes low byte first, the frame length above high byte first. For a
        // 5-byte line with b at 8, the frame length is 10 and these two bytes are 5 and 0.
        frame[frame_head_size + b] = uint8_t(n & 0xff);
        frame[frame_head_size + b + 1] = uint8_t(n >> 8);
        r.consumed += n;
        r.produced += total;
    }
    bf_span spans[64];
    size_t count = 0;
    for (size_t at = 0; at < r.produced;) {
        const size_t length = frame_length_at(out + at);
        spans[count++] = {out + at + frame_head_size, length - 2};
        at += frame_head_size + length;
        // A full array or the last frame triggers the cipher: 70 frames go as 64 and then 6.
        if (count == sizeof spans / sizeof spans[0] || at == r.produced) {
            bf_encrypt_spans(t, spans, count);
            count = 0;
        }
    }
    return r;
}

size_t frame_plain_length_of(const uint8_t* frame) {
    const size_t length = frame_length_at(frame);
    // The body's last two bytes sit at these offsets because the 2-byte length field comes before
    // it. They stay in the clear, so this also works on an enciphered frame.
    return size_t(frame[length]) | size_t(frame[length + 1]) << 8;
}

frame_texts_result frame_texts(const blowfish_tables& t, uint8_t* buf, size_t end, frame_walk* w, frame_text_span* texts,
                               size_t room, frame_text_options options) {
    frame_texts_result r = {0, frame_stop::need_more, 0};
    while (r.count < room) {
        frame_found found;
        const frame_step step = frame_walk_next(t, buf, end, w, &found);
        if (step == frame_need_more) return r;
        if (step == frame_malformed && options.end_at_bad_frame) {
            // The frame stays where it was: nothing past it is sure.
            *w = {found.at - frame_head_size, 0};
            r.why = frame_stop::bad_unit;
            r.bad_length = found.length;
            return r;
        }
        texts[r.count++] = {found.at, found.size};
    }
    // Room is gone; a frame that is not whole yet would have waited anyway.
    r.why = frame_stop::no_room;
    return r;
}
