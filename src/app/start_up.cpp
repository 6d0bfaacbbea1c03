/*
 * Keeps the console window open after a failed start: an exit handler waits for Enter while the
 * starting flag is set, and start_up_over clears the flag.
 */
#include "app/start_up.h"

#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "platform/system.h"

namespace {

bool starting = false;

void wait_after_failed_start() {
    if (!starting || system_console_char_read() || !system_console_is_own()) return;
    console_printf("\nPress ENTER to exit\n");
    console_drain();  // the prompt is out before the wait for Enter
    system_read_console_char();
}

} // namespace

void hold_console_on_failed_start() {
    starting = true;
    std::atexit(wait_after_failed_start);
}

void start_up_over() { starting = false; }
