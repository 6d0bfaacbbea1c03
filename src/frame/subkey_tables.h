#pragma once
// The chat service's Blowfish subkeys, held already expanded: the cipher never runs a key schedule.
#include <cstddef>
#include <cstdint>
#include <string>

struct blowfish_tables {
    uint32_t p[18];
    uint32_t s[4][256];
};

constexpr size_t subkey_word_count = 18 + 4 * 256;

// The process-wide tables: set once at start-up, read-only afterwards.
extern blowfish_tables subkey_tables;

const blowfish_tables& default_subkey_tables();

// Reads the text form: 1042 hexadecimal words (P[0..17], S1..S4), separated by white space
// and/or commas, each with an optional 0x; '#' comments run to the end of the line.
// On failure returns false and says what is wrong in *error.
bool parse_subkey_text(const char* text, size_t size, blowfish_tables* out, std::string* error);

// Loads the tables from the file at path; on failure the error names the file.
bool load_subkey_file(const char* path, blowfish_tables* out, std::string* error);
