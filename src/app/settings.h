#pragma once
#include <cstdint>

#include "log/traffic_log.h"

// Process-wide settings: written during start-up, read-only afterwards.
struct settings {
    uint32_t bind_address;  // network byte order; 0 means any interface
    uint16_t bind_port;
    log_target log_mode;    // -l the file, -o standard output
    bool check = false;     // --check: check the server and end, with no listener
};

extern settings proxy_settings;

constexpr uint16_t default_port = 6668;
