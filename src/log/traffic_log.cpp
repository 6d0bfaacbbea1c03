#include "log/traffic_log.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

#include "fail/socket_error.h"
#include "log/irc_text.h"
#include "log/terminal_text.h"
#include "platform/system.h"

FILE* log_stream = nullptr;

namespace {

// The records go to a terminal: their outside text is shown escaped.
bool escape_records = false;

// Every record goes to the stream in one write, unbuffered: records of different relays
// cannot mix, a stop from outside (SIGINT, SIGTERM) cannot cut one, and nothing written is
// left behind in a buffer.
void write_record(const void* data, size_t size) { system_write_whole(log_stream, data, size); }

template <typename... Args>
void write_formatted_record(const char* format, Args... args) {
    char record[256];
    const int n = std::snprintf(record, sizeof record, format, args...);
    if (n > 0) write_record(record, std::min(size_t(n), sizeof record - 1));
}

void write_file_header() {
    const std::time_t now = std::time(nullptr);
    std::tm local;
    system_local_time(now, &local);
    write_formatted_record("----------------------------------\nLog file appended at:\n  %02d/%02d/%02d   (dd/mm/yy)\n"
                           "  %02d:%02d:%02d\n----------------------------------\n\n",
                           local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min,
                           local.tm_sec);
}

// On a terminal the escaped data grows; it goes out in pieces under the stream's lock, so
// the record still reaches the terminal whole.
void write_escaped_record(const char* marker, const uint8_t* data, size_t size) {
    system_lock_stream(log_stream);
    system_write_whole(log_stream, marker, std::strlen(marker));
    uint8_t shown[16384];
    for (size_t at = 0; at < size;) {
        size_t used = 0;
        const size_t n = escape_for_terminal(data + at, size - at, &used, shown, sizeof shown);
        if (used == 0) break;
        system_write_whole(log_stream, shown, n);
        at += used;
    }
    system_unlock_stream(log_stream);
}

// Writes a text record: its marker line, then the data up to its first zero byte, as a
// precision-limited "%.*s" would show it.
void write_text_record(const char* marker, const uint8_t* data, size_t size) {
    const void* zero = std::memchr(data, 0, size);
    if (zero) size = size_t(static_cast<const uint8_t*>(zero) - data);
    if (escape_records) write_escaped_record(marker, data, size);
    else system_write_whole(log_stream, marker, std::strlen(marker), data, size);
}

} // namespace

void open_traffic_log(log_target target) {
    if (target == log_target::standard_output) {
        log_stream = stdout;
        escape_records = system_stdout_is_terminal();
    } else if (target == log_target::file) {
        std::printf("- Open log file            %s ... ", log_file_name);
        log_stream = system_open_private_append(log_file_name);
        if (!log_stream) report_socket_error({0, errno});
        std::printf("ok\n");
        write_file_header();
    }
}

void log_connection(log_target target, const char* dotted, uint16_t port) {
    if (target != log_target::file) return;
    write_formatted_record("\n------------------------------------------\nConnection from   %s : %hu\n"
                           "------------------------------------------\n",
                           dotted, port);
}

void log_client_line(log_target target, const uint8_t* line, size_t size, bool* rest_masked) {
    if (target == log_target::none) return;
    // Room for a whole line with its secret masked; only the bytes of the record are written.
    uint8_t masked[65536 + 16];
    const size_t n = mask_client_line(line, size, rest_masked, masked, sizeof masked);
    if (n > 0) write_text_record("\n### CLIENT\n", masked, n);
    else write_text_record("\n### CLIENT\n", line, size);
}

void log_server_text(log_target target, const uint8_t* text, size_t size) {
    if (target == log_target::none) return;
    write_text_record("\n### SERVER\n", text, size);
}

void log_disconnection(log_target target) {
    if (target != log_target::file) return;
    write_record("### DISCONNECTED ###\n", 21);
}
