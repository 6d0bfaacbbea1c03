#pragma once
#include <cstdint>

// Process-wide settings: written during start-up, read-only afterwards.
struct settings {
    uint32_t bind_address;  // network byte order; 0 means any interface
    uint16_t bind_port;
    int log_mode;           // 0 none, 1 log file, -1 standard output
};

extern settings proxy_settings;

constexpr uint16_t default_port = 6668;
