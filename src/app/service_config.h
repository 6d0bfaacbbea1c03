#pragma once
#include <string>

// A setting that is wrong: "\nError: " and why on standard error, and the hint after it if
// there is one, then the end, status 1.
[[noreturn]] void config_error(const std::string& why, const std::string& hint = "");


// Loads the chat service's configuration values from the environment: the host template
// (LUMET_HOST_TEMPLATE) and the subkey tables (the file LUMET_SUBKEYS names, or the
// built-in default). Ends the process with a message and status 1 when either is wrong.
// True when no template is set, so the default hosts are the built-in placeholder's, which
// reach no server.
bool load_service_config();

// Reads LUMET_PROXY into server_proxy (unset or empty: no proxy); ends the process with a
// message naming the fault when it is malformed.
void load_proxy_setting();

// The subkey tables in force, as a line that may blame them names them: "lumet's built-in ones
// (LUMET_SUBKEYS is unset)", or "those in LUMET_SUBKEYS ("path")".
std::string subkey_tables_named();
