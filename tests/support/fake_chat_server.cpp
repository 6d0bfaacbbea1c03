/*
 * Both directions of the frame format for a test that plays the chat server. make_frame lets
 * write_frame frame the text in a buffer sized for the worst case, while read_frame takes one
 * frame off a socket and runs it through a new frame_reader.
 */
#include "support/fake_chat_server.h"

#include <memory>
#include <vector>

#include "support/frame_units.h"
#include "support/sockets.h"

std::string make_frame(const std::string& text, const blowfish_tables& t) {
    std::vector<uint8_t> buf(text.size() + frame_head_size + frame_tail_room);
    const size_t total = write_frame(t, text.data(), text.size(), buf.data());
    // A text beyond frame_max_plain makes write_frame return 0, and the result is then "".
    return std::string(buf.begin(), buf.begin() + long(total));
}

bool read_frame(int fd, std::string* text, int timeout_ms, std::string* wire, const blowfish_tables& t) {
    // Head and body read apart, so no byte of the next frame is taken.
    uint8_t head[frame_head_size];
    if (!recv_exact(fd, head, sizeof head, timeout_ms)) return false;
    // High byte first: 0x01 0x0A means 266 bytes follow.
    const size_t length = size_t(head[0]) << 8 | head[1];
    std::vector<uint8_t> body(length);
    if (length > 0 && !recv_exact(fd, body.data(), length, timeout_ms)) return false;
    if (wire) {
        wire->assign(reinterpret_cast<const char*>(head), sizeof head);
        wire->append(body.begin(), body.end());
    }
    auto reader = std::make_unique<frame_reader>();
    reset_frame_reader(reader.get());
    frame_status status;
    take_frame_bytes(reader.get(), t, head, sizeof head, &status);
    // After a length of 0 the status is still partial, so read_frame returns false for such a
    // frame.
    if (length > 0) take_frame_bytes(reader.get(), t, body.data(), length, &status);
    // lumet sends frames only in the exact format.
    if (status != frame_status::text || !reader->exact) return false;
    text->assign(reinterpret_cast<const char*>(reader->body), reader->text_size);
    return true;
}
