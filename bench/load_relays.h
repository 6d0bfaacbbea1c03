#pragma once
// The relays relay_load and crowd_load measure: lumet, lumet without its cipher, socat, the
// epoll probe, or none, each in front of its fake server.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "load_rig.h"
#include "load_server.h"

enum class relay_kind {
    lumet,
    plain_lumet,  // no cipher: what the relay's I/O costs on its own
    socat,
    direct,  // no relay: the client connects to the fake server itself
    probe,   // epoll_probe: one thread, one readiness wait, lumet's framing (a framed server)
};

struct relay {
    const char* name = "";
    relay_kind kind = relay_kind::lumet;
    fake_server* server = nullptr;
    uint16_t port = 0;
    child_process proc;
    pid_t pid = -1;        // proc's, kept after it is reaped for the figures
    std::string log_path;  // standard output and error
};

void start_relay(relay* r);
void stop_relay(relay* r);
// Stops the relay and starts it afresh, so that its idle figures are of a relay that served
// nobody.
void restart(relay* r);
// Connects a client and waits until the relay's own connection reaches the fake server (for
// direct, until the fake server has the client's).
int connect_client(relay* r);
