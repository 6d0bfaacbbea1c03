#pragma once
#include <string>

// A setting that is wrong: "\nError: " and why on standard error, then the end, status 1.
[[noreturn]] void config_error(const std::string& why);


// Loads the chat service's configuration values from the environment: the host template
// (LUMET_HOST_TEMPLATE) and the subkey tables (the file LUMET_SUBKEYS names, or the
// built-in default). Ends the process with a message and status 1 when either is wrong.
void load_service_config();
