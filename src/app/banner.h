#pragma once
// The usage banner that opens every run; it is also the help.
void print_usage_banner();

// What --help shows after the banner: what its list of options leaves out.
extern const char help_lines[];
