#pragma once
// relay_load's fake chat server on 127.0.0.2: frames towards lumet, plain lines towards socat.
// What a connection does is the server's mode when it was accepted. No connection has a
// thread of its own, so a crowd's arrivals measure the relay and not this server.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <string>
#include <vector>

#include "support/frame_units.h"

enum class server_mode {
    echo,    // every unit back
    sink,    // step over the client's lines while timed, check them afterwards
    source,  // settings.big_frames payloads after the client's go line
    stream,  // payloads without end after the go line, until the client goes
    flood,   // payloads without end, counting the client's lines (a client that never reads)
    deaf,    // never read; send texts once the flood is stuck (a server that never reads)
    quit,    // answer QUIT with the closing text, then close
    talk,    // answer as the conversation patterns' IRC server does, sending each write at once
};

struct fake_server {
    bool framed = false;
    std::string payload;  // one big payload in the connection's own form
    int listener = -1;
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> active{0};  // connections accepted and not yet closed
    std::atomic<pid_t> newest_thread{-1};  // the loop thread that serves the newest connection
    std::atomic<int> backlog{0};          // the listener's accept queue, as the system bounds it
    std::atomic<int> deepest_queue{0};    // the most ever seen waiting in it, before an accept turn
};

extern std::atomic<server_mode> current_mode;
extern std::atomic<bool> stopping;  // the run is over: connections let go

// What sink connections have received.
struct sink_result {
    std::atomic<long> lines{0};
    long expected = 0;
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};
    double finished = 0;
    // Where the sink connection keeps the stream, its pages touched before the clock starts.
    std::vector<uint8_t> stream;
};
extern sink_result sink;

// Readies sink for the next connection, which is to bring lines lines.
void prepare_sink(const fake_server& server, long lines);

// A side that never reads, and a flood towards it. Once the flood is stuck (the buffers on
// its way are full), the other direction is measured.
struct stall_result {
    std::atomic<long> lines{0};      // the client's lines at the server
    std::atomic<bool> bad{false};
    std::atomic<bool> filled{false};  // the flood has stopped moving
    std::atomic<bool> over{false};    // the measurement is done: the server lets go
};
extern stall_result stall;

constexpr int fill_limit_ms = 10000;  // the flood gets this long to get stuck

// Listens on 127.0.0.2 and serves every connection on a few loop threads shared by all the
// servers (one a processor, at most 16), each one readiness wait over its connections; an
// accept thread per server takes every queued connection in one turn and hands each to the
// loop with the fewest. payload is what source, stream and flood send, over and over.
void start_server(fake_server* server, bool framed, std::string payload);
// Waits until the server has accepted count connections in all.
bool wait_accepted(const fake_server& server, int count, int timeout_ms);
// Waits until the server's connections have all closed, after the clients went.
void wait_idle(const fake_server& server, int timeout_ms);

// Frames text (up to 65528 bytes) as the chat server does.
void append_frame(std::vector<uint8_t>* out, const uint8_t* text, size_t n);
// The same with the text left in the clear, for the lumet whose cipher does nothing.
void append_clear_frame(std::vector<uint8_t>* out, const uint8_t* text, size_t n);

// The side that never reads keeps a small receive buffer, so the flood is stuck soon.
void keep_small_buffer(int fd);
// Sends what fd takes of the endless repetition of payload (from *out); sets stall.filled
// once nothing has moved for a while. False when the connection is gone.
bool keep_flooding(int fd, const std::string& payload, std::string* out, size_t* sent, double* last_moved);
// Waits (bounded) until the flood is stuck.
void wait_filled();
