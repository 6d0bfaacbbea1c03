#pragma once
#include <cstdint>
#include <string>

#include "app/settings.h"
#include "link/server_target.h"

// What reading the options came to: go on with start-up, or end with status. Either way
// output holds what is to be printed on standard output, in order, after the usage banner
// when banner is set. --version clears it: its one line is all a script asking it wants.
struct command_line_outcome {
    bool finished;
    int status;
    std::string output;
    bool banner;
};

// Turns a host name or dotted address into an address; false when it is neither.
using host_resolver = bool (*)(const char* name, uint32_t* address);

// Reads the options into *settings and *target and ends nothing: the caller prints and exits.
command_line_outcome parse_command_line(int argc, const char* const* argv, host_resolver resolve, settings* s,
                                        server_target_record* target);

// Reads the options into proxy_settings and server_target and prints the usage banner (but
// for --version), then what the options printed. Ends the process with status 0 after a
// help option or --version and with status 1 after a wrong argument.
void read_command_line(int argc, const char* const* argv);
