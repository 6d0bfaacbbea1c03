#pragma once
// The one table of server streams with frames that break the format: each row's stream and
// what a reader that skips such frames passes on (frames that fit the format pass whole).
#include <string>
#include <utility>
#include <vector>

#include "support/fake_chat_server.h"

struct bad_frame_row {
    const char* what;
    std::string stream;    // ends with a frame that fits: the stream goes on after the bad one
    std::string expected;  // the texts passed on when bad frames are skipped
    size_t bad_length;     // the first bad frame's length field (0: no bad frame)
};

inline std::string with_plain_length(std::string frame, size_t n) {
    frame[frame.size() - 2] = char(n & 0xff);
    frame[frame.size() - 1] = char(n >> 8);
    return frame;
}

inline std::vector<bad_frame_row> bad_frame_rows() {
    const std::string ok = make_frame(":srv PING :a\r\n");
    const std::string ping = ":srv PING :a\r\n";
    // One whole block, then three bytes that make no block: they pass as received.
    const std::string block = make_frame("abcdefgh").substr(2, 8);
    const std::string incomplete = std::string("\x00\x0d", 2) + block + "xyz" + std::string("\x0b\x00", 2);
    return {
        {"frame length 1", std::string("\x00\x01\x41", 3) + ok, ping, 1},
        {"plain length one byte beyond", with_plain_length(make_frame("12345678"), 9) + ok, ping, 10},
        {"plain length far beyond", with_plain_length(make_frame("x"), 65535) + ok, ping, 10},
        {"stray byte, no block", std::string("\x00\x03\x2a\xb4\xdd", 5) + ok, ping, 3},
        {"no block, one byte claimed", std::string("\x00\x02\x01\x00", 4) + ok, ping, 2},
        {"empty frames", std::string("\x00\x00\x00\x02\x00\x00", 6) + ok, ping, 0},
        {"a last block not whole", incomplete + ok, "abcdefghxyz" + ping, 0},
        {"and a plain length beyond it", with_plain_length(incomplete, 12) + ok, ping, 13},
    };
}
