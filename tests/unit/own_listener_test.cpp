// A server that is the proxy's own listener is recognised, so that no relay connects to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>

#include "link/server_target.h"

namespace {

uint32_t address_of(const char* dotted) {
    uint32_t a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// An IPv4 address of this machine outside 127/8, or 0 when it has none.
uint32_t outside_local_address() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    uint32_t found = 0;
    for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(a) >> 24) != 127) found = a;
    }
    freeifaddrs(all);
    return found;
}

} // namespace

TEST(OwnListener, IsTheBindAddressAnyAddressOfThisMachineOrZero) {
    struct {
        const char* server;
        uint16_t server_port;
        const char* bind;
        bool own;
    } const cases[] = {
        {"0.0.0.0", 7000, "127.0.0.1", true},     // 0.0.0.0 is this machine, on any port
        {"0.0.0.0", 6668, "0.0.0.0", true},
        {"127.0.0.3", 6668, "127.0.0.3", true},   // the bind address and port
        {"192.0.2.1", 6668, "192.0.2.1", true},
        {"127.0.0.3", 6669, "127.0.0.3", false},  // another port
        {"127.0.0.2", 6668, "127.0.0.1", false},  // a listener on 127.0.0.1 only
        {"127.0.0.2", 6668, "0.0.0.0", true},     // every interface: all of 127/8
        {"127.255.3.9", 6668, "0.0.0.0", true},
        {"127.0.0.2", 6669, "0.0.0.0", false},
        {"192.0.2.1", 6668, "0.0.0.0", false},    // no address of this machine
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_own_listener({address_of(c.server), c.server_port}, {address_of(c.bind), 6668}), c.own)
            << c.server << ":" << c.server_port << " bind " << c.bind;
}

TEST(OwnListener, AnInterfaceAddressIsThisMachine) {
    const uint32_t local = outside_local_address();
    if (!local) GTEST_SKIP() << "no interface address outside 127/8";
    EXPECT_TRUE(is_own_listener({local, 6668}, {0, 6668}));
    EXPECT_FALSE(is_own_listener({local, 6669}, {0, 6668}));
}

TEST(OwnListener, TheProbeLeavesErrnoAlone) {
    errno = EISDIR;
    EXPECT_FALSE(is_own_listener({address_of("192.0.2.1"), 6668}, {0, 6668}));
    EXPECT_EQ(errno, EISDIR);
}
