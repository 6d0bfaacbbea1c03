#pragma once
// The connect through the shared rotation, taken by each relay and by --check: turns on the
// current target (take_server_turn), one attempt on a fresh socket when the turn is this one's,
// each attempt reported to the rotation (report_attempt, say_connected).
#include <cstdint>

#include "link/server_target.h"
#include "platform/net.h"

enum class rotation_result {
    connected,      // server is the connection, standing and non-blocking
    stopped,        // the caller's on_turn said no more
    client_gone,    // the watched client reset meanwhile
    local_failure,  // this machine could not make an attempt (error says why): the host is kept
    no_resources,   // no socket, or a wait failed (error says why)
};

// Who the connect is for. client is watched meanwhile without taking its bytes (may be
// net_invalid_socket: the waits between turns are then plain sleeps); client_ended says its
// end has been seen, and it waits on like the others, its lines kept for the server that
// answers. on_turn (may be null) sees each turn before it is taken, with first_turn on the
// first; false stops the connect.
struct rotation_watch {
    net_socket client;
    bool client_ended;
    bool (*on_turn)(const server_turn& turn, bool first_turn, bool client_ended, void* context);
    void* context;
};

struct rotation_outcome {
    rotation_result result;
    net_socket server;            // when connected; else net_invalid_socket
    server_target_record target;  // the host it stands on, when connected
    net_error error;              // why, on a failure of this machine's
};

// Connects to the current target, moving on with the rotation while that fails, between
// begin_connecting and end_connecting. A server's failure gives the host up and the next
// turn follows; anything else ends the connect.
rotation_outcome connect_through_rotation(rotation_watch* watch);
