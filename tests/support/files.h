#pragma once
// Files for the tests: temporary folders, files the programs write, fifos they read, and the
// programs installed on this machine.
#include <cstddef>
#include <string>
#include <string_view>

// A new folder in the temporary directory, named prefix-XXXXXX; "" on failure.
std::string make_temp_dir(const char* prefix = "lumet-test");
// Removes path with everything in it; nothing for "".
void remove_tree(const std::string& path);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// Writes text as the whole file, replacing what it held; false on failure.
bool write_file(const std::string& path, std::string_view text);
// How often needle stands in haystack (overlaps counted).
size_t count_text(std::string_view haystack, std::string_view needle);
// Polls the file until it holds text at least count times; false at the time limit.
bool wait_for_file_text(const std::string& path, std::string_view text, int timeout_ms, size_t count = 1);
// Writes text to a fifo a program reads, waiting for the reader to open it.
bool write_fifo(const std::string& path, std::string_view text, int timeout_ms);
// The program's path on PATH or in the system directories, or "" when it is not installed.
std::string find_program(const char* name);
