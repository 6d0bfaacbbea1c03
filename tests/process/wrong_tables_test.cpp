// A server whose subkey tables are not lumet's: the frames have the right shape, the text is
// noise. lumet says so once per relay and still passes the bytes on; it judges the first line,
// however many frames bring it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/blowfish.h"
#include "process/relayed_proxy.h"
#include "support/blowfish_reference.h"
#include "support/clock.h"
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

    // A first line in two frames, with colour codes, is IRC all the same.
    const relay_pair split = connect_pair();
    ASSERT_GE(split.server, 0);
    const std::string coloured = ":srv NOTICE * :\x03" "04Welcome\x0f to \x02the\x02 chat\r\n";
    ASSERT_TRUE(send_text(split.server, make_frame(coloured.substr(0, 9))));
    ASSERT_TRUE(send_text(split.server, make_frame(coloured.substr(9))));
    std::string split_got;
    EXPECT_TRUE(read_until(split.client, &split_got, coloured));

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

    // A start that could be IRC, then noise before any line ended: the line is judged whole.
    const relay_pair late = connect_pair();
    ASSERT_GE(late.server, 0);
    ASSERT_TRUE(send_text(late.server, make_frame(":srv 001 me :Wel") + frame));
    std::string late_got;
    EXPECT_TRUE(read_until(late.client, &late_got, ":srv 001 me :Wel" + noise, 3000));
    EXPECT_TRUE(wait_for_output_count(proxy_.proc, warning, 2)) << proxy_.proc.out;

    stop_program(proxy_.proc);
    EXPECT_EQ(count_text(proxy_.proc.out, warning), size_t(2)) << proxy_.proc.out;
}

// A server whose tables are not lumet's cannot read the client's frames: it waits for the end
// of a line, and says nothing at all. 10 s after the client's first line, lumet names the
// server and the likely cause, on the console and to the client, once; a server that answers
// in time, or a client that has sent no line yet, hears nothing of it. A frame begun and never
// finished is nothing said.
TEST_F(WrongTables, AServerThatSaysNothingAfterTheFirstLineIsNamedOnce) {
    const std::string at = "127.0.0.2:" + std::to_string(server_port_);
    const std::string why = " has said nothing in the 10 s since the client's first line: its subkey tables are "
                            "probably not lumet's built-in ones (LUMET_SUBKEYS is unset), so it cannot read the "
                            "client's lines; run lumet --check";
    const std::string console_line = "- the chat server " + at + why + "\n";
    const std::string notice = ":lumet NOTICE * :*** lumet: the chat server " + at + why + "\r\n";
    const std::string first_line = "NICK me\r\n";
    struct row {
        const char* name;
        bool sends_line;     // the client sends its first line
        std::string answer;  // what the server sends once it has read it
        bool named;
    };
    const std::string answer = ":srv NOTICE * :*** Looking up your hostname\r\n";
    const row rows[] = {
        {"silent", true, "", true},
        {"a frame never finished", true, make_frame(answer).substr(0, 5), true},
        {"answers", true, make_frame(answer), false},
        {"no line yet", false, "", false},
    };
    std::vector<relay_pair> pairs;
    std::vector<long long> first_line_ms;
    for (const row& r : rows) {
        const relay_pair p = connect_pair();
        ASSERT_GE(p.server, 0) << r.name;
        first_line_ms.push_back(now_ms());
        if (r.sends_line) {
            ASSERT_TRUE(send_text(p.client, first_line)) << r.name;
            std::string line;
            ASSERT_TRUE(read_frame(p.server, &line)) << r.name;
            EXPECT_EQ(line, first_line) << r.name;
        }
        ASSERT_TRUE(send_text(p.server, r.answer)) << r.name;
        pairs.push_back(p);
    }
    // Both named relays, within two and a half times the limit.
    // Not before the limit, and within two and a half times it.
    EXPECT_FALSE(wait_for_output(proxy_.proc, console_line, 9000)) << proxy_.proc.out;
    EXPECT_TRUE(wait_for_output_count(proxy_.proc, console_line, 2, 25000)) << proxy_.proc.out;
    EXPECT_GE(now_ms() - first_line_ms[1], 10000);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const row& r = rows[i];
        std::string seen;
        if (r.named) {
            EXPECT_TRUE(read_until(pairs[i].client, &seen, notice, 3000)) << r.name << ": " << seen;
            EXPECT_EQ(seen, notice) << r.name;
        } else if (!r.answer.empty()) {
            EXPECT_TRUE(read_until(pairs[i].client, &seen, answer, 3000)) << r.name << ": " << seen;
            EXPECT_EQ(seen, answer) << r.name;
        }
    }
    // Said once: nothing more comes to any of them.
    pause_ms(3000);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const row& r = rows[i];
        const std::string more = recv_up_to(pairs[i].client, 4096, 200);
        EXPECT_EQ(more, "") << r.name;
    }
    // Each relay still carries its traffic.
    EXPECT_TRUE(chat_through(pairs[2], "after"));
    EXPECT_EQ(count_text(proxy_.proc.out, console_line), 2u) << proxy_.proc.out;
}
