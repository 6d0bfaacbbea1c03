/*
 * Turns byte streams cut at arbitrary places into frames and lines, and texts into frames.
 * Incoming bytes are copied into the reader up to the end of one frame, which frame_walk_next then
 * deciphers; outgoing text is placed behind room for the length field, so encode_client_line can
 * frame it in place. Reader and collector carry their count from call to call, and a reader must
 * go through reset_frame_reader before its first use.
 */
#include "support/frame_units.h"

#include <cstring>

void reset_frame_reader(frame_reader* r) {
    r->count = 0;
    r->walk = {0, 0};
    r->length = 0;
    r->text_size = 0;
    r->body = r->frame;
    r->exact = false;
}

size_t take_frame_bytes(frame_reader* r, const blowfish_tables& t, const uint8_t* data, size_t size,
                        frame_status* status) {
    *status = frame_status::partial;
    size_t used = 0;
    while (used < size) {
        // No byte beyond the frame: first its length field, then the body that field names.
        const size_t need = r->count < frame_head_size ? frame_head_size : frame_head_size + frame_length_at(r->frame);
        // The smaller of what is still needed and what data still holds.
        const size_t take = need - r->count < size - used ? need - r->count : size - used;
        std::memcpy(r->frame + r->count, data + used, take);
        r->count += take;
        used += take;
        if (r->count < need) break;
        frame_found found;
        const frame_step step = frame_walk_next(t, r->frame, r->count, &r->walk, &found);
        if (step == frame_need_more) {
            if (r->walk.start == r->count) reset_frame_reader(r);  // a frame of length 0
            continue;
        }
        // Only the counters start over. The bytes stay in r->frame, so body is valid until the
        // next call copies a new frame over them.
        r->count = 0;
        r->walk = {0, 0};
        // exact compares these two: 5 bytes of text need one block of 8, so the frame length must
        // be 10; 18 would carry a block too many.
        r->length = found.length;
        r->text_size = found.size;
        r->body = r->frame + found.at;
        // A text's frame length is at least 2.
        r->exact = step == frame_text && (found.length - 2) % 8 == 0 && (found.size + 7) / 8 * 8 == found.length - 2;
        *status = step == frame_text ? frame_status::text : frame_status::malformed;
        return used;
    }
    return used;
}

size_t take_line_bytes(line_collector* c, const uint8_t* data, size_t size, bool* done) {
    const size_t room = frame_max_plain - c->count;
    const size_t end = frame_line_length(data, size, room);
    // An end of 0 means that neither a newline nor the last free byte was reached, so the line
    // goes on in the next call.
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
        // The length field counts the two bytes behind it, hence 2 for a frame without blocks.
        const uint8_t empty[4] = {0x00, 0x02, 0x00, 0x00};
        std::memcpy(out, empty, sizeof empty);
        return sizeof empty;
    }
    std::memcpy(out + frame_head_size, text, n);
    return encode_client_line(t, out, n);
}
