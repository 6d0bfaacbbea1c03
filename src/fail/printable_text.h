#pragma once
// Text from outside (a file's bytes, a setting) as an error message may show it.
#include <cstddef>
#include <string>

// The bytes with each one outside printable ASCII written as \xNN, so that a message never
// puts raw bytes on the console: an invisible byte-order mark, UTF-16 or control codes.
std::string printable_text(const char* bytes, size_t size);
std::string printable_text(const char* text);
