#include "support/fake_chat_server.h"

#include <vector>

#include "frame/frame_codec.h"
#include "support/sockets.h"

std::string make_frame(const std::string& text, const blowfish_tables& t) {
    // Plain length 0: a frame with no blocks.
    if (text.empty()) return std::string("\x00\x02\x00\x00", 4);
    std::vector<uint8_t> buf(frame_head_size + text.size() + frame_tail_room);
    std::copy(text.begin(), text.end(), buf.begin() + frame_head_size);
    const size_t total = encode_client_line_with(t, buf.data(), text.size());
    return std::string(buf.begin(), buf.begin() + long(total));
}

bool read_frame(int fd, std::string* text, int timeout_ms, std::string* wire, const blowfish_tables& t) {
    uint8_t head[2];
    if (!recv_exact(fd, head, 2, timeout_ms)) return false;
    const size_t length = size_t(head[0]) << 8 | head[1];
    std::vector<uint8_t> body(length);
    if (length > 0 && !recv_exact(fd, body.data(), length, timeout_ms)) return false;
    if (wire) {
        wire->assign(reinterpret_cast<const char*>(head), 2);
        wire->append(body.begin(), body.end());
    }
    if (length < 2 || (length - 2) % 8 != 0) return false;
    const size_t n = size_t(body[length - 2]) | size_t(body[length - 1]) << 8;
    if (n > length - 2 || (n + 7) / 8 * 8 != length - 2) return false;
    decode_server_frame_with(t, body.data(), length);
    text->assign(body.begin(), body.begin() + long(n));
    return true;
}
