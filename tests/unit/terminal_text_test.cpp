// Outside text on a terminal: control characters and what is no UTF-8 show as \xHH escapes,
// everything else as it is.
#include <gtest/gtest.h>

#include <string>

#include "log/terminal_text.h"

namespace {

std::string escaped(const std::string& text, size_t room = 256, size_t* used = nullptr) {
    uint8_t out[256];
    size_t taken = 0;
    const size_t n = escape_for_terminal(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &taken, out, room);
    if (used) *used = taken;
    return std::string(reinterpret_cast<char*>(out), n);
}

} // namespace

TEST(TerminalText, ControlsAndBrokenUtf8ShowAsEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"tab\tcrlf\r\nlf\n", "tab\tcrlf\r\nlf\n"},
        // A CR alone moves the cursor back: what follows would overwrite the line.
        {"fine\rFAKE", "fine\\x0dFAKE"},
        {"cr at the end\r", "cr at the end\\x0d"},
        {"two\r\r\n", "two\\x0d\r\n"},
        // Bidi controls and invisible format characters, each byte escaped.
        {"\xe2\x80\xae" "exe.txt", "\\xe2\\x80\\xaeexe.txt"},                       // U+202E, right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xad", "\\xe2\\x80\\xaa\\xe2\\x80\\xad"},             // U+202A, U+202D
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},             // U+2066, U+2069
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"}, // LRM, RLM, ALM
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},             // line, paragraph separators
        {"a\xe2\x80\x8b" "b\xef\xbb\xbf", "a\\xe2\\x80\\x8bb\\xef\\xbb\\xbf"},        // U+200B, U+FEFF
        {"\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"},  // their neighbours stay
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("\x01\x02\x03\x0f\x1f", 5), "\\x01\\x02\\x03\\x0f\\x1f"},  // CTCP and formatting codes too
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "2J", "csi \\xc2\\x9b2J"},  // U+009B, a C1 control
        {"\xc2\x80 \xc2\x9f \xc2\xa0", "\\xc2\\x80 \\xc2\\x9f \xc2\xa0"},  // the C1 range ends before U+00A0
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // é € 😀
        {"\xff\xfe", "\\xff\\xfe"},
        {"\x80 stray", "\\x80 stray"},
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},            // beyond U+10FFFF
        {"cut \xe2\x82", "cut \\xe2\\x82"},                      // cut short at the end
        {"\xe2\x82" "A", "\\xe2\\x82A"},                          // cut short by an ASCII byte
        {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},                        // a lead byte, then a whole character
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(escaped(text), shown) << testing::PrintToString(text);
}

TEST(TerminalText, StopsBeforeACharacterThatDoesNotFit) {
    size_t used = 0;
    EXPECT_EQ(escaped("ab\x1b" "c", 5, &used), "ab");
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(escaped("ab\x1b" "c", 6, &used), "ab\\x1b");
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(escaped("a\xe2\x82\xac", 3, &used), "a");  // a character is never split
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(escaped("a\xe2\x82\xac", 4, &used), "a\xe2\x82\xac");
    EXPECT_EQ(used, 4u);
}
