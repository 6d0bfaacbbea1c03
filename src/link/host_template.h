#pragma once
// The chat service's default host template: a family prefix, one "%02d" number field,
// and a suffix. It is split once when loaded and never handed to a formatting function.
#include <cstddef>
#include <string>

// The longest host name the system's resolver takes: a name is used whole up to this, in every
// line and notice that names it, and refused beyond it, never cut.
constexpr size_t host_name_max = 253;

struct host_template_parts {
    char prefix[host_name_max + 1];
    char suffix[host_name_max + 1];
};

extern host_template_parts host_template;

constexpr const char* default_host_template = "orvix%02d.irc.example";

// Checks and splits text: exactly one "%02d", no other '%', no control character, and an
// expansion with a three-digit number that fits host_name_max characters. On failure says why in *error.
bool parse_host_template(const char* text, host_template_parts* out, std::string* error);

// Writes the host name with the number (at least two digits) into out, of out_size bytes.
void format_default_host(const host_template_parts& t, unsigned number, char* out, size_t out_size);

// True when name starts with the family prefix, byte for byte.
bool has_family_prefix(const host_template_parts& t, const char* name);
