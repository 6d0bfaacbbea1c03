#include "log/traffic_log.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "console/console.h"
#include "fail/printable_text.h"
#include "fail/socket_error.h"
#include "log/irc_text.h"
#include "log/terminal_text.h"
#include "platform/system.h"

FILE* log_stream = nullptr;

namespace {

// -o: the records go to the console; on a terminal their outside text is shown escaped. Set
// at start-up, before any relay.
bool records_to_console = false;
bool escape_records = false;
// Holds a record's write against the file's reopening (SIGUSR1).
std::mutex file_lock;

// Every record goes out whole. To the file in one write, unbuffered: records of different
// relays cannot mix, a stop from outside (SIGINT, SIGTERM) cannot cut one, and nothing
// written is left behind in a buffer. To standard output through the console, which shows it
// whole or drops it whole, and never holds up the relay.
void write_record(const void* head, size_t head_size, const void* body = nullptr, size_t body_size = 0) {
    if (records_to_console) {
        console_record(head, head_size, body, body_size);
        return;
    }
    std::lock_guard<std::mutex> hold(file_lock);
    system_write_whole(log_stream, head, head_size, body, body_size);
}

template <typename... Args>
void write_formatted_record(const char* format, Args... args) {
    char record[256];
    const int n = std::snprintf(record, sizeof record, format, args...);
    if (n > 0) write_record(record, std::min(size_t(n), sizeof record - 1));
}

// Written to a file before the relays see it, so it stands first.
void write_file_header(FILE* file) {
    const std::time_t now = std::time(nullptr);
    std::tm local;
    system_local_time(now, &local);
    char header[256];
    const int n = std::snprintf(header, sizeof header,
                                "----------------------------------\nLog file appended at:\n  %02d/%02d/%02d   (dd/mm/yy)\n"
                                "  %02d:%02d:%02d\n----------------------------------\n\n",
                                local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min,
                                local.tm_sec);
    if (n > 0) system_write_whole(file, header, std::min(size_t(n), sizeof header - 1));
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
        console_printf("ok\n");
        write_file_header(file);
        std::lock_guard<std::mutex> hold(file_lock);
        log_stream = file;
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
    if (!fresh) {
        const int err = errno;
        // The log goes on in the file it had: a rotation that went wrong loses no record.
        console_printf("- Reopen log file          %s ... failed (%s), the log goes on in the old one\n",
                       log_file_name, open_failure(refusal, err).c_str());
        return;
    }
    write_file_header(fresh);
    FILE* old;
    {
        std::lock_guard<std::mutex> hold(file_lock);
        old = log_stream;
        log_stream = fresh;
    }
    std::fclose(old);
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
