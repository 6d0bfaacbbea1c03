// decode_server_frame on a body of exactly the length its frame length field gave: it must
// stay inside the body, return a plain length that fits (n <= length - 2), decipher only
// whole blocks, and, for a frame in the exact format, agree with encode_client_line byte
// for byte.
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    subkey_tables = default_subkey_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return -1;  // the frame length field holds no more
    const size_t length = size;
    // A heap copy of exactly length bytes, so a step outside it is caught.
    uint8_t* body = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (length) std::memcpy(body, data, length);
    const uint16_t n = decode_server_frame(body, length);

    if (length < 2) {
        if (n != 0) std::abort();
        std::free(body);
        return 0;
    }
    const size_t cipher = length - 2;
    const size_t field = size_t(data[length - 2]) | size_t(data[length - 1]) << 8;
    // The plain length as sent, cut to the ciphertext when it claims more.
    if (n != (field <= cipher ? field : cipher)) std::abort();
    // The incomplete last block and the plain length field stay as received.
    const size_t whole = cipher & ~size_t(7);
    if (std::memcmp(body + whole, data + whole, length - whole) != 0) std::abort();

    if (is_exact_frame(length, field)) {
        // Enciphering the deciphered blocks again gives the frame that came in.
        std::vector<uint8_t> frame(frame_head_size + cipher + frame_tail_room);
        std::memcpy(frame.data() + frame_head_size, body, cipher);
        const size_t total = encode_client_line(frame.data(), n);
        if (total != length + 2) std::abort();
        if (frame[0] != uint8_t(length >> 8) || frame[1] != uint8_t(length & 0xff)) std::abort();
        if (std::memcmp(frame.data() + frame_head_size, data, length) != 0) std::abort();
    }
    std::free(body);
    return 0;
}
