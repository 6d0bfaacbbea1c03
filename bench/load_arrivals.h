#pragma once
// A crowd arriving at a relay: clients whose connects are issued a batch at a time, each
// sending one line once its connection stands and waiting for its echo. relay_load and
// crowd_load both time arrivals with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct arrival {
    int fd = -1;
    double started = 0;     // when its connect() was issued
    double connected = -1;  // when its connection first took bytes (the handshake is over)
    double through = -1;    // when its line came back; -1 while on its way
    bool failed = false;
    std::string line;  // sent once connected, expected back
    size_t sent = 0, back = 0;
    unsigned watching = 0;
};

// count clients, each with its own line.
std::vector<arrival> make_arrivals(int count);

// Issues the connects to 127.0.0.1:port, batch at a time (a batch every gap_s, without
// waiting for the one before), and follows every client on one readiness wait until its
// line is back, it fails, or wait_s has passed since the last connect was issued. The
// sockets stay open: the caller closes them (close_arrivals).
void arrive(std::vector<arrival>* all, int batch, double gap_s, uint16_t port, double wait_s);

void close_arrivals(std::vector<arrival>* all);
