// The text form of the subkey tables: 1042 hexadecimal words with comments, commas and 0x.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/subkey_tables.h"
#include "support/blowfish_reference.h"

namespace {

// Checks that subkey tables written as text are read back word for word, and that bad text is
// refused with an exact message. The tests flatten random tables into a list, the 18 words of p
// and then the boxes of s, write that list as text, parse it from memory or through a temporary
// file, and flatten the result to compare. That order is also the order of the words in the text.
// Several refusal tests fill the output beforehand to show that a failed parse leaves it
// unchanged.
std::vector<uint32_t> words_of(const blowfish_tables& t) {
    std::vector<uint32_t> w(t.p, t.p + 18);
    for (const auto& box : t.s) w.insert(w.end(), box, box + 256);
    return w;
}

// Writes the words in every accepted spelling: bare, 0x and 0X, upper and lower case,
// commas with and without spaces, comments on their own lines and behind words, CRLF.
std::string text_of(const std::vector<uint32_t>& words) {
    // The 0x11111111 in this comment would add one word to the count if the parser looked inside
    // comments.
    std::string out = "# service subkeys\n# P-array 0x11111111 (a comment, not a word)\n";
    char word[32];
    for (size_t i = 0; i < words.size(); ++i) {
        // The first 18 words are the P-array, so the boxes begin at index 18.
        if (i == 18) out += "\n# S1\n";
        const char* forms[] = {"%08x", "0x%08x", "0X%08X", "%X", "0x%x"};
        // The spelling repeats every 5 words and the separator every 7, so within 35 words each
        // spelling meets each separator. %X and 0x%x drop leading zeros, so words shorter than
        // eight digits occur as well.
        std::snprintf(word, sizeof word, forms[i % 5], words[i]);
        out += word;
        switch (i % 7) {
        case 0: out += ", "; break;
        case 1: out += ","; break;
        case 2: out += " # behind a word\n"; break;
        case 3: out += "\r\n"; break;
        case 4: out += "\t,\t"; break;
        default: out += " "; break;
        }
    }
    // The text ends inside a comment, so the end of the text has to close a comment just as a line
    // end does.
    return out + "# the end, no newline";
}

// Hands over the length too, so that text with zero bytes in it, such as the UTF-16 rows below,
// reaches the parser whole.
bool parse(const std::string& text, blowfish_tables* out, std::string* error) {
    return parse_subkey_text(text.data(), text.size(), out, error);
}

// Returns the path of a new file holding the text; the caller unlinks it. mkstemp replaces the X's
// in place, so path holds the real name afterwards. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::string temp_file_with(const std::string& text) {
    std::string path = testing::TempDir() + "subkeys_XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    return path;
}

TEST(subkey_tables, reads_every_accepted_spelling_in_order) {
    const blowfish_tables want = random_tables(41);
    const std::string text = text_of(words_of(want));
    blowfish_tables got;
    std::memset(&got, 0, sizeof got);
    std::string error;
    ASSERT_TRUE(parse(text, &got, &error)) << error;
    EXPECT_EQ(words_of(want), words_of(got));

    const std::string path = temp_file_with(text);
    // Cleared again, or the tables left by the parse above would satisfy the comparison even if
    // the file load wrote nothing.
    std::memset(&got, 0, sizeof got);
    ASSERT_TRUE(load_subkey_file(path.c_str(), &got, &error)) << error;
    EXPECT_EQ(words_of(want), words_of(got));
    unlink(path.c_str());
}

TEST(subkey_tables, a_wrong_word_count_says_how_many_were_found) {
    const std::vector<uint32_t> all = words_of(random_tables(42));
    // No words, the P-array alone, one word short and one too many. For the last the message must
    // say 1043, so the count goes on past the end of the tables.
    for (const size_t count : {size_t(0), size_t(18), subkey_word_count - 1, subkey_word_count + 1}) {
        SCOPED_TRACE(count);
        // There are only 1042 words to copy, so the count is capped to keep the end iterator in
        // range; the loop below adds the extra one.
        std::vector<uint32_t> words(all.begin(), all.begin() + long(std::min(count, all.size())));
        while (words.size() < count) words.push_back(0xabcdef01u);
        // Filled with other tables, so that any word written before the refusal shows up in the
        // comparison at the end.
        blowfish_tables out = random_tables(43);
        const blowfish_tables before = out;
        std::string error;
        EXPECT_FALSE(parse(text_of(words), &out, &error));
        EXPECT_NE(std::string::npos, error.find("found " + std::to_string(count) + " words")) << error;
        EXPECT_NE(std::string::npos, error.find("expected 1042")) << error;
        EXPECT_EQ(words_of(before), words_of(out));
    }
}

TEST(subkey_tables, a_bad_token_is_named_with_its_line) {
    struct bad_case {
        const char* token;
        int line;
    };
    // The lengths are chosen at the limit: 123456789 has nine digits where eight fit, and
    // 0x100000000 is the first value beyond 32 bits.
    const bad_case cases[] = {{"0xZZ", 1}, {"12345678g", 1}, {"0x", 2}, {"123456789", 3}, {"-1", 2}, {"0x1_2", 3}, {"0x100000000", 2}};
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.token);
        // Enough good words around the bad one, which sits on the given line.
        std::string text;
        for (int line = 1; line < c.line; ++line) text += "0x01234567, 89abcdef # fine\n";
        // The comma right behind the token ends it, so the message must quote the token without
        // it.
        text += "1 " + std::string(c.token) + ",2\n";
        // These zeros alone are as many words as the tables need, so the message cannot be about
        // too few words and must be about the token.
        for (size_t i = 0; i < subkey_word_count; ++i) text += "0 ";
        blowfish_tables out;
        std::string error;
        EXPECT_FALSE(parse(text, &out, &error));
        EXPECT_NE(std::string::npos, error.find("line " + std::to_string(c.line) + ":")) << error;
        EXPECT_NE(std::string::npos, error.find("\"" + std::string(c.token) + "\"")) << error;
    }
}

TEST(subkey_tables, file_errors_name_the_file) {
    const std::string missing = testing::TempDir() + "no_such_subkeys_file";
    blowfish_tables out;
    std::string error;
    EXPECT_FALSE(load_subkey_file(missing.c_str(), &out, &error));
    EXPECT_NE(std::string::npos, error.find("\"" + missing + "\"")) << error;
    EXPECT_NE(std::string::npos, error.find(std::strerror(ENOENT))) << error;

    // The file opens and reads well here; the fault is in its text. The parser's message must
    // still come with the file's name.
    const std::string path = temp_file_with("1 2 3\n");
    EXPECT_FALSE(load_subkey_file(path.c_str(), &out, &error));
    EXPECT_NE(std::string::npos, error.find("\"" + path + "\"")) << error;
    EXPECT_NE(std::string::npos, error.find("found 3 words")) << error;
    unlink(path.c_str());
}

// What editors save: a UTF-8 mark and CRLF are read as plain text; UTF-16 is named; a bad
// word is shown escaped, never as raw bytes.
TEST(subkey_tables, text_as_editors_save_it) {
    const blowfish_tables want = random_tables(44);
    std::string plain;
    char word[16];
    for (const uint32_t w : words_of(want)) {
        std::snprintf(word, sizeof word, "0x%08x\n", w);
        plain += word;
    }
    std::string crlf;
    for (const char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Here a CR is the only line end. If it did not close the comment, the whole text would be one
    // comment without a single word.
    std::string cr_only = "# an old Mac editor's\r";
    for (const char c : plain) cr_only += c == '\n' ? '\r' : c;
    // The same text as an editor saves it in UTF-16, with its mark.
    const auto utf16 = [&](bool little_endian) {
        std::string out = little_endian ? "\xff\xfe" : "\xfe\xff";
        // The text is all ASCII, so each UTF-16 unit is the character's byte and a zero byte, in
        // the order the mark announces.
        for (const char c : crlf) out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
        return out;
    };
    const auto utf32 = [&](bool little_endian) {
        // The length is given because the marks contain zero bytes, at which a plain literal would
        // be cut off. The little-endian mark also begins with the UTF-16 one, ff fe, so the two
        // must be told apart by the zeros behind it.
        std::string out = little_endian ? std::string("\xff\xfe\0\0", 4) : std::string("\0\0\xfe\xff", 4);
        for (const char c : crlf) out += little_endian ? std::string{c, '\0', '\0', '\0'} : std::string{'\0', '\0', '\0', c};
        return out;
    };
    // A zero byte does not separate words, so this is one word of 18 + 1 + 29 = 48 characters. The
    // limit of 40 counts characters before escaping: \x00 in the message stands for one.
    const std::string environ_like = "PATH=/usr/bin:/bin" + std::string(1, '\0') + "SECRET=hunter2-and-more-of-it\n";
    struct row {
        const char* what;
        std::string text;
        std::string error;  // "" when the tables are read
    };
    // A CR alone ends a line, and CRLF ends one line, not two; the line numbers in the messages
    // depend on both. Some literals are split because a hexadecimal escape takes in every hex
    // digit behind it: "\xbf0x2" would not begin with the byte bf.
    const row rows[] = {
        {"UTF-8 mark", "\xef\xbb\xbf" + plain, ""},
        {"CRLF", crlf, ""},
        {"UTF-8 mark and CRLF", "\xef\xbb\xbf# Notepad\r\n" + crlf, ""},
        {"UTF-16 LE", utf16(true), "the file is UTF-16 text; save it as plain text (ASCII or UTF-8)"},
        {"UTF-16 BE", utf16(false), "the file is UTF-16 text; save it as plain text (ASCII or UTF-8)"},
        {"UTF-32 LE", utf32(true), "the file is UTF-32 text; save it as plain text (ASCII or UTF-8)"},
        {"UTF-32 BE", utf32(false), "the file is UTF-32 text; save it as plain text (ASCII or UTF-8)"},
        {"CR alone", cr_only, ""},
        {"CR alone, a bad word on line 3", "0x1\r0x2\rxyz\r" + plain, "line 3: \"xyz\" is not a 32-bit hexadecimal word"},
        // Of a long bad word, the first 40 characters, escaped.
        {"a long bad word", environ_like,
         "line 1: \"PATH=/usr/bin:/bin\\x00SECRET=hunter2-and-mo\" (the first 40 of 48 characters) is not a 32-bit "
         "hexadecimal word"},
        {"a bad word of 40", std::string(40, 'z') + " " + plain, "line 1: \"" + std::string(40, 'z') + "\" is not a 32-bit hexadecimal word"},
        // Only a mark at the very start is one; elsewhere it is a bad word, shown escaped.
        {"mark inside", "0x1\r\n\xef\xbb\xbf" "0x2\r\n" + plain, "line 2: \"\\xef\\xbb\\xbf0x2\" is not a 32-bit hexadecimal word"},
        {"two marks", "\xef\xbb\xbf\xef\xbb\xbf\n" + plain, "line 1: \"\\xef\\xbb\\xbf\" is not a 32-bit hexadecimal word"},
        {"control bytes", "0x1\x1b[2J\x7f " + plain, "line 1: \"0x1\\x1b[2J\\x7f\" is not a 32-bit hexadecimal word"},
        {"a zero byte", std::string("0x1\0" "2 ", 6) + plain, "line 1: \"0x1\\x002\" is not a 32-bit hexadecimal word"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Starts from tables other than the wanted ones, so a good text must overwrite them and a
        // bad one must leave them alone.
        blowfish_tables got = random_tables(45);
        const blowfish_tables before = got;
        std::string error;
        const bool ok = parse(r.text, &got, &error);
        if (r.error.empty()) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(words_of(want), words_of(got));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, r.error);
            EXPECT_EQ(words_of(before), words_of(got));
        }
    }
}

TEST(subkey_tables, only_a_regular_file_is_read_and_its_name_is_shown_escaped) {
    const std::string dir = testing::TempDir() + "subkeys_dir_XXXXXX";
    // mkdtemp writes the real name over the X's, so it works on a copy and made is the directory's
    // path from here on.
    std::string made = dir;
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const std::string fifo = made + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    blowfish_tables out;
    std::string error;
    // Nobody writes to the FIFO: opening it must not wait.
    for (const std::string& path : {fifo, made, std::string("/dev/null")}) {
        EXPECT_FALSE(load_subkey_file(path.c_str(), &out, &error)) << path;
        EXPECT_EQ(error, "subkey tables file \"" + path + "\": not a regular file");
    }
    // No such file is created, so opening it fails with ENOENT. The name holds an escape character
    // and a valid UTF-8 letter, and both are shown as escapes.
    const std::string odd = made + "/\x1b[1m\xc3\xa9";
    EXPECT_FALSE(load_subkey_file(odd.c_str(), &out, &error));
    EXPECT_EQ(error, "subkey tables file \"" + made + "/\\x1b[1m\\xc3\\xa9\": " + std::strerror(ENOENT));
    // rmdir removes only an empty directory, so the FIFO has to go first.
    unlink(fifo.c_str());
    rmdir(made.c_str());
}

} // namespace
