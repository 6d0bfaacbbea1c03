// The log hides the secrets of client lines (passwords, SASL payloads, NickServ commands) and
// nothing else.
#include <gtest/gtest.h>

#include <string>

#include "log/traffic_log.h"

namespace {

std::string masked(const std::string& line, size_t room = 64) {
    uint8_t out[64];
    const size_t n = mask_secret_line(reinterpret_cast<const uint8_t*>(line.data()), line.size(), out, room);
    return n ? std::string(reinterpret_cast<char*>(out), n) : std::string("(as is)");
}

} // namespace

TEST(SecretMask, HidesThePasswordWhateverItsLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"PASS hunter2\r\n", "PASS ********\r\n"},
        {"PASS hunter2\n", "PASS ********\n"},
        {"pass :with spaces\r\n", "PASS ********\r\n"},
        {"  PASS   x\r\n", "PASS ********\r\n"},
        {"PASS " + std::string(60000, 's') + "\r\n", "PASS ********\r\n"},
        {"PASS secret", "PASS ********"},
        {"PASS a\r\r\n", "PASS ********\r\n"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(masked(line), expected) << line;
}

TEST(SecretMask, HidesOperSaslAndNickServSecrets) {
    const std::pair<std::string, std::string> cases[] = {
        {"OPER admin s3cret\r\n", "OPER admin ********\r\n"},
        {"oper  admin\t:two words\n", "OPER admin ********\n"},
        {"AUTHENTICATE dXNlcgB1c2VyAHBhc3M=\r\n", "AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE " + std::string(400, 'Q') + "\r\n", "AUTHENTICATE ********\r\n"},  // too long for a name
        {"PRIVMSG NickServ :IDENTIFY hunter2\r\n", "PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {"privmsg nickserv :identify acct hunter2\r\n", "PRIVMSG nickserv :identify ********\r\n"},
        {"PRIVMSG NICKSERV IDENTIFY hunter2\r\n", "PRIVMSG NICKSERV IDENTIFY ********\r\n"},
        {"PRIVMSG NickServ@services.example :REGISTER pw me@example.org\r\n",
         "PRIVMSG NickServ@services.example :REGISTER ********\r\n"},
        {"PRIVMSG NickServ :ghost me hunter2\r\n", "PRIVMSG NickServ :ghost ********\r\n"},
        {"NICKSERV IDENTIFY hunter2\r\n", "NICKSERV IDENTIFY ********\r\n"},
        {"NickServ :identify hunter2\n", "NICKSERV :identify ********\n"},
        {"NS IDENTIFY hunter2\r\n", "NS IDENTIFY ********\r\n"},
        {"ns register pw me@example.org", "NS register ********"},
        {":me PASS hunter2\r\n", ":me PASS ********\r\n"},
        {":me!u@h PRIVMSG NickServ :IDENTIFY hunter2\r\n", ":me!u@h PRIVMSG NickServ :IDENTIFY ********\r\n"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(masked(line), expected) << line;
}

TEST(SecretMask, LeavesOtherLinesAlone) {
    const char* lines[] = {"PASSWORD x\r\n",
                           "NICK pass\r\n",
                           "PRIVMSG #a :PASS x\r\n",
                           "PASS\r\n",
                           "PASS   \r\n",
                           "PAS",
                           "",
                           "OPER admin\r\n",
                           "OPERATOR admin x\r\n",
                           "AUTHENTICATE PLAIN\r\n",
                           "AUTHENTICATE EXTERNAL\r\n",
                           "authenticate SCRAM-SHA-256\r\n",
                           "AUTHENTICATE +\r\n",
                           "AUTHENTICATE *\r\n",
                           "AUTHENTICATE\r\n",
                           "PRIVMSG NickServ :IDENTIFY\r\n",
                           "PRIVMSG NickServ :help identify\r\n",
                           "PRIVMSG NickServ :IDENTIFYING x\r\n",
                           "PRIVMSG #nickserv :IDENTIFY x\r\n",
                           "PRIVMSG NickServer :IDENTIFY x\r\n",
                           "NOTICE NickServ :IDENTIFY x\r\n",
                           "NS INFO someone\r\n",
                           "NSA IDENTIFY x\r\n",
                           ":me\r\n"};
    for (const char* line : lines) EXPECT_EQ(masked(line), "(as is)") << line;
}

TEST(SecretMask, WithoutRoomForTheWordsTheMaskStillHides) {
    EXPECT_EQ(masked("PRIVMSG NickServ :IDENTIFY hunter2\r\n", 20), "********\r\n");
    EXPECT_EQ(masked("PASS hunter2\r\n", 15), "PASS ********\r\n");
    EXPECT_EQ(masked("PASS hunter2\r\n", 14), "********\r\n");
}
