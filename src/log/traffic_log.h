#pragma once
// The optional record of the plain traffic: -l to a file, -o to standard output.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "irc/irc_mask.h"

constexpr const char* log_file_name = "zandor_irc.log";

// Where the records go: -l the log file, -o standard output (the text records only).
enum class log_target { none, file, standard_output };

// Opens the log for the target. The file must be the user's own: a regular file of the
// running user with one link, its name no symbolic link. One that cannot be opened, or is
// refused, ends the process with one line that says why (naming the owner or the links).
void open_traffic_log(log_target target);

// For the log file only (-l), once it is open: later records go to a file opened anew under
// the same name, with the same checks and a header, and one console line says so. A log
// rotated aside keeps what came before. When the new file cannot be opened, the old one goes
// on and the line says why. Nothing for -o or without a log.
void reopen_traffic_log();

// The file records wait for the log's writer thread in a queue of at most this many bytes;
// a relay that hands in a record waits only while it is full. 2 MiB is some 20,000 chat lines
// or 32 of the largest texts: a disk that stalls for seconds holds no relay at chat rates,
// while what a kill can take away, and the memory it costs, stays small.
constexpr size_t log_queue_most = 2 * 1024 * 1024;

// Waits until every file record handed in so far is written (or lost to a failing disk), or
// until the writer has made no progress for 5 s (a disk that hangs). For the process's end:
// every exit() calls it, and so does a stop by a signal.
void finish_traffic_log();

void log_connection(log_target target, const char* dotted, uint16_t port);
// A client line and a server text, their secrets masked; *mask is the connection's own
// (zeroed before its first line), which carries what the masking knows from one to the next.
void log_client_line(log_target target, const uint8_t* line, size_t size, irc_mask_state* mask);
void log_server_text(log_target target, const uint8_t* text, size_t size, irc_mask_state* mask);
void log_disconnection(log_target target);
