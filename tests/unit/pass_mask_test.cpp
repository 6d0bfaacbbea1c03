// The log hides the password of a PASS line and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "log/traffic_log.h"

namespace {

// Checks which lines mask_pass_line rewrites and what comes out. A size of 0 means there is
// nothing to hide, which masked shows as "(as is)".
std::string masked(const std::string& line) {
    uint8_t out[64];
    const size_t n = mask_pass_line(reinterpret_cast<const uint8_t*>(line.data()), line.size(), out, sizeof out);
    return n ? std::string(reinterpret_cast<char*>(out), n) : std::string("(as is)");
}

} // namespace

TEST(PassMask, HidesThePasswordWhateverItsLength) {
    // Eight stars for one character or 60000, so the length doesn't show; the longest result is 15
    // bytes, well within out.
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

TEST(PassMask, LeavesOtherLinesAlone) {
    // PASS must be the whole first word, with something other than spaces after it.
    const char* lines[] = {"PASSWORD x\r\n", "NICK pass\r\n", "PRIVMSG #a :PASS x\r\n", "PASS\r\n", "PASS   \r\n",
                           "PAS", ""};
    for (const char* line : lines) EXPECT_EQ(masked(line), "(as is)") << line;
}
