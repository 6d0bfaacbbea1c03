// Failing socket calls name their failure with the error table's codes and messages.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "fail/socket_error.h"
#include "link/server_connect.h"
#include "attempt_driver.h"
#include "platform/net.h"

namespace {

uint32_t address_of(const char* dotted) {
    uint32_t a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

} // namespace

TEST(SocketErrorTable, HasFiftyDistinctRowsInOrder) {
    std::set<int> codes;
    int last = 0;
    for (const socket_error_row& row : socket_error_table) {
        EXPECT_GT(row.code, last);
        last = row.code;
        codes.insert(row.code);
    }
    EXPECT_EQ(codes.size(), 50u);
    EXPECT_STREQ(socket_error_message(10049), "Can't assign requested address");
    EXPECT_STREQ(socket_error_message(10065), "No Route to Host");
    EXPECT_STREQ(socket_error_message(11004), "Valid name, no data record of requested type");
    EXPECT_EQ(socket_error_message(0), nullptr);
    EXPECT_EQ(socket_error_message(10000), nullptr);
}

TEST(SocketError, BindToForeignAddressIsCantAssign) {
    const net_socket s = net_tcp_socket(nullptr);
    ASSERT_NE(s, net_invalid_socket);
    net_error error = {};
    // TEST-NET-1: belongs to no interface of any test machine.
    EXPECT_FALSE(net_bind(s, {address_of("192.0.2.1"), 0}, &error));
    EXPECT_EQ(error.code, 10049);
    EXPECT_STREQ(socket_error_reason(error), "Can't assign requested address");
    net_close(s);
}

TEST(SocketError, RefusedConnectionIsConnectionRefused) {
    const net_socket probe = net_tcp_socket(nullptr);
    ASSERT_TRUE(net_bind(probe, {address_of("127.0.0.2"), 0}, nullptr));
    // Bound but not listening: a connection to it is refused.
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    const net_socket s = net_tcp_socket(nullptr);
    bool ended = false;
    net_error error = {};
    EXPECT_EQ(drive_attempt(s, {address_of("127.0.0.2"), ntohs(sa.sin_port)}, 2000, net_invalid_socket, &ended,
                               &error),
              connect_result::server_failed);
    EXPECT_EQ(error.code, 10061);
    EXPECT_STREQ(socket_error_reason(error), "Connection refused");
    net_close(s);
    net_close(probe);
}

TEST(SocketError, SecondBindOfAPortInUse) {
    const net_socket a = net_tcp_socket(nullptr);
    ASSERT_TRUE(net_bind(a, {address_of("127.0.0.2"), 0}, nullptr));
    ASSERT_TRUE(net_listen(a, 5, nullptr));
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
    const net_socket b = net_tcp_socket(nullptr);
    net_error error = {};
    EXPECT_FALSE(net_bind(b, {address_of("127.0.0.2"), ntohs(sa.sin_port)}, &error));
    EXPECT_EQ(error.code, 10048);
    net_close(a);
    net_close(b);
}

TEST(SocketError, FallsBackToErrnoOutsideTheTable) {
    EXPECT_STREQ(socket_error_reason({0, ENOMEM}), std::strerror(ENOMEM));
    EXPECT_STREQ(socket_error_reason({10000 + EISDIR, EISDIR}), std::strerror(EISDIR));  // no row of the table
}

TEST(SocketError, AnErrnoWithoutARowIsNamedByItsOwnText) {
    // Plain 10000 + errno would hit rows of other errors for several of these.
    for (const int err : {ENOSYS, ENODATA, EPROTO, EPIPE, ENOMEM, EISDIR, ENXIO, EPERM, ENOENT, EIO}) {
        const int code = net_error_code(err);
        EXPECT_EQ(socket_error_message(code), nullptr) << std::strerror(err);
        EXPECT_STREQ(socket_error_reason({code, err}), std::strerror(err));
    }
}

TEST(SocketError, AnErrnoWithARowGetsItsCode) {
    const std::pair<int, int> cases[] = {{EINTR, 10004},          {EACCES, 10013},   {EMFILE, 10024},
                                         {EWOULDBLOCK, 10035},    {ENOTSOCK, 10038}, {EADDRNOTAVAIL, 10049},
                                         {ECONNREFUSED, 10061},   {EREMOTE, 10071}};
    for (const auto& [err, code] : cases) EXPECT_EQ(net_error_code(err), code) << std::strerror(err);
}

TEST(SocketError, ASendAfterShutdownIsBrokenPipe) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    shutdown(pair[0], SHUT_WR);
    net_error error = {10054, 0};
    const net_slice x = {"x", 1};
    EXPECT_EQ(net_try_send(pair[0], &x, 1, &error), -1);
    EXPECT_EQ(error.code, 0);
    EXPECT_STREQ(socket_error_reason(error), std::strerror(EPIPE));
    net_close(pair[0]);
    net_close(pair[1]);
}

TEST(SocketError, ReportPrintsTheReasonAndExitsWithOne) {
    // A child forked from this many-threaded binary inherits the sanitizer's list of threads
    // that are not there, and its leak check at exit then prints about them; a child that
    // starts the binary afresh has only its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(report_socket_error({10061, ECONNREFUSED}), testing::ExitedWithCode(1),
                "^\nError: Connection refused\n$");
}

// Each failure stays with the call that met it: a later failure, a close or another thread
// changes nothing of it.
TEST(SocketError, AFailureTravelsWithItsCall) {
    const net_socket s = net_tcp_socket(nullptr);
    net_error foreign = {};
    EXPECT_FALSE(net_bind(s, {address_of("192.0.2.1"), 0}, &foreign));
    net_close(s);
    net_error closed = {};
    const net_slice x = {"x", 1};
    EXPECT_EQ(net_try_send(s, &x, 1, &closed), -1);  // a closed descriptor
    std::thread t([&] {
        net_error other = {};
        (void)net_bind(net_socket(-1), {0, 0}, &other);
    });
    t.join();
    EXPECT_EQ(foreign.code, 10049);
    EXPECT_EQ(closed.code, 10009);
}
