#pragma once
// Outside text as it may reach a terminal: a peer's bytes must not drive the terminal that
// runs lumet (set its title, recolour it, move its cursor), so on a terminal they show as
// visible characters. To a pipe or a file they go on byte for byte.
#include <cstddef>
#include <cstdint>

// At most this many bytes of escaped text stand for one byte of text.
constexpr size_t terminal_escape_growth = 4;

// Escapes text for a terminal into out: each byte of a control character other than TAB, LF
// and a CR before LF (C0, DEL, or a C1 control written in UTF-8), of an invisible format
// character (Unicode's format class, Cf, but the joiners U+200C and U+200D, with the whole tag
// block U+E0000-E007F, and the separators U+2028 and U+2029), and each byte that is not part of
// valid UTF-8, becomes \xHH; all else stays. Stops before the first character that no longer fits
// into out. Returns the bytes written; *used is the bytes of text taken.
size_t escape_for_terminal(const uint8_t* text, size_t size, size_t* used, uint8_t* out, size_t out_size);

// A console line's piece of outside text (a host name): into out, escaped and cut to fit,
// when standard output is a terminal; otherwise text itself.
const char* console_text(const char* text, char* out, size_t out_size);
