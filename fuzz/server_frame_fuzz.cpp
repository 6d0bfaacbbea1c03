// decode_server_frame on a body of exactly the length its frame length field gave: it must
// stay inside the body, refuse a body too short for a plain length or a plain length beyond
// the ciphertext (and then decipher nothing), decipher only whole blocks, and, for a frame
// in the exact format, agree with encode_client_line, which zeroes the pad bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/frame_codec.h"

namespace {

// A frame the server could have sent as it is: whole blocks, and a plain length that
// needs every one of them.
bool is_exact_frame(size_t length, size_t n) {
    return length >= 2 && (length - 2) % 8 == 0 && n >= 1 && (n + 7) / 8 * 8 == length - 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return -1;  // the frame length field holds no more
    const size_t length = size;
    // A heap copy of exactly length bytes, so a step outside it is caught.
    uint8_t* body = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (length) std::memcpy(body, data, length);
    uint16_t n = 1;
    const bool fits = decode_server_frame(default_subkey_tables(), body, length, &n);

    const size_t field = length >= 2 ? size_t(data[length - 2]) | size_t(data[length - 1]) << 8 : 0;
    if (length < 2 || field > length - 2) {
        // Breaks the format: refused, no text, and nothing deciphered.
        if (fits || n != 0) std::abort();
        if (length && std::memcmp(body, data, length) != 0) std::abort();
        std::free(body);
        return 0;
    }
    const size_t cipher = length - 2;
    if (!fits || n != field) std::abort();
    // The incomplete last block and the plain length field stay as received.
    const size_t whole = cipher & ~size_t(7);
    if (std::memcmp(body + whole, data + whole, length - whole) != 0) std::abort();

    if (is_exact_frame(length, field)) {
        // Enciphering the text again gives a frame of the same layout, its pad bytes zero: the
        // same frame that came in when its pad deciphered to zeros.
        std::vector<uint8_t> frame(frame_head_size + cipher + frame_tail_room, 0xa5);
        std::memcpy(frame.data() + frame_head_size, body, n);
        const size_t total = encode_client_line(default_subkey_tables(), frame.data(), n);
        if (total != length + 2) std::abort();
        if (frame[0] != uint8_t(length >> 8) || frame[1] != uint8_t(length & 0xff)) std::abort();
        if (std::memcmp(frame.data() + frame_head_size + cipher, data + cipher, 2) != 0) std::abort();
        bool zero_pad = true;
        for (size_t i = n; i < cipher; ++i) zero_pad &= body[i] == 0;
        if (zero_pad != (std::memcmp(frame.data() + frame_head_size, data, cipher) == 0)) std::abort();
        uint16_t again = 0;
        if (!decode_server_frame(default_subkey_tables(), frame.data() + frame_head_size, length, &again) || again != n) std::abort();
        if (std::memcmp(frame.data() + frame_head_size, body, n) != 0) std::abort();
        for (size_t i = n; i < cipher; ++i)
            if (frame[frame_head_size + i] != 0) std::abort();
    }
    std::free(body);
    return 0;
}
