#pragma once
// A running proxy for a test: started on a free local port, ready to accept.
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

struct proxy_run {
    child_process proc;
    uint16_t port = 0;  // where the IRC clients connect, on 127.0.0.1
};

// Starts the proxy with args plus "-b 127.0.0.1:<free port>", and waits until it accepts.
// On failure proc.pid is -1 after reaping, and proc.out/err say why. on_terminal: its
// standard output is a pseudo-terminal.
proxy_run start_proxy(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      const std::string& workdir = "", bool on_terminal = false);

struct gateway_run {
    child_process proc;
    uint16_t port = 0;  // where lumet connects, on 127.0.0.2; 0 when it did not start
};

// Starts lumet-gateway on 127.0.0.2 at a port the system chooses, in front of the IRC server
// irc ("IP:PORT"), with both its streams appended to log_file, and waits until it names its
// port. On failure port is 0, and log_file says why.
gateway_run start_gateway(const std::string& irc, const std::string& log_file,
                          const std::vector<std::string>& env = {});
