// The one character read from standard input before an exit, the same on every platform.
#include <cstdio>

#include "platform/system.h"

namespace {
// Read and set on the main thread only, at start-up.
bool console_char_read = false;
} // namespace

void system_read_console_char() {
    console_char_read = true;
    (void)std::getchar();
}

bool system_console_char_read() { return console_char_read; }
