#pragma once
// The chat server's side of the frame format, for driving the proxy in tests.
#include <cstdint>
#include <string>

#include "frame/subkey_tables.h"

// Frames text (any length up to 65528) the way the server sends it; "" gives a frame of no
// blocks.
std::string make_frame(const std::string& text, const blowfish_tables& t = default_subkey_tables());

// Reads one whole frame from fd within timeout_ms and returns its plain text; false on
// time-out, close, or a frame that breaks the format. *wire gets the frame's raw bytes.
bool read_frame(int fd, std::string* text, int timeout_ms = 5000, std::string* wire = nullptr,
                const blowfish_tables& t = default_subkey_tables());
