#include "log/traffic_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "console/console.h"
#include "fail/printable_text.h"
#include "fail/socket_error.h"
#include "irc/irc_mask.h"
#include "log/terminal_text.h"
#include "platform/system.h"

namespace {

// Where the file records go: null while the log is off. Under file_lock once relays run.
FILE* log_stream = nullptr;

// -o: the records go to the console; on a terminal their outside text is shown escaped. Set
// at start-up, before any relay.
bool records_to_console = false;
bool escape_records = false;
// Holds a record's write against the file's reopening (SIGUSR1), and guards the trouble.
std::mutex file_lock;

// Writes to the file that fail (a full disk, a file grown too big, a disk error): the user is
// told on the console, at most once a second, and the file itself says what it lacks once it
// takes records again. Under file_lock.
struct write_trouble {
    bool failing = false;       // the last record did not reach the file whole
    bool cut = false;           // the file ends in part of a record
    int error = 0;              // why the last write failed
    uint64_t lost = 0;          // records not written whole since the failures began
    bool begin_told = false;    // the console has said that writing fails
    uint64_t lost_told = 0;     // the count the console last gave
    uint64_t back_lost = 0;     // writing works again: the records lost meanwhile, not told yet
    int back_error = 0;         // and why they were lost
    long long told_at = 0;      // when the console last had a line of it
    bool ever_told = false;
    bool ticker_running = false;
};
write_trouble trouble;
constexpr long long trouble_line_every_ms = 1000;
// Wakes the ticker. Made on first use and never freed: the ticker waits on it until the end.
std::condition_variable* trouble_changed = nullptr;

// The file records on their way to the writer thread, which alone writes them, in the order
// they were handed in: a slow or full disk holds no relay loop until the queue is full. The
// bytes are a ring, the sizes of the records in it a ring beside them; a size of reopen_mark
// stands for the switch to the file that a reopen has made ready. Made when the log file is
// opened and never freed: the writer works until the process is gone.
constexpr uint32_t reopen_mark = UINT32_MAX;
// Room for the sizes of 65,536 records: the bytes fill first unless records average under
// 32 bytes (a text marker alone is 12).
constexpr size_t queued_records_most = log_queue_most / 32;
// One write takes at most this much of what waits, so that room comes back to relays that
// wait for it in steps, not only once a whole full queue is out.
constexpr size_t write_batch_most = 1024 * 1024;
// How long an ending process waits on a writer that makes no progress (a disk that hangs).
constexpr long long finish_stall_ms = 5000;
struct record_queue {
    std::mutex lock;
    std::condition_variable taken;    // the writer has written records, or switched files
    std::condition_variable handed;   // a record, or a reopen, waits for the writer
    uint8_t* bytes = nullptr;         // log_queue_most of them
    size_t first = 0, used = 0;       // where the oldest record starts; bytes held
    uint32_t* sizes = nullptr;        // queued_records_most of them
    size_t first_size = 0, count = 0;
    uint64_t tickets = 0;             // handed in so far, records and reopens, in turn...
    uint64_t admitted = 0;            // ...and how many of them took their place
    uint64_t done = 0;                // written (or lost) and switched
    FILE* next_file = nullptr;        // a reopen's new file until the writer has switched
};
record_queue* queue = nullptr;
// Set once the writer runs, after queue: other threads look at queue only once they see it.
// Until then, or without a writer, the records are written at once.
std::atomic<bool> writer_running{false};

// What the user can do about a log that takes no more records.
const char* write_failure_advice(int err) {
    if (err == ENOSPC) return "make room on its disk";
    if (err == EFBIG) return "it is as big as a file may be there: rotate it";
    return "see to its disk";
}

bool trouble_untold() {
    return trouble.back_lost > 0 || (trouble.failing && (!trouble.begin_told || trouble.lost > trouble.lost_told));
}

// One console line of what the console has not been told yet, unless one went out less than
// a second ago: then the ticker comes back to it. Under file_lock.
void tell_trouble(long long now) {
    if (!trouble_untold()) return;
    if (trouble.ever_told && now - trouble.told_at < trouble_line_every_ms) return;
    const std::string reason = socket_error_reason({0, trouble.back_lost > 0 ? trouble.back_error : trouble.error});
    if (trouble.back_lost > 0) {
        console_printf("- Write log file           %s ... ok again, %llu record%s not written (%s)\n", log_file_name,
                       static_cast<unsigned long long>(trouble.back_lost), trouble.back_lost == 1 ? "" : "s",
                       reason.c_str());
        trouble.back_lost = 0;
    } else if (!trouble.begin_told) {
        console_printf("- Write log file           %s ... failed (%s), records are lost until it takes them again: %s\n",
                       log_file_name, reason.c_str(), write_failure_advice(trouble.error));
        trouble.begin_told = true;
        trouble.lost_told = trouble.lost;
    } else {
        console_printf("- Write log file           %s ... %llu record%s not written so far (%s)\n", log_file_name,
                       static_cast<unsigned long long>(trouble.lost), trouble.lost == 1 ? "" : "s", reason.c_str());
        trouble.lost_told = trouble.lost;
    }
    trouble.told_at = now;
    trouble.ever_told = true;
}

// The ticker: tells what is left untold once its second has passed, also when no further
// record comes to do it.
void tell_trouble_later(void*) {
    std::unique_lock<std::mutex> hold(file_lock);
    for (;;) {
        if (!trouble_untold()) {
            trouble_changed->wait(hold);
            continue;
        }
        const long long wait = trouble.told_at + trouble_line_every_ms - system_monotonic_ms();
        if (wait > 0) trouble_changed->wait_for(hold, std::chrono::milliseconds(wait));
        else tell_trouble(system_monotonic_ms());
    }
}

// Tells what it can now; what must wait is the ticker's, started the first time it is needed.
// Without a thread for it, the count waits for the next record. Under file_lock.
void trouble_news() {
    tell_trouble(system_monotonic_ms());
    if (!trouble_untold()) return;
    if (!trouble.ticker_running) {
        if (!trouble_changed) trouble_changed = new (std::nothrow) std::condition_variable;
        trouble.ticker_running = trouble_changed && system_start_thread(tell_trouble_later, nullptr);
    }
    if (trouble.ticker_running) trouble_changed->notify_one();
}

// A write that did not take its whole record: this record and the ones that follow are lost
// until a write works again. Part of it may stand in the file. Under file_lock.
void record_lost(write_outcome outcome) {
    if (outcome.written > 0) trouble.cut = true;
    trouble.error = outcome.error;
    if (!trouble.failing) {
        trouble.failing = true;
        trouble.begin_told = false;
        trouble.lost = 0;
        trouble.lost_told = 0;
    }
    ++trouble.lost;
    trouble_news();
}

// Once writing may work again: the file gets a record of what it lacks, on a line of its own
// after a record that was cut, before any other record. True when that went out whole.
// Under file_lock.
bool write_what_is_missing() {
    char text[256];
    const std::string why = socket_error_reason({0, trouble.error});
    const int n = std::snprintf(text, sizeof text, "%s\n### %llu RECORD%s NOT WRITTEN (%s) ###\n",
                                trouble.cut ? "\n### THE RECORD ABOVE WAS CUT ###" : "",
                                static_cast<unsigned long long>(trouble.lost), trouble.lost == 1 ? "" : "S",
                                why.c_str());
    const size_t size = n > 0 ? std::min(size_t(n), sizeof text - 1) : 0;
    const write_outcome outcome = system_write_whole(log_stream, text, size);
    if (outcome.written < size) {
        if (outcome.written > 0) trouble.cut = true;
        trouble.error = outcome.error;
        return false;
    }
    trouble.back_lost += trouble.lost;
    trouble.back_error = trouble.error;
    trouble.failing = false;
    trouble.cut = false;
    trouble.lost = 0;
    return true;
}

// One record to the file in one write, unbuffered: records cannot mix, and nothing written
// is left behind in a buffer. While writes fail, the record of what is missing goes first.
// Under file_lock.
void write_to_file(const void* head, size_t head_size, const void* body, size_t body_size) {
    const bool was_failing = trouble.failing;
    if (was_failing && !write_what_is_missing()) {
        record_lost({0, trouble.error});
        return;
    }
    const write_outcome outcome = system_write_whole(log_stream, head, head_size, body, body_size);
    if (outcome.written < head_size + body_size) record_lost(outcome);
    // "ok again" once the record after the mark stands in the file too.
    else if (was_failing) trouble_news();
}

// The bytes [at, at + size) of the queue's ring as up to two runs, the second from its start.
struct ring_runs {
    const uint8_t* head;
    size_t head_size;
    const uint8_t* body;
    size_t body_size;
};
ring_runs runs_at(size_t at, size_t size) {
    const size_t to_end = std::min(size, log_queue_most - at);
    return {queue->bytes + at, to_end, queue->bytes, size - to_end};
}

// Writes what waits from the oldest record on: while writes work, every record up to a
// reopen, at most a batch, in one write; while they fail, one record, so each is counted
// and the record of what is missing tried before each. Returns how many records are done,
// and their bytes in *bytes. The records stay in place meanwhile: only the writer frees them.
// Under file_lock.
size_t write_oldest(size_t first, size_t first_size, size_t count, size_t* bytes) {
    size_t records = 0, size = 0;
    while (records < count) {
        const uint32_t next = queue->sizes[(first_size + records) % queued_records_most];
        if (next == reopen_mark || (records > 0 && (trouble.failing || size + next > write_batch_most))) break;
        size += next;
        ++records;
    }
    *bytes = size;
    const ring_runs run = runs_at(first, size);
    if (trouble.failing) {
        write_to_file(run.head, run.head_size, run.body, run.body_size);
        return records;
    }
    const write_outcome outcome = system_write_whole(log_stream, run.head, run.head_size, run.body, run.body_size);
    if (outcome.written == size) return records;
    // The record that the failure cut (or never began) is lost; those after it wait for
    // their own write, which tells them apart.
    size_t whole = 0, start = 0;
    for (;;) {
        const uint32_t next = queue->sizes[(first_size + whole) % queued_records_most];
        if (start + next > outcome.written) break;
        start += next;
        ++whole;
    }
    record_lost({outcome.written - start, outcome.error});
    *bytes = start + queue->sizes[(first_size + whole) % queued_records_most];
    return whole + 1;
}

// The writer thread: takes what was handed in, in turn, for good.
void write_queued(void*) {
    std::unique_lock<std::mutex> hold(queue->lock);
    for (;;) {
        while (queue->count == 0) queue->handed.wait(hold);
        const size_t first = queue->first, first_size = queue->first_size, count = queue->count;
        const bool reopen = queue->sizes[first_size] == reopen_mark;
        FILE* fresh = queue->next_file;
        hold.unlock();
        size_t records = 1, bytes = 0;
        FILE* old = nullptr;
        {
            std::lock_guard<std::mutex> file(file_lock);
            if (reopen) {
                old = log_stream;
                log_stream = fresh;
                // A record cut short stays in the old file; the new one starts whole with its header.
                trouble.cut = false;
            } else {
                records = write_oldest(first, first_size, count, &bytes);
            }
        }
        if (old) std::fclose(old);
        hold.lock();
        if (reopen) queue->next_file = nullptr;
        queue->first = (queue->first + bytes) % log_queue_most;
        queue->used -= bytes;
        queue->first_size = (queue->first_size + records) % queued_records_most;
        queue->count -= records;
        queue->done += records;
        queue->taken.notify_all();
    }
}

// Waits for its turn and for room, then puts a record (or, for a reopen, the mark of the
// switch to the fresh file) at the end of the queue. Returns its ticket: it is written once
// done has passed it. Under the queue's lock.
uint64_t enqueue(std::unique_lock<std::mutex>& hold, const void* head, size_t head_size, const void* body,
                 size_t body_size, FILE* fresh) {
    const bool reopen = fresh != nullptr;
    const size_t size = head_size + body_size;
    const uint64_t ticket = queue->tickets++;
    while (queue->admitted != ticket || queue->count == queued_records_most || log_queue_most - queue->used < size ||
           (reopen && queue->next_file))
        queue->taken.wait(hold);
    const size_t at = (queue->first + queue->used) % log_queue_most;
    // The head and the body, each of them maybe across the ring's end.
    const auto put = [&](size_t offset, const void* from, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(from);
        for (size_t done = 0; done < n;) {
            const size_t pos = (at + offset + done) % log_queue_most;
            const size_t step = std::min(n - done, log_queue_most - pos);
            std::memcpy(queue->bytes + pos, p + done, step);
            done += step;
        }
    };
    if (head_size) put(0, head, head_size);
    if (body_size) put(head_size, body, body_size);
    queue->used += size;
    queue->sizes[(queue->first_size + queue->count) % queued_records_most] = reopen ? reopen_mark : uint32_t(size);
    if (reopen) queue->next_file = fresh;
    ++queue->count;
    ++queue->admitted;
    queue->handed.notify_one();
    // The next in turn may be waiting for this one to take its place.
    queue->taken.notify_all();
    return ticket;
}

// Every record goes out whole. To the file through the writer thread, in the order handed
// in; the caller waits only while the queue is full. To standard output through the console,
// which shows it whole or drops it whole, and never holds up the relay.
void write_record(const void* head, size_t head_size, const void* body = nullptr, size_t body_size = 0) {
    if (records_to_console) {
        console_record(head, head_size, body, body_size);
        return;
    }
    if (writer_running.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> hold(queue->lock);
        (void)enqueue(hold, head, head_size, body, body_size, nullptr);
        return;
    }
    std::lock_guard<std::mutex> hold(file_lock);
    write_to_file(head, head_size, body, body_size);
}

// The writer, once the log file is open. Without memory or a thread for it, each record is
// written at once by the relay that has it.
void start_writer() {
    record_queue* q = new (std::nothrow) record_queue;
    if (!q) return;
    // Left untouched until records reach them: the system gives the pages as they are used.
    q->bytes = new (std::nothrow) uint8_t[log_queue_most];
    q->sizes = new (std::nothrow) uint32_t[queued_records_most];
    queue = q;
    if (q->bytes && q->sizes && system_start_thread(write_queued, nullptr)) {
        writer_running.store(true, std::memory_order_release);
        std::atexit(finish_traffic_log);
        return;
    }
    queue = nullptr;
    delete[] q->bytes;
    delete[] q->sizes;
    delete q;
}

template <typename... Args>
void write_formatted_record(const char* format, Args... args) {
    char record[256];
    const int n = std::snprintf(record, sizeof record, format, args...);
    if (n > 0) write_record(record, std::min(size_t(n), sizeof record - 1));
}

// Written to a file before the relays see it, so it stands first. 0 when it went out whole,
// otherwise the errno of the write that failed.
int write_file_header(FILE* file) {
    const std::time_t now = std::time(nullptr);
    std::tm local;
    system_local_time(now, &local);
    char header[256];
    const int n = std::snprintf(header, sizeof header,
                                "----------------------------------\nLog file appended at:\n  %02d/%02d/%02d   (dd/mm/yy)\n"
                                "  %02d:%02d:%02d\n----------------------------------\n\n",
                                local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min,
                                local.tm_sec);
    const size_t size = n > 0 ? std::min(size_t(n), sizeof header - 1) : 0;
    const write_outcome outcome = system_write_whole(file, header, size);
    return outcome.written == size ? 0 : outcome.error;
}

// On a terminal the escaped data grows, up to four times; it is escaped into a room of its
// own and goes to the console as one record, whole or not at all. Escaped beyond the size of
// the largest plain text, it is cut there, with a line that says how much is not shown: a
// record the console could never hold would otherwise be dropped as if the terminal did not
// keep up.
constexpr size_t escaped_record_most = 64 * 1024;
static_assert(escaped_record_most + 64 <= console_record_most);

void write_escaped_record(const char* marker, const uint8_t* data, size_t size) {
    const size_t room = std::min(size * terminal_escape_growth, escaped_record_most);
    uint8_t* shown = new (std::nothrow) uint8_t[room + 64];
    if (!shown) return;
    size_t used = 0;
    size_t n = escape_for_terminal(data, size, &used, shown, room);
    if (used < size) {
        const int cut = std::snprintf(reinterpret_cast<char*>(shown + n), 64, "\n[... %zu more bytes not shown]",
                                      size - used);
        if (cut > 0) n += size_t(cut);
    }
    console_record(marker, std::strlen(marker), shown, n);
    delete[] shown;
}

// Writes a text record: its marker line, then the data up to its first zero byte, as a
// precision-limited "%.*s" would show it.
void write_text_record(const char* marker, const uint8_t* data, size_t size) {
    const void* zero = std::memchr(data, 0, size);
    if (zero) size = size_t(static_cast<const uint8_t*>(zero) - data);
    if (escape_records) write_escaped_record(marker, data, size);
    else write_record(marker, std::strlen(marker), data, size);
}

// The line after a log file that lumet may not make in its folder: the error names no file,
// and the folder is the one lumet was started in, which a user may not have in mind.
std::string log_folder_hint() {
    if (system_working_folder_writable()) return "";
    char folder[4096];
    if (!system_working_folder(folder, sizeof folder)) return "";
    return std::string("Hint: -l writes ") + log_file_name + " in the folder lumet is started in, " +
           printable_text(folder) + ": start it in a folder you may write to, or without -l\n";
}

// Why the log file could not be had, errno's text when no check of its own refused it. In
// a folder that others may write to (/tmp), a file or link that someone else put there
// would let them read the traffic, or send it elsewhere.
std::string open_failure(const file_refusal& refusal, int err) {
    char text[160];
    switch (refusal.kind) {
        case file_refusal_kind::none:
            return socket_error_reason({0, err});
        case file_refusal_kind::symbolic_link:
            return "the file is a symbolic link, which the log does not follow";
        case file_refusal_kind::other_owner: {
            char name[64];
            if (system_user_name(refusal.owner, name, sizeof name))
                std::snprintf(text, sizeof text, "the file belongs to another user: %s, uid %lu",
                              printable_text(name).c_str(), refusal.owner);
            else
                std::snprintf(text, sizeof text, "the file belongs to another user: uid %lu", refusal.owner);
            return text;
        }
        case file_refusal_kind::several_links:
            std::snprintf(text, sizeof text, "the file has %lu links, so other names reach it too", refusal.links);
            return text;
    }
    return socket_error_reason({0, err});
}

} // namespace

void open_traffic_log(log_target target) {
    if (target == log_target::standard_output) {
        std::lock_guard<std::mutex> hold(file_lock);
        log_stream = stdout;
        records_to_console = true;
        escape_records = system_stdout_is_terminal();
    } else if (target == log_target::file) {
        console_printf("- Open log file            %s ... ", log_file_name);
        file_refusal refusal;
        FILE* file = system_open_private_append(log_file_name, &refusal);
        if (!file) {
            const int err = errno;
            if (refusal.kind == file_refusal_kind::none) {
                const std::string hint = log_folder_hint();
                report_socket_error({0, err}, hint.empty() ? nullptr : hint.c_str());
            }
            const std::string why = open_failure(refusal, err);
            console_drain();
            std::fprintf(stderr, "\nError: %s\n", why.c_str());
            std::exit(1);
        }
        // A file that takes no header would take no record either: no log, as for one
        // that cannot be opened.
        if (const int err = write_file_header(file)) {
            const std::string hint = std::string("Hint: -l cannot write to ") + log_file_name + ": " +
                                     write_failure_advice(err) + ", or start lumet without -l\n";
            report_socket_error({0, err}, hint.c_str());
        }
        console_printf("ok\n");
        {
            std::lock_guard<std::mutex> hold(file_lock);
            log_stream = file;
        }
        start_writer();
    }
}

void finish_traffic_log() {
    if (!writer_running.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> hold(queue->lock);
    // What is handed in from now on is not waited for: relays go on until the process ends.
    const uint64_t handed = queue->tickets;
    uint64_t seen = queue->done;
    long long moved_at = system_monotonic_ms();
    while (queue->done < handed) {
        queue->taken.wait_for(hold, std::chrono::milliseconds(100));
        const long long now = system_monotonic_ms();
        if (queue->done != seen) {
            seen = queue->done;
            moved_at = now;
        } else if (now - moved_at >= finish_stall_ms) {
            return;
        }
    }
}

void reopen_traffic_log() {
    {
        // Nothing before the file is open, nor for -o or without a log.
        std::lock_guard<std::mutex> hold(file_lock);
        if (!log_stream || records_to_console) return;
    }
    file_refusal refusal;
    FILE* fresh = system_open_private_append(log_file_name, &refusal);
    // The log goes on in the file it had: a rotation that went wrong loses no record. A new
    // file that takes no header (its disk full) would take no record either.
    const bool opened = fresh != nullptr;
    const int err = opened ? write_file_header(fresh) : errno;
    if (err) {
        if (opened) std::fclose(fresh);
        console_printf("- Reopen log file          %s ... failed (%s), the log goes on in the old one\n",
                       log_file_name, opened ? socket_error_reason({0, err}) : open_failure(refusal, err).c_str());
        return;
    }
    if (writer_running.load(std::memory_order_acquire)) {
        // In turn with the records: those handed in before go to the old file, those after to
        // the new one, which the writer switches to when it comes to the mark.
        std::unique_lock<std::mutex> hold(queue->lock);
        const uint64_t ticket = enqueue(hold, nullptr, 0, nullptr, 0, fresh);
        while (queue->done <= ticket) queue->taken.wait(hold);
    } else {
        FILE* old;
        {
            std::lock_guard<std::mutex> hold(file_lock);
            old = log_stream;
            log_stream = fresh;
            // A record cut short stays in the old file; the new one starts whole with its header.
            trouble.cut = false;
        }
        std::fclose(old);
    }
    console_printf("- Reopen log file          %s ... ok\n", log_file_name);
}

void log_connection(log_target target, const char* dotted, uint16_t port) {
    if (target != log_target::file) return;
    write_formatted_record("\n------------------------------------------\nConnection from   %s : %hu\n"
                           "------------------------------------------\n",
                           dotted, port);
}

void log_client_line(log_target target, const uint8_t* line, size_t size, irc_mask_state* mask) {
    if (target == log_target::none) return;
    // Room for a whole line with its secret masked; only the bytes of the record are written.
    uint8_t masked[65536 + 16];
    const size_t n = mask_client_line(line, size, mask, masked, sizeof masked);
    if (n > 0) write_text_record("\n### CLIENT\n", masked, n);
    else write_text_record("\n### CLIENT\n", line, size);
}

void log_server_text(log_target target, const uint8_t* text, size_t size, irc_mask_state* mask) {
    if (target == log_target::none) return;
    uint8_t masked[65536 + 16];
    const size_t n = mask_server_text(text, size, mask, masked, sizeof masked);
    if (n > 0) write_text_record("\n### SERVER\n", masked, n);
    else write_text_record("\n### SERVER\n", text, size);
}

void log_disconnection(log_target target) {
    if (target != log_target::file) return;
    write_record("### DISCONNECTED ###\n", 21);
}
