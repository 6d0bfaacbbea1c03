#include "console/console_queue.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

size_t count_newlines(const void* data, size_t size) {
    size_t n = 0;
    for (const uint8_t *p = static_cast<const uint8_t*>(data), *end = p + size; p < end; ++p) n += *p == '\n';
    return n;
}

// Appends size bytes behind what is queued; the caller has checked that they fit.
void put(console_queue* q, const void* data, size_t size) {
    if (size == 0) return;
    const size_t tail = (q->head + q->used) % q->room;
    const size_t first = size < q->room - tail ? size : q->room - tail;
    std::memcpy(q->ring + tail, data, first);
    std::memcpy(q->ring, static_cast<const uint8_t*>(data) + first, size - first);
    q->used += size;
    q->queued_bytes += size;
}

bool drops_pending(const console_queue* q) { return q->dropped_lines > 0 || q->dropped_records > 0; }

// True when a new message of size bytes fits, and ends a gap once half the capacity is free.
bool takes_new(console_queue* q, size_t size) {
    if (q->dropping && q->used > q->capacity / 2) return false;
    if (q->used + size > q->capacity) {
        q->dropping = true;
        return false;
    }
    q->dropping = false;
    return true;
}

// Puts the notice of the drops so far in the queue, if it fits with extra bytes behind it.
void put_notice(console_queue* q, size_t extra) {
    const size_t n = console_drop_notice(q->dropped_lines, q->dropped_records, q->notice, sizeof q->notice);
    if (q->used + n + extra > q->room) return;
    put(q, q->notice, n);
    q->notice_end = q->queued_bytes;
    q->dropped_lines = 0;
    q->dropped_records = 0;
}

} // namespace

size_t console_drop_notice(uint64_t lines, uint64_t records, char* out, size_t size) {
    const char* line_word = lines == 1 ? "line" : "lines";
    const char* record_word = records == 1 ? "traffic record" : "traffic records";
    int n;
    if (records == 0)
        n = std::snprintf(out, size, "- standard output did not keep up: %" PRIu64 " %s dropped\n", lines, line_word);
    else if (lines == 0)
        n = std::snprintf(out, size, "- standard output did not keep up: %" PRIu64 " %s dropped\n", records,
                          record_word);
    else
        n = std::snprintf(out, size, "- standard output did not keep up: %" PRIu64 " %s and %" PRIu64 " %s dropped\n",
                          lines, line_word, records, record_word);
    return n > 0 ? (size_t(n) < size ? size_t(n) : size - 1) : 0;
}

bool console_queue_init(console_queue* q, size_t capacity) {
    q->room = capacity + console_reserve;
    q->ring = new (std::nothrow) uint8_t[q->room];
    q->capacity = capacity;
    return q->ring != nullptr;
}

bool console_queue_push(console_queue* q, console_line* line, console_entry kind, const void* head,
                        size_t head_size, const void* body, size_t body_size) {
    const size_t size = head_size + body_size;
    if (size == 0) return true;
    const uint8_t last = body_size ? static_cast<const uint8_t*>(body)[body_size - 1]
                                   : static_cast<const uint8_t*>(head)[head_size - 1];
    const bool ends_line = last == '\n';
    // The writer is woken once the lock is let go: woken under it, it would wait for the lock
    // at once and be woken a second time, taking the printer's processor from it twice a line.
    std::unique_lock<std::mutex> hold(q->lock);
    if (kind == console_entry::record) {
        if (!takes_new(q, size)) {
            ++q->dropped_records;
            return false;
        }
        if (drops_pending(q) && q->open_lines == 0) put_notice(q, size);
        put(q, head, head_size);
        put(q, body, body_size);
        hold.unlock();
        q->changed.notify_all();
        return true;
    }
    const console_line was = *line;
    const bool fits = was == console_line::kept ? q->used + size <= q->room
                                                : was == console_line::none && takes_new(q, size);
    if (!fits) {
        // Lines are counted by their newlines; a line begun as a drop counts at its start.
        const int64_t lines = int64_t(count_newlines(head, head_size) + count_newlines(body, body_size)) +
                              (was == console_line::none && !ends_line) - (was == console_line::dropped && ends_line);
        q->dropped_lines += uint64_t(lines > 0 ? lines : 0);
        if (was == console_line::kept) --q->open_lines;  // only when even the reserve is full
        *line = ends_line ? console_line::none : console_line::dropped;
        return false;
    }
    if (was == console_line::none && drops_pending(q) && q->open_lines == 0) put_notice(q, size);
    put(q, head, head_size);
    put(q, body, body_size);
    if (was == console_line::none && !ends_line) {
        *line = console_line::kept;
        ++q->open_lines;
    } else if (was == console_line::kept && ends_line) {
        *line = console_line::none;
        --q->open_lines;
    }
    hold.unlock();
    q->changed.notify_all();
    return true;
}

size_t console_queue_take(console_queue* q, uint8_t* out, size_t max) {
    std::unique_lock<std::mutex> hold(q->lock);
    for (;;) {
        if (q->used > 0) break;
        // Caught up after drops: the notice now, unless a line is half written.
        if (drops_pending(q) && q->open_lines == 0) {
            put_notice(q, 0);
            break;
        }
        // A line left open for a second (its thread gone, or slow to finish it) holds the
        // notice back no longer.
        if (q->changed.wait_for(hold, std::chrono::seconds(1)) == std::cv_status::timeout && q->used == 0 &&
            drops_pending(q)) {
            put_notice(q, 0);
            break;
        }
    }
    const size_t n = q->used < max ? q->used : max;
    const size_t first = n < q->room - q->head ? n : q->room - q->head;
    std::memcpy(out, q->ring + q->head, first);
    std::memcpy(out + first, q->ring, n - first);
    q->head = (q->head + n) % q->room;
    q->used -= n;
    return n;
}

void console_queue_written(console_queue* q, size_t size) {
    std::lock_guard<std::mutex> hold(q->lock);
    q->written_bytes += size;
    q->changed.notify_all();
}

bool console_queue_drain(console_queue* q, int stall_ms) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> hold(q->lock);
    const uint64_t target = q->queued_bytes;
    uint64_t seen = q->written_bytes;
    clock::time_point give_up = clock::now() + std::chrono::milliseconds(stall_ms);
    // A reader that keeps up only just, against printers that go on, is not waited for ever.
    const clock::time_point at_most = clock::now() + 4 * std::chrono::milliseconds(stall_ms);
    // Drops still to be told: the writer's notice once it has caught up.
    while (q->written_bytes < target || drops_pending(q) || q->written_bytes < q->notice_end) {
        if (q->changed.wait_until(hold, give_up) == std::cv_status::timeout && q->written_bytes == seen) return false;
        if (q->written_bytes != seen) {
            seen = q->written_bytes;
            give_up = std::min(clock::now() + std::chrono::milliseconds(stall_ms), at_most);
        }
    }
    return true;
}
