#include "log/traffic_log.h"

#include <ctime>
#include <cstring>

#include "fail/socket_error.h"
#include "platform/system.h"

FILE* log_stream = nullptr;

namespace {

// Every record is flushed at once: a stop from outside (SIGINT, SIGTERM) skips the
// run-time library's exit, and nothing written may be lost then.
void end_record() { std::fflush(log_stream); }

void write_file_header() {
    const std::time_t now = std::time(nullptr);
    std::tm local;
    system_local_time(now, &local);
    std::fprintf(log_stream,
                 "----------------------------------\nLog file appended at:\n  %02d/%02d/%02d   (dd/mm/yy)\n"
                 "  %02d:%02d:%02d\n----------------------------------\n\n",
                 local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    end_record();
}

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

void write_text_record(const char* marker, const uint8_t* data, size_t size) {
    // The precision limits the conversion to size bytes; it stops at a zero byte too.
    std::fprintf(log_stream, "\n### %s\n%.*s", marker, int(size), reinterpret_cast<const char*>(data));
    end_record();
}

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
    std::fprintf(log_stream,
                 "\n------------------------------------------\nConnection from   %s : %hu\n"
                 "------------------------------------------\n",
                 dotted, port);
    end_record();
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
    uint8_t masked[16];
    const size_t masked_size = mask_pass_line(line, size, masked, sizeof masked);
    if (masked_size) write_text_record("CLIENT", masked, masked_size);
    else write_text_record("CLIENT", line, size);
}

void log_server_text(int log_mode, const uint8_t* text, size_t size) {
    if (log_mode == 0) return;
    write_text_record("SERVER", text, size);
}

void log_disconnection(int log_mode) {
    if (log_mode <= 0) return;
    std::fwrite("### DISCONNECTED ###\n", 1, 21, log_stream);
    end_record();
}
