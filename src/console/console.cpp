#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "console/console_queue.h"
#include "platform/system.h"

namespace {

// Room for a burst of console lines and for -o records of the largest frames (64 KiB).
constexpr size_t queue_capacity = 96 * 1024;
static_assert(queue_capacity >= console_record_most);
// How long an ending process waits on a standard output that takes nothing.
constexpr int drain_stall_ms = 2000;

// Made on first use and never freed: any thread may print until the process is gone.
console_queue* queue = nullptr;
std::once_flag started;
thread_local console_line line_state = console_line::none;

// Without a writer thread (none could be started), messages are written at once, in turn.
std::mutex direct_lock;

uint8_t writer_buffer[8 * 1024];

void write_queued(void*) {
    for (;;) {
        const size_t n = console_queue_take(queue, writer_buffer, sizeof writer_buffer);
        system_write_stdout(writer_buffer, n);
        console_queue_written(queue, n);
    }
}

void drain_at_exit() { console_drain(); }

void start_writer() {
    console_queue* q = new (std::nothrow) console_queue;
    if (!q || !console_queue_init(q, queue_capacity)) return;
    queue = q;
    if (!system_start_thread(write_queued, nullptr)) {
        queue = nullptr;
        return;
    }
    std::atexit(drain_at_exit);
}

console_queue* writer_queue() {
    std::call_once(started, start_writer);
    return queue;
}

void print(console_entry kind, const void* head, size_t head_size, const void* body, size_t body_size) {
    if (console_queue* q = writer_queue()) {
        (void)console_queue_push(q, &line_state, kind, head, head_size, body, body_size);
        return;
    }
    std::lock_guard<std::mutex> hold(direct_lock);
    system_write_stdout(head, head_size);
    system_write_stdout(body, body_size);
}

} // namespace

void console_printf(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) console_write(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

void console_write(const void* text, size_t size) { print(console_entry::text, text, size, nullptr, 0); }

void console_record(const void* head, size_t head_size, const void* body, size_t body_size) {
    print(console_entry::record, head, head_size, body, body_size);
}

void console_drain() {
    if (console_queue* q = writer_queue()) (void)console_queue_drain(q, drain_stall_ms);
}
