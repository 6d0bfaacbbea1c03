#include "log/traffic_log.h"

#include <algorithm>
#include <ctime>
#include <cstring>

#include "fail/socket_error.h"
#include "platform/system.h"

FILE* log_stream = nullptr;

namespace {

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

// The marker line in front of a client line or server text: "\n### CLIENT\n", "\n### SERVER\n".
constexpr size_t marker_size = 12;
// A record's room: the marker and a whole frame's text, or a masked line (at most 8 bytes
// longer than the line, and a line is shorter than a frame's text).
constexpr size_t text_record_room = marker_size + 65535 + 8;

// Writes a text record whose data follows the marker at record + marker_size. The data is
// shown up to its first zero byte, as a precision-limited "%.*s" would show it.
void write_text_record(const uint8_t* record, size_t data_size) {
    const void* zero = std::memchr(record + marker_size, 0, data_size);
    if (zero) data_size = size_t(static_cast<const uint8_t*>(zero) - (record + marker_size));
    write_record(record, marker_size + data_size);
}

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

} // namespace

void open_traffic_log(int log_mode) {
    if (log_mode < 0) {
        log_stream = stdout;
    } else if (log_mode > 0) {
        std::printf("- Open log file            %s ... ", log_file_name);
        log_stream = system_open_private_append(log_file_name);
        if (!log_stream) report_socket_error();
        std::printf("ok\n");
        write_file_header();
    }
}

void log_connection(int log_mode, const char* dotted, uint16_t port) {
    if (log_mode <= 0) return;
    write_formatted_record("\n------------------------------------------\nConnection from   %s : %hu\n"
                           "------------------------------------------\n",
                           dotted, port);
}

size_t mask_pass_line(const uint8_t* line, size_t size, uint8_t* out, size_t out_size) {
    size_t i = 0;
    while (i < size && is_blank(line[i])) ++i;
    if (size - i < 4) return 0;
    const uint8_t* command = line + i;
    for (size_t k = 0; k < 4; ++k) {
        uint8_t c = command[k];
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        if (c != uint8_t("PASS"[k])) return 0;
    }
    i += 4;
    if (i < size && !is_blank(line[i]) && line[i] != '\r' && line[i] != '\n') return 0;
    // The line's own ending stays; everything between the command and it is the secret.
    size_t end = size;
    while (end > i && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    while (i < end && is_blank(line[i])) ++i;
    if (i == end) return 0;  // nothing to hide
    // A fixed-length mask, so that the record does not tell the password's length either.
    constexpr char mask[] = "PASS ********";
    constexpr size_t mask_size = sizeof mask - 1;
    const size_t tail = size - end < 2 ? size - end : 2;
    if (mask_size + tail > out_size) return 0;
    std::memcpy(out, mask, mask_size);
    std::memcpy(out + mask_size, line + size - tail, tail);
    return mask_size + tail;
}

void log_client_line(int log_mode, const uint8_t* line, size_t size) {
    if (log_mode == 0) return;
    uint8_t record[text_record_room];
    std::memcpy(record, "\n### CLIENT\n", marker_size);
    uint8_t* data = record + marker_size;
    size_t n = mask_pass_line(line, size, data, sizeof record - marker_size);
    if (n == 0) {
        n = std::min(size, sizeof record - marker_size);
        std::memcpy(data, line, n);
    }
    write_text_record(record, n);
}

void log_server_text(int log_mode, const uint8_t* text, size_t size) {
    if (log_mode == 0) return;
    uint8_t record[text_record_room];
    std::memcpy(record, "\n### SERVER\n", marker_size);
    const size_t n = std::min(size, sizeof record - marker_size);
    std::memcpy(record + marker_size, text, n);
    write_text_record(record, n);
}

void log_disconnection(int log_mode) {
    if (log_mode <= 0) return;
    write_record("### DISCONNECTED ###\n", 21);
}
