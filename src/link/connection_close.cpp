#include "link/connection_close.h"

#include <cstdint>

namespace {

// Reads of what a peer still sends when its connection is closed, at most.
constexpr int drop_reads = 64;

} // namespace

void close_connection(net_socket s, close_steps steps) {
    if (steps.shut_sending) (void)net_shutdown_send(s, nullptr);
    if (steps.drop_unread) {
        uint8_t scrap[4096];
        for (int i = 0; i < drop_reads && net_try_recv(s, scrap, sizeof scrap, nullptr) > 0; ++i) {
        }
    }
    net_close(s);
}
