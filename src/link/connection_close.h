#pragma once
// How lumet lets a connection go, the relays', --check's and a refused client's alike: the
// peer reads the end of the stream rather than a reset, which would take away what it has not
// read yet (the last answer, an ERROR line).
#include "platform/net.h"

// What is done before the close: shut_sending ends lumet's stream (skipped when it has ended
// already, or cannot take the end); drop_unread reads and drops what the peer has sent and
// nobody read, which would otherwise turn the close into a reset. The reads do not wait and
// are bounded, so a peer that never stops sending holds up nobody.
struct close_steps {
    bool shut_sending;
    bool drop_unread;
};
void close_connection(net_socket s, close_steps steps);
