#pragma once
// The queue between the threads that print and the one that writes standard output. A
// message is kept whole or dropped whole, so a slow or stopped reader costs lines, never a
// stalled relay or accept loop, and never a line cut in two. Bounded: what does not fit is
// dropped and counted, and one line says how many once there is room again.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// How far the calling thread is into a line that it prints in pieces ("... " then "ok\n").
// A line begun in the queue is finished there, one begun as a drop is dropped to its end.
enum class console_line : uint8_t { none, kept, dropped };

// A console message is counted in lines when dropped; a traffic record (-o) as one record.
enum class console_entry { text, record };

struct console_queue {
    std::mutex lock;
    std::condition_variable changed;  // bytes queued, taken or written
    uint8_t* ring = nullptr;
    size_t capacity = 0;   // what new messages may fill
    size_t room = 0;       // capacity plus a reserve for the ends of lines begun and the notice
    size_t head = 0;       // where the writer takes from
    size_t used = 0;
    int open_lines = 0;    // lines begun in the queue and not yet finished
    bool dropping = false; // since a drop, until the writer has taken half the capacity back
    uint64_t dropped_lines = 0;    // newlines dropped since the last notice
    uint64_t dropped_records = 0;
    uint64_t queued_bytes = 0;     // ever, notices included
    uint64_t written_bytes = 0;    // ever, as the writer reports them
    uint64_t notice_end = 0;       // queued_bytes right after the last notice
    char notice[128] = {};         // the notice being queued
};

// Space for the ends of lines begun and for the notice, beyond the capacity.
constexpr size_t console_reserve = 4096;

// Allocates the ring; false without memory.
bool console_queue_init(console_queue* q, size_t capacity);

// Queues head and then body as one message, or drops it whole and counts it. A piece that
// does not end in a newline leaves its line open in *line. Once one message is dropped, all
// new ones are until the writer has taken half the capacity back: a stall is one gap, not
// many, and one notice. Never waits for the writer. True when queued.
bool console_queue_push(console_queue* q, console_line* line, console_entry kind, const void* head,
                        size_t head_size, const void* body = nullptr, size_t body_size = 0);

// For the writer: waits until there is something to write, then moves up to max bytes of it
// to out and returns their count. When the queue has run empty after drops, the notice of how
// many were dropped comes first.
size_t console_queue_take(console_queue* q, uint8_t* out, size_t max);

// For the writer: size bytes that it took have gone out (or failed for good).
void console_queue_written(console_queue* q, size_t size);

// Waits until every byte queued before the call has been written, and the notice of drops
// before it, or until the writer has made no progress for stall_ms (or four times that has
// passed). True when all went out.
bool console_queue_drain(console_queue* q, int stall_ms);

// The notice for so many drops, for the tests and the writer alike. Returns its length.
size_t console_drop_notice(uint64_t lines, uint64_t records, char* out, size_t size);
