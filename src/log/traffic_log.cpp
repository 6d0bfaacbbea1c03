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

// Writes a text record: its marker line, then the data up to its first zero byte, as a
// precision-limited "%.*s" would show it.
void write_text_record(const char* marker, const uint8_t* data, size_t size) {
    const void* zero = std::memchr(data, 0, size);
    if (zero) size = size_t(static_cast<const uint8_t*>(zero) - data);
    system_write_whole(log_stream, marker, std::strlen(marker), data, size);
}

// --- Secrets in client lines.

constexpr char secret_mask[] = "********";
constexpr size_t secret_mask_size = sizeof secret_mask - 1;

enum class secret_form {
    rest,             // everything after the words kept
    sasl_payload,     // the same, unless it is a mechanism name, + or *
    service_command,  // everything after IDENTIFY, REGISTER or GHOST
};

struct secret_rule {
    const char* command;  // in capitals; matched in any case
    const char* target;   // a first parameter it must have (any case, or target@server), or null
    int words_kept;       // further parameters shown before the secret
    secret_form form;
};

constexpr secret_rule secret_rules[] = {
    {"PASS", nullptr, 0, secret_form::rest},
    {"OPER", nullptr, 1, secret_form::rest},
    {"AUTHENTICATE", nullptr, 0, secret_form::sasl_payload},
    {"PRIVMSG", "NickServ", 0, secret_form::service_command},
    {"NICKSERV", nullptr, 0, secret_form::service_command},
    {"NS", nullptr, 0, secret_form::service_command},
};

constexpr const char* service_commands[] = {"IDENTIFY", "REGISTER", "GHOST"};

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

struct word {
    size_t from, to;
};

// The next blank-separated word before end, from *at on; false when none is left.
bool next_word(const uint8_t* line, size_t end, size_t* at, word* w) {
    size_t i = *at;
    while (i < end && is_blank(line[i])) ++i;
    if (i == end) return false;
    w->from = i;
    while (i < end && !is_blank(line[i])) ++i;
    w->to = i;
    *at = i;
    return true;
}

// True when w is text (in any case), or, given a stop, text followed by stop and more.
bool word_is(const uint8_t* line, word w, const char* text, char stop = '\0') {
    const size_t n = std::strlen(text);
    if (w.to - w.from < n) return false;
    for (size_t k = 0; k < n; ++k)
        if (upper(line[w.from + k]) != upper(uint8_t(text[k]))) return false;
    return w.to - w.from == n || (stop && line[w.from + n] == uint8_t(stop));
}

// A SASL mechanism name: 1 to 20 capitals, digits, dashes or underscores (PLAIN, EXTERNAL,
// SCRAM-SHA-256). A payload is base64, which holds small letters but for a rare short one.
bool is_mechanism_name(const uint8_t* line, word w) {
    if (w.to - w.from > 20) return false;
    for (size_t i = w.from; i < w.to; ++i) {
        const uint8_t c = line[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

const secret_rule* rule_for(const uint8_t* line, word command) {
    for (const secret_rule& rule : secret_rules)
        if (word_is(line, command, rule.command)) return &rule;
    return nullptr;
}

// The words shown before the secret (at most: a target, one kept word, a service command).
struct shown_words {
    word list[3];
    int count = 0;
};

// True when the line up to end holds a secret after the command, which ends at at; the words
// to show before it go to *shown.
bool find_secret(const uint8_t* line, size_t end, const secret_rule& rule, size_t at, shown_words* shown) {
    word w;
    if (rule.target) {
        if (!next_word(line, end, &at, &w) || !word_is(line, w, rule.target, '@')) return false;
        shown->list[shown->count++] = w;
    }
    for (int k = 0; k < rule.words_kept; ++k) {
        if (!next_word(line, end, &at, &w)) return false;
        shown->list[shown->count++] = w;
    }
    if (rule.form == secret_form::service_command) {
        if (!next_word(line, end, &at, &w)) return false;
        const word name = {line[w.from] == ':' ? w.from + 1 : w.from, w.to};
        bool known = false;
        for (const char* c : service_commands) known = known || word_is(line, name, c);
        if (!known) return false;
        shown->list[shown->count++] = w;
    }
    if (!next_word(line, end, &at, &w)) return false;  // nothing to hide
    if (rule.form == secret_form::sasl_payload &&
        (is_mechanism_name(line, w) || word_is(line, w, "+") || word_is(line, w, "*")))
        return false;
    return true;
}

void append(uint8_t* out, size_t* n, const void* data, size_t size) {
    std::memcpy(out + *n, data, size);
    *n += size;
}

} // namespace

void open_traffic_log(log_target target) {
    if (target == log_target::standard_output) {
        log_stream = stdout;
    } else if (target == log_target::file) {
        std::printf("- Open log file            %s ... ", log_file_name);
        log_stream = system_open_private_append(log_file_name);
        if (!log_stream) report_socket_error();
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

size_t mask_secret_line(const uint8_t* line, size_t size, uint8_t* out, size_t out_size) {
    // The line's own ending (at most two bytes of it) stays; the rules look at what is before it.
    size_t end = size;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    const size_t tail = std::min<size_t>(size - end, 2);
    size_t at = 0;
    word prefix = {0, 0}, command;
    if (!next_word(line, end, &at, &command)) return 0;
    if (line[command.from] == ':') {
        prefix = command;
        if (!next_word(line, end, &at, &command)) return 0;
    }
    const secret_rule* rule = rule_for(line, command);
    if (!rule) return 0;
    shown_words shown;
    if (!find_secret(line, end, *rule, at, &shown)) return 0;
    // The words before the secret one space apart, the command in capitals, then a mask of
    // fixed length, so the record tells nothing of the secret, not even its length.
    const size_t command_size = std::strlen(rule->command);
    size_t words_size = (prefix.to > prefix.from ? prefix.to - prefix.from + 1 : 0) + command_size + 1;
    for (int k = 0; k < shown.count; ++k) words_size += shown.list[k].to - shown.list[k].from + 1;
    if (secret_mask_size + tail > out_size) return 0;
    // Without room for the words, the mask alone still hides the secret.
    const bool show_words = words_size + secret_mask_size + tail <= out_size;
    size_t n = 0;
    if (show_words) {
        if (prefix.to > prefix.from) {
            append(out, &n, line + prefix.from, prefix.to - prefix.from);
            append(out, &n, " ", 1);
        }
        append(out, &n, rule->command, command_size);
        for (int k = 0; k < shown.count; ++k) {
            append(out, &n, " ", 1);
            append(out, &n, line + shown.list[k].from, shown.list[k].to - shown.list[k].from);
        }
        append(out, &n, " ", 1);
    }
    append(out, &n, secret_mask, secret_mask_size);
    append(out, &n, line + size - tail, tail);
    return n;
}

void log_client_line(log_target target, const uint8_t* line, size_t size) {
    if (target == log_target::none) return;
    // A masked line is at most its words, the mask and the line's ending; only those bytes
    // of the room are written.
    uint8_t masked[65536 + 16];
    const size_t n = mask_secret_line(line, size, masked, sizeof masked);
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
