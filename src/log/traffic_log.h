#pragma once
// The optional record of the plain traffic: -l to a file, -o to standard output.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where the records go: null while the log is off.
extern FILE* log_stream;

constexpr const char* log_file_name = "zandor_irc.log";

// Opens the log for the log mode (1 file, -1 standard output, 0 none); a file that cannot
// be opened ends the process through the fatal reporter.
void open_traffic_log(int log_mode);

void log_connection(int log_mode, const char* dotted, uint16_t port);
void log_client_line(int log_mode, const uint8_t* line, size_t size);
void log_server_text(int log_mode, const uint8_t* text, size_t size);
void log_disconnection(int log_mode);

// The log record of a client line that carries a secret, written to out: the words before
// the secret one space apart (an optional :prefix, the command in capitals, the rest as they
// are), "********" for the secret, and the line's own ending (at most two bytes). Secrets: the
// password of PASS and of OPER name, an AUTHENTICATE payload (not a mechanism name, + or *),
// and what follows IDENTIFY, REGISTER or GHOST sent to NickServ (PRIVMSG NickServ, NICKSERV,
// NS). Returns its size, or 0 if the line holds no secret and can be logged as it is. When out
// has no room for the words, the record is the mask and the ending alone.
size_t mask_secret_line(const uint8_t* line, size_t size, uint8_t* out, size_t out_size);
