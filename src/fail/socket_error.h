#pragma once
// The one way lumet gives up: a one-line reason on standard error and exit status 1.

#include "platform/net.h"

struct socket_error_row {
    int code;
    const char* name;
    const char* message;
};

extern const socket_error_row socket_error_table[50];

// The table's message for code, or null when the code is not in the table.
const char* socket_error_message(int code);

// The reason report_socket_error prints: the table's message for the error's code, or the
// run-time library's text for its errno when the code is not in the table.
const char* socket_error_reason(net_error error);

// A hint, when given, is one more line after the reason, on what to do about it.
[[noreturn]] void report_socket_error(net_error error, const char* hint = nullptr);
