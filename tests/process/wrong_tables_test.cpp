// A server whose subkey tables are not lumet's: the frames have the right shape, the text is
// noise. lumet says so once per relay and still passes the bytes on.
#include <gtest/gtest.h>

#include <string>

#include "process/expected_text.h"
#include "frame/blowfish.h"
#include "support/blowfish_reference.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/proxy_run.h"
#include "support/sockets.h"

namespace {

const std::string warning = "- the server's text does not decipher: check the subkey tables (LUMET_SUBKEYS)\n";

} // namespace

TEST(WrongTables, TheFirstTextThatIsNoIrcIsReportedOncePerRelay) {
    uint16_t server_port = 0;
    const int listener = listen_on("127.0.0.2", &server_port);
    ASSERT_GE(listener, 0);
    proxy_run run = start_proxy({"-s", "127.0.0.2:" + std::to_string(server_port)}, {loopback_template});
    ASSERT_GT(run.proc.pid, 0) << run.proc.out << run.proc.err;
    const blowfish_tables other = random_tables(99);
    const std::string line = ":srv 001 me :Welcome to the chat\r\n";

    // Right tables: nothing to say.
    const int good_client = connect_to("127.0.0.1", run.port);
    const int good_server = accept_within(listener);
    ASSERT_TRUE(send_text(good_server, make_frame(line)));
    std::string got;
    EXPECT_TRUE(read_until(good_client, &got, line));

    // Other tables: the text arrives as the server's tables made it, and the console says why.
    const int client = connect_to("127.0.0.1", run.port);
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);
    const std::string frame = make_frame(line, other);
    std::string noise = frame.substr(2, frame.size() - 4);
    bf_decrypt_blocks(default_subkey_tables(), reinterpret_cast<uint8_t*>(noise.data()), noise.size());
    noise.resize(line.size());
    ASSERT_TRUE(send_text(server, frame + frame));
    std::string seen;
    EXPECT_TRUE(read_until(client, &seen, noise + noise, 3000));
    EXPECT_EQ(seen, noise + noise);
    EXPECT_TRUE(wait_for_output(run.proc, warning));
    EXPECT_EQ(count_text(run.proc.out, warning), size_t(1)) << run.proc.out;

    for (int fd : {good_client, good_server, client, server, listener}) close_fd(fd);
    stop_program(run.proc);
    EXPECT_EQ(count_text(run.proc.out, warning), size_t(1));
}
