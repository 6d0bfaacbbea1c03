// Outside text on a terminal: control characters, invisible format characters and what is no
// UTF-8 show as \xHH escapes, everything else as it is.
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

// UTF-8 of a code point, and its escaped form.
std::string utf8(unsigned point) {
    if (point < 0x80) return std::string(1, char(point));
    if (point < 0x800) return {char(0xc0 | point >> 6), char(0x80 | (point & 0x3f))};
    if (point < 0x10000)
        return {char(0xe0 | point >> 12), char(0x80 | (point >> 6 & 0x3f)), char(0x80 | (point & 0x3f))};
    return {char(0xf0 | point >> 18), char(0x80 | (point >> 12 & 0x3f)), char(0x80 | (point >> 6 & 0x3f)),
            char(0x80 | (point & 0x3f))};
}

std::string as_escapes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char c : bytes) shown += std::string("\\x") + digits[c >> 4] + digits[c & 0xf];
    return shown;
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
        // The joiners U+200C and U+200D stay: a Persian word ("mi-khaham") and an emoji
        // sequence (woman, ZWJ, laptop) need them to look right, and they hide nothing.
        {"\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85",
         "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85"},
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        // Tag characters hide text behind an emoji: a subdivision flag shows its tags escaped.
        {"\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xbf",
         "\xf0\x9f\x8f\xb4\\xf3\\xa0\\x81\\xa7\\xf3\\xa0\\x81\\xbf"},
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

// Unicode's format characters (general category Cf) show nothing of themselves, yet hide,
// join or reorder the text around them: on a terminal each shows escaped. The first and last
// point of each range, and the characters just outside them, which stay.
TEST(TerminalText, FormatCharactersShowAsEscapes) {
    const unsigned escaped_points[] = {
        0x00ad,  0x0600,  0x0605,  0x061c,  0x06dd,  0x070f,  0x0890,  0x0891,  0x08e2,  0x180e,
        0x200b,  0x200e,  0x200f,  0x202a,  0x202e,  0x2060,  0x2061,  0x2064,  0x2066,  0x206f,
        0xfeff,  0xfff9,  0xfffa,  0xfffb,  0x110bd, 0x110cd, 0x13430, 0x1343f, 0x1bca0, 0x1bca3,
        0x1d173, 0x1d17a, 0xe0000, 0xe0001, 0xe0020, 0xe0041, 0xe007f,
    };
    for (unsigned point : escaped_points) {
        const std::string c = utf8(point);
        EXPECT_EQ(escaped("a" + c + "b"), "a" + as_escapes(c) + "b") << std::hex << point;
    }
    const unsigned kept_points[] = {
        0x00ac, 0x00ae, 0x05ff, 0x0606, 0x061b, 0x061d, 0x06dc, 0x06de, 0x070e, 0x0710, 0x088f, 0x0892,
        0x08e1, 0x08e3, 0x180d, 0x180f, 0x200a, 0x200c, 0x200d, 0x2065, 0xfefe, 0xfff8, 0xfffc, 0x110bc,
        0x110be, 0x110cc, 0x110ce, 0x1342f, 0x13440, 0x1bc9f, 0x1bca4, 0x1d172, 0x1d17b, 0xe0080, 0xe0100,
    };
    for (unsigned point : kept_points) {
        const std::string c = utf8(point);
        EXPECT_EQ(escaped("a" + c + "b"), "a" + c + "b") << std::hex << point;
    }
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
