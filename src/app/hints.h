#pragma once
// The line after an error that says what to do, where the error alone leaves a user stuck.
// Where they send the user differs: on Windows there is no manual page and no demo.
#include <cstdint>
#include <string>

// After a failed lookup of the first default host while the built-in placeholder template
// is in use: nothing names a chat server yet.
extern const char* const no_server_hint;

// After a LUMET_PROXY that cannot be read: its forms, with the tunnel most users make.
extern const char* const proxy_setting_hint;

// After a wrong argument whose port is not a number from 1 to 65535.
extern const char* const port_range_hint;

// After an argument that is no option lumet knows (a typo such as -x or --chek).
extern const char* const help_hint;

// After the listener's address and port are found taken (address 0: any interface).
std::string port_in_use_hint(uint32_t address, uint16_t port);

// After a setting's file cannot be read when its value starts with ~, which no shell
// expands inside quotes or in a unit's environment file. Empty when the value does not.
std::string home_path_hint(const char* setting, const char* value);
