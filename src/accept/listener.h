#pragma once
// The listener and its accept loop, lumet's and the gateway's alike: each accepted connection
// goes to the program's handler, which hands it on to a relay loop without waiting. Who is let
// in and what runs for a connection are the program's own (lumet's in src/app/client_intake).
#include "platform/net.h"

// A listening IPv4 TCP socket with address reuse and the longest queue the system takes; or
// net_invalid_socket with the failing call's error in *error: the socket, the option, the
// bind or the listen.
net_socket open_listener(net_endpoint at, net_error* error);

// What the accept loop hands each accepted connection to: false when it could not be taken
// on, and the loop closes it.
using accept_handler = bool (*)(net_socket accepted, net_endpoint peer, void* context);

// What the accept loop does between clients (may be null): what is due now, returning the
// milliseconds it may wait for a client before it is called again (-1: as long as it takes).
using idle_handler = int (*)();

// Accepts for ever, handing each connection to serve, and calling tend before each wait for
// a client. After a failed accept it says so and goes on with the same listener a second
// later.
[[noreturn]] void accept_for_ever(net_socket listener, accept_handler serve, void* context, idle_handler tend);
