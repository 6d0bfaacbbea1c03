#pragma once
// The optional record of the plain traffic: -l to a file, -o to standard output.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where the records go: null while the log is off.
extern FILE* log_stream;

constexpr const char* log_file_name = "zandor_irc.log";

// Where the records go: -l the log file, -o standard output (the text records only).
enum class log_target { none, file, standard_output };

// Opens the log for the target; a file that cannot be opened ends the process through the
// fatal reporter.
void open_traffic_log(log_target target);

void log_connection(log_target target, const char* dotted, uint16_t port);
void log_client_line(log_target target, const uint8_t* line, size_t size);
void log_server_text(log_target target, const uint8_t* text, size_t size);
void log_disconnection(log_target target);

// The log record of a client line that carries a secret, written to out: the words before
// the secret one space apart (an optional :prefix, the command in capitals, the rest as they
// are), "********" for the secret, and the line's own ending (at most two bytes). Secrets: the
// password of PASS and of OPER name, an AUTHENTICATE payload (not a mechanism name, + or *),
// and what follows IDENTIFY, REGISTER or GHOST sent to NickServ (PRIVMSG NickServ, NICKSERV,
// NS). Returns its size, or 0 if the line holds no secret and can be logged as it is. When out
// has no room for the words, the record is the mask and the ending alone.
size_t mask_secret_line(const uint8_t* line, size_t size, uint8_t* out, size_t out_size);
