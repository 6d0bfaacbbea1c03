/*
 * Builds and opens frames in place, so the caller's buffer must hold the whole frame, not just the
 * line.
 */
#include "frame/frame_codec.h"

#include <cstring>

#include "frame/blowfish.h"

size_t encode_client_line(const blowfish_tables& t, uint8_t* frame, size_t n) {
    if (n == 0 || n > frame_max_plain) return 0;
    // Rounds up to whole blocks: n = 5 gives b = 8, a length field of 10 and 12 bytes to send; n =
    // 8 needs no pad.
    const size_t b = (n + 7) & ~size_t(7);
    uint8_t* line = frame + frame_head_size;
    // Whatever the buffer held behind the line would otherwise go out enciphered.
    std::memset(line + n, 0, b - n);
    bf_encrypt_blocks(t, line, b);
    line[b] = uint8_t(n & 0xff);
    line[b + 1] = uint8_t(n >> 8);
    frame[0] = uint8_t((b + 2) >> 8);
    frame[1] = uint8_t((b + 2) & 0xff);
    return b + 4;
}

bool frame_plain_length(const uint8_t* body, size_t length, uint16_t* n) {
    *n = 0;
    if (length < 2) return false;
    const size_t plain = size_t(body[length - 2]) | size_t(body[length - 1]) << 8;
    if (plain > length - 2) return false;
    *n = uint16_t(plain);
    return true;
}

bool decode_server_frame(const blowfish_tables& t, uint8_t* body, size_t length, uint16_t* n) {
    if (!frame_plain_length(body, length, n)) return false;
    // The check above refused lengths under 2, so the subtraction cannot wrap.
    bf_decrypt_blocks(t, body, (length - 2) & ~size_t(7));
    return true;
}
