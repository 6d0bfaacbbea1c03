#include "frame/frame_codec.h"

#include "frame/blowfish.h"

size_t encode_client_line_with(const blowfish_tables& t, uint8_t* frame, size_t n) {
    if (n == 0 || n > frame_max_plain) return 0;
    const size_t b = (n + 7) & ~size_t(7);
    uint8_t* line = frame + frame_head_size;
    bf_encrypt_blocks_with(t, line, b);
    line[b] = uint8_t(n & 0xff);
    line[b + 1] = uint8_t(n >> 8);
    frame[0] = uint8_t((b + 2) >> 8);
    frame[1] = uint8_t((b + 2) & 0xff);
    return b + 4;
}

size_t encode_client_line(uint8_t* frame, size_t n) { return encode_client_line_with(subkey_tables, frame, n); }

uint16_t decode_server_frame_with(const blowfish_tables& t, uint8_t* body, size_t length) {
    if (length < 2) return 0;
    const size_t cipher = length - 2;
    bf_decrypt_blocks_with(t, body, cipher & ~size_t(7));
    size_t n = size_t(body[length - 2]) | size_t(body[length - 1]) << 8;
    if (n > cipher) n = cipher;
    return uint16_t(n);
}

uint16_t decode_server_frame(uint8_t* body, size_t length) { return decode_server_frame_with(subkey_tables, body, length); }
