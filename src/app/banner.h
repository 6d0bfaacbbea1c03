#pragma once
#include <cstdio>

// The usage banner that opens every run; it is also the help.
void print_usage_banner(FILE* out);
