// A server whose subkey tables are not lumet's: the frames have the right shape, the text is
// noise. lumet says so once per relay and still passes the bytes on.
#include <gtest/gtest.h>

#include <string>

#include "frame/blowfish.h"
#include "process/relayed_proxy.h"
#include "support/blowfish_reference.h"
#include "support/files.h"

namespace {

const std::string warning = "- the server's text does not decipher: check the subkey tables (LUMET_SUBKEYS)\n";

class WrongTables : public RelayedProxy {};

} // namespace

TEST_F(WrongTables, TheFirstTextThatIsNoIrcIsReportedOncePerRelay) {
    const std::string line = ":srv 001 me :Welcome to the chat\r\n";

    // Right tables: nothing to say.
    const relay_pair good = connect_pair();
    ASSERT_GE(good.server, 0);
    ASSERT_TRUE(send_text(good.server, make_frame(line)));
    std::string got;
    EXPECT_TRUE(read_until(good.client, &got, line));

    // Other tables: the text arrives as the server's tables made it, and the console says why.
    const relay_pair other = connect_pair();
    ASSERT_GE(other.server, 0);
    const std::string frame = make_frame(line, random_tables(99));
    std::string noise = frame.substr(2, frame.size() - 4);
    bf_decrypt_blocks(default_subkey_tables(), reinterpret_cast<uint8_t*>(noise.data()), noise.size());
    noise.resize(line.size());
    ASSERT_TRUE(send_text(other.server, frame + frame));
    std::string seen;
    EXPECT_TRUE(read_until(other.client, &seen, noise + noise, 3000));
    EXPECT_EQ(seen, noise + noise);
    EXPECT_TRUE(wait_for_output(proxy_.proc, warning));

    stop_program(proxy_.proc);
    EXPECT_EQ(count_text(proxy_.proc.out, warning), size_t(1)) << proxy_.proc.out;
}
