#pragma once
// The console: everything lumet prints on standard output goes through here, to one writer
// thread. A thread that prints never waits for standard output (a pipe nobody reads, a
// terminal paused with Ctrl-S, a Windows console where text is being selected): when it does
// not keep up, whole messages are dropped, and one line says how many once it does. Each
// thread's messages keep their order.
#include <cstddef>

#if defined(__GNUC__) && !defined(_WIN32)
#define LUMET_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define LUMET_PRINTF_LIKE
#endif

// printf to the console. A message without a final newline starts a line that the same
// thread finishes later ("... " then "ok\n"); such a line is shown or dropped as a whole.
void console_printf(const char* format, ...) LUMET_PRINTF_LIKE;

// The same for text as it is.
void console_write(const void* text, size_t size);

// A traffic record for standard output (-o): head and body, shown whole or dropped whole. A
// record of up to console_record_most bytes is dropped only when standard output does not keep
// up: the queue holds it whenever it is not already filled.
constexpr size_t console_record_most = 65 * 1024 + 512;
void console_record(const void* head, size_t head_size, const void* body, size_t body_size);

// Waits until what was printed before has reached standard output, or until it has taken
// nothing for two seconds. For the paths that end the process or wait on the user: their
// message must be out first. Every exit through exit() drains as well.
void console_drain();
