#include "irc/irc_judge.h"

bool looks_like_irc(const uint8_t* text, size_t size) { return judge_irc_start(text, size) == irc_start::irc; }

irc_start judge_irc_start(const uint8_t* text, size_t size) {
    bool line_ended = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = text[i];
        if (c >= 0x20 && c != 0x7f) continue;
        switch (c) {
            case '\n':
                line_ended = true;
                continue;
            case '\r': case '\t':
            case 0x01: case 0x02: case 0x03: case 0x04: case 0x0f:  // CTCP, bold, colours, reset
            case 0x11: case 0x16: case 0x1d: case 0x1e: case 0x1f:  // monospace, reverse, italic, strike, underline
            case 0x1b:  // ANSI colour codes, which some servers send as they are
                continue;
            default:
                return irc_start::not_irc;
        }
    }
    return line_ended ? irc_start::irc : irc_start::unsure;
}

bool looks_like_tls_hello(const uint8_t* bytes, size_t size) { return size >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03; }
