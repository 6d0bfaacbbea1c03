#pragma once

// Reads the options into proxy_settings and server_target. Ends the process with status 0
// after a help option and with status 1 after a wrong argument.
void read_command_line(int argc, const char* const* argv);
