#pragma once
// A relay's steps over two socket pairs: this process holds the IRC client's end and the chat
// server's end, the relay state the other two.
#include <sys/socket.h>

#include "frame/subkey_tables.h"
#include "relay/relay_traffic.h"
#include "support/sockets.h"

struct relay_pairs {
    int client = -1;  // the IRC client's end
    int server = -1;  // the chat server's end
    relay_state state;
};

// Makes both pairs and the relay's buffers, with the built-in tables and no log.
inline bool open_relay_pairs(relay_pairs* p) {
    int c[2], s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, c) != 0) return false;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return false;
    p->client = c[1];
    p->server = s[1];
    return open_relay_state(&p->state, c[0], s[0], &default_subkey_tables(), log_target::none);
}

// Closes the ends this process holds, and the relay's own unless it closed them itself.
inline void close_relay_pairs(relay_pairs* p, bool relay_sockets_too = true) {
    close_fd(p->client);
    close_fd(p->server);
    free_relay_state(&p->state);
    if (relay_sockets_too) {
        close_fd(p->state.to_frames.source);
        close_fd(p->state.to_frames.sink);
    }
}
