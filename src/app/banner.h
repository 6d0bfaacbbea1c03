#pragma once
// The usage banner that opens every run; it is also the help.
void print_usage_banner();
