// The log hides the secrets of client lines by rule, reading each line as an IRC server does,
// and leaves every other line alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "irc/irc_mask.h"

namespace {

// Stands for a return value of 0 from either mask function, which means that nothing was written
// and the caller logs the original bytes. The tables can then tell "left alone" from "rewritten to
// the same text": a row that expects as_is fails if the function copies the line out unchanged. No
// expected text equals this string, so the two cases can't be confused.
constexpr const char* as_is = "(as is)";

// What the log shows of line, a piece that starts a line; *rest_masked as the function leaves it.
std::string shown(const std::string& line, size_t room = 70000, bool* rest_masked = nullptr) {
    // The buffer has exactly room bytes, so the test decides how much the function may write. The
    // default of 70000 is above the longest line any test here passes with it, and the small
    // values in the tests about room make the shortage happen.
    std::vector<uint8_t> out(room);
    // A zeroed state for each call makes the piece the start of a line in a new session: no nick
    // is known and no mask is pending. The table rows depend on this. "PASS secret" has no line
    // end and leaves the mask running, and with a shared state the next row would be hidden whole.
    irc_mask_state state = {};
    const size_t n = mask_client_line(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &state, out.data(),
                                      room);
    // Read after the call, since the function sets the flag while it reads the piece. It is
    // reported apart from the text because the two are independent: a piece can be shown as it is
    // and still have the next one hidden.
    if (rest_masked) *rest_masked = state.client_rest_masked;
    // The result is built from n bytes and not up to a zero byte, because the function reports a
    // length and the buffer beyond it holds nothing of the line.
    return n ? std::string(reinterpret_cast<char*>(out.data()), n) : std::string(as_is);
}

// What the log shows of a server text, with the state that the lines before left.
std::string shown_server(const std::string& text, irc_mask_state* state) {
    // The output can be longer than the input, since eight asterisks may replace a single
    // character: "ID x" grows by 7 bytes. The 64 spare bytes cover that growth, so these tests
    // check the rules and not the behaviour when room runs out.
    std::vector<uint8_t> out(text.size() + 64);
    // The state is the caller's, unlike in shown, because what a server text reveals depends on
    // earlier lines: who the user is, and which nicks were sent a secret.
    const size_t n = mask_server_text(reinterpret_cast<const uint8_t*>(text.data()), text.size(), state, out.data(),
                                      out.size());
    return n ? std::string(reinterpret_cast<char*>(out.data()), n) : std::string(as_is);
}

} // namespace

// Each row is a complete case with its own state, so rows can be added or moved freely. Masked
// rows stand near ones that almost match, which pin the edge of a rule: "ID hunter2" is hidden but
// "IDLE x" is not, and "REGISTER me" alone has nothing to hide. The mask is eight asterisks for
// one byte or for 60000, so its length tells nothing about the secret. Blanks before it and the
// line end after it are kept byte for byte, as "PASS a\r\r\n" shows with its two carriage returns.
TEST(SecretMask, EachLineShowsAsTheRulesSay) {
    // Makes a line of 60007 bytes that must shrink to 15: "PASS ", the eight asterisks and the
    // line end. It shows that the mask doesn't depend on the line having a usual IRC length.
    const std::string big(60000, 's');
    const std::pair<std::string, std::string> cases[] = {
        // PASS, OPER (and IDENTIFY, a server's alias for NickServ): every parameter.
        {"PASS hunter2\r\n", "PASS ********\r\n"},
        {"PASS hunter2\n", "PASS ********\n"},
        {"pass :with spaces\r\n", "pass ********\r\n"},
        {"  PASS   x\r\n", "  PASS   ********\r\n"},
        {"PASS " + big + "\r\n", "PASS ********\r\n"},
        {"PASS secret", "PASS ********"},
        {"PASS a\r\r\n", "PASS ********\r\r\n"},
        {"@label=1 PASS x\r\n", "@label=1 PASS ********\r\n"},
        {":me PASS hunter2\r\n", ":me PASS ********\r\n"},
        {"@label=1 :me PASS x\r\n", "@label=1 :me PASS ********\r\n"},
        {"OPER admin s3cret\r\n", "OPER ********\r\n"},
        {"oper  admin\t:two words\n", "oper  ********\n"},
        {"OPER s3cret\r\n", "OPER ********\r\n"},
        {"@label=2 OPER admin x\r\n", "@label=2 OPER ********\r\n"},
        {"IDENTIFY hunter2\r\n", "IDENTIFY ********\r\n"},
        {"ID hunter2\r\n", "ID ********\r\n"},
        {"id  acct hunter2\n", "id  ********\n"},
        {"ID\r\n", as_is},
        {"IDLE x\r\n", as_is},
        {"PASS\r\n", as_is},
        {"PASS   \r\n", as_is},
        {"PASSWORD x\r\n", as_is},
        {"OPERATOR admin x\r\n", as_is},
        {"NICK pass\r\n", as_is},
        {"PAS", as_is},
        {"", as_is},
        {":me\r\n", as_is},
        // AUTHENTICATE: all but a registered mechanism name, + and *.
        {"AUTHENTICATE dXNlcgB1c2VyAHBhc3M=\r\n", "AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE " + std::string(400, 'Q') + "\r\n", "AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE QUJDREVGR0g\r\n", "AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE AB-CD_12\r\n", "AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE plain\r\n", "AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE PLAIN extra\r\n", "AUTHENTICATE ********\r\n"},
        {"@label=3 AUTHENTICATE dXNlcg==\r\n", "@label=3 AUTHENTICATE ********\r\n"},
        {"AUTHENTICATE PLAIN\r\n", as_is},
        {"AUTHENTICATE EXTERNAL\r\n", as_is},
        {"authenticate SCRAM-SHA-256\r\n", as_is},
        {"AUTHENTICATE SCRAM-SHA-1\r\n", as_is},
        {"AUTHENTICATE SCRAM-SHA-512\r\n", as_is},
        {"AUTHENTICATE ECDSA-NIST256P-CHALLENGE\r\n", as_is},
        {"AUTHENTICATE :PLAIN\r\n", as_is},
        {"@label=3 AUTHENTICATE PLAIN\r\n", as_is},
        {"AUTHENTICATE +\r\n", as_is},
        {"AUTHENTICATE *\r\n", as_is},
        {"AUTHENTICATE\r\n", as_is},
        // IRCv3 account registration: what follows the account name.
        {"REGISTER me me@example.org hunter2\r\n", "REGISTER me ********\r\n"},
        {"REGISTER * * hunter2\r\n", "REGISTER * ********\r\n"},
        {"REGISTER me * :pass word\r\n", "REGISTER me ********\r\n"},
        {"register  me\tme@example.org hunter2\n", "register  me\t********\n"},
        {"@label=5 REGISTER * me@example.org hunter2\r\n", "@label=5 REGISTER * ********\r\n"},
        {"VERIFY me 123456\r\n", "VERIFY me ********\r\n"},
        {"REGISTER me\r\n", as_is},
        {"VERIFY me\r\n", as_is},
        // Messages to services: all after the first word of the text, whatever it is.
        {"PRIVMSG NickServ :IDENTIFY x\r\n", "PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {"privmsg nickserv :identify acct hunter2\r\n", "privmsg nickserv :identify ********\r\n"},
        {"PRIVMSG NICKSERV IDENTIFY hunter2\r\n", "PRIVMSG NICKSERV IDENTIFY ********\r\n"},
        {"PRIVMSG NickServ@services.example :REGISTER pw me@example.org\r\n",
         "PRIVMSG NickServ@services.example :REGISTER ********\r\n"},
        {"@label=4 PRIVMSG NickServ :IDENTIFY x\r\n", "@label=4 PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {":me!u@h PRIVMSG NickServ :IDENTIFY hunter2\r\n", ":me!u@h PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {"PRIVMSG NickServ : IDENTIFY x\r\n", "PRIVMSG NickServ : IDENTIFY ********\r\n"},
        {"PRIVMSG NickServ :  IDENTIFY   x\r\n", "PRIVMSG NickServ :  IDENTIFY   ********\r\n"},
        {"PRIVMSG NickServ,ChanServ :IDENTIFY x\r\n", "PRIVMSG NickServ,ChanServ :IDENTIFY ********\r\n"},
        {"PRIVMSG #a,NickServ :IDENTIFY x\r\n", "PRIVMSG #a,NickServ :IDENTIFY ********\r\n"},
        {"PRIVMSG NickServ :ID x\r\n", "PRIVMSG NickServ :ID ********\r\n"},
        {"PRIVMSG NickServ :RECOVER me x\r\n", "PRIVMSG NickServ :RECOVER ********\r\n"},
        {"PRIVMSG NickServ :RELEASE me x\r\n", "PRIVMSG NickServ :RELEASE ********\r\n"},
        {"PRIVMSG NickServ :REGAIN me x\r\n", "PRIVMSG NickServ :REGAIN ********\r\n"},
        {"PRIVMSG NickServ :SET PASSWORD x\r\n", "PRIVMSG NickServ :SET ********\r\n"},
        {"PRIVMSG NickServ :GROUP me x\r\n", "PRIVMSG NickServ :GROUP ********\r\n"},
        {"PRIVMSG NickServ :DROP me x\r\n", "PRIVMSG NickServ :DROP ********\r\n"},
        {"PRIVMSG NickServ :ghost me hunter2\r\n", "PRIVMSG NickServ :ghost ********\r\n"},
        {"PRIVMSG NickServ :help identify\r\n", "PRIVMSG NickServ :help ********\r\n"},
        {"PRIVMSG NickServ :IDENTIFYING x\r\n", "PRIVMSG NickServ :IDENTIFYING ********\r\n"},
        {"PRIVMSG ChanServ :IDENTIFY #chan x\r\n", "PRIVMSG ChanServ :IDENTIFY ********\r\n"},
        {"PRIVMSG AuthServ :AUTH me x\r\n", "PRIVMSG AuthServ :AUTH ********\r\n"},
        {"PRIVMSG hostserv :x y\r\n", "PRIVMSG hostserv :x ********\r\n"},
        {"PRIVMSG Q@CServe.quakenet.org :AUTH me x\r\n", "PRIVMSG Q@CServe.quakenet.org :AUTH ********\r\n"},
        {"PRIVMSG x@channels.undernet.org :LOGIN me x\r\n", "PRIVMSG x@channels.undernet.org :LOGIN ********\r\n"},
        {"NOTICE NickServ :IDENTIFY x\r\n", "NOTICE NickServ :IDENTIFY ********\r\n"},
        {"SQUERY NickServ :IDENTIFY x\r\n", "SQUERY NickServ :IDENTIFY ********\r\n"},
        {"NICKSERV IDENTIFY hunter2\r\n", "NICKSERV IDENTIFY ********\r\n"},
        {"NickServ :identify hunter2\n", "NickServ :identify ********\n"},
        {"NS IDENTIFY hunter2\r\n", "NS IDENTIFY ********\r\n"},
        {"ns register pw me@example.org", "ns register ********"},
        {"NS INFO someone\r\n", "NS INFO ********\r\n"},
        {"CS IDENTIFY #chan x\r\n", "CS IDENTIFY ********\r\n"},
        {"CHANSERV IDENTIFY #chan x\r\n", "CHANSERV IDENTIFY ********\r\n"},
        {"AUTHSERV AUTH me x\r\n", "AUTHSERV AUTH ********\r\n"},
        {"OS LOGIN x\r\n", "OS LOGIN ********\r\n"},
        {"PRIVMSG NickServ :IDENTIFY\r\n", as_is},
        {"PRIVMSG NickServ :IDENTIFY  \r\n", as_is},
        {"NS IDENTIFY\r\n", as_is},
        {"PRIVMSG #a :PASS x\r\n", as_is},
        {"PRIVMSG #nickserv :HELP x\r\n", as_is},
        {"PRIVMSG &chanserv :HELP x\r\n", as_is},
        {"PRIVMSG @#chanserv :HELP x\r\n", as_is},
        {"PRIVMSG NickServer :HELP x\r\n", as_is},
        {"PRIVMSG Q :HELP x\r\n", as_is},  // a nick like any other, without its @server
        {"PRIVMSG #a,someone :hello there\r\n", as_is},
        // A services verb starts the text: all after the verb, whatever the target.
        {"PRIVMSG Q :AUTH me x\r\n", "PRIVMSG Q :AUTH ********\r\n"},
        {"PRIVMSG X :LOGIN me x\r\n", "PRIVMSG X :LOGIN ********\r\n"},
        {"PRIVMSG someone :IDENTIFY x\r\n", "PRIVMSG someone :IDENTIFY ********\r\n"},
        {"PRIVMSG #nickserv :identify x\r\n", "PRIVMSG #nickserv :identify ********\r\n"},
        {"PRIVMSG NickServer : ID x\r\n", "PRIVMSG NickServer : ID ********\r\n"},
        {"NOTICE someone :REGISTER pw me@example.org\r\n", "NOTICE someone :REGISTER ********\r\n"},
        {"SQUERY Q :VERIFY me 123\r\n", "SQUERY Q :VERIFY ********\r\n"},
        {"PRIVMSG Nickserv_ :GHOST me x\r\n", "PRIVMSG Nickserv_ :GHOST ********\r\n"},
        {"PRIVMSG N :RECOVER me x\r\n", "PRIVMSG N :RECOVER ********\r\n"},
        {"PRIVMSG N :RELEASE me x\r\n", "PRIVMSG N :RELEASE ********\r\n"},
        {"PRIVMSG N :REGAIN me x\r\n", "PRIVMSG N :REGAIN ********\r\n"},
        {"PRIVMSG N :SET PASSWORD x\r\n", "PRIVMSG N :SET PASSWORD ********\r\n"},
        {"@label=6 :me PRIVMSG N :set password x\r\n", "@label=6 :me PRIVMSG N :set password ********\r\n"},
        {"PRIVMSG N :SET EMAIL x\r\n", as_is},
        {"PRIVMSG #a :identifying the bug\r\n", as_is},
        {"PRIVMSG #a :\x01" "ACTION identify x\x01\r\n", as_is},
        {"NSA IDENTIFY x\r\n", as_is},
        {"NICK NickServ\r\n", as_is},
        // The verb behind formatting codes (bold, colour, reverse, italics, underline, reset)
        // and CTCP's marker, as the service reads it.
        {"PRIVMSG Q :\x02" "AUTH\x02 me pw\r\n", "PRIVMSG Q :\x02" "AUTH\x02 ********\r\n"},
        {"PRIVMSG #c :\x02IDENTIFY\x02 pw\r\n", "PRIVMSG #c :\x02IDENTIFY\x02 ********\r\n"},
        {"PRIVMSG Q :\x01" "AUTH me pw\x01\r\n", "PRIVMSG Q :\x01" "AUTH ********\r\n"},
        {"PRIVMSG X :\x03" "04,01LOGIN me pw\r\n", "PRIVMSG X :\x03" "04,01LOGIN ********\r\n"},
        {"PRIVMSG X :\x03" "4LOGIN me pw\r\n", "PRIVMSG X :\x03" "4LOGIN ********\r\n"},
        {"PRIVMSG #c :\x16\x1d\x1f\x0fidentify pw\r\n", "PRIVMSG #c :\x16\x1d\x1f\x0fidentify ********\r\n"},
        {"PRIVMSG N :\x02 ID pw\r\n", "PRIVMSG N :\x02 ID ********\r\n"},
        {"PRIVMSG N :ID\x02" "ENTIFY pw\r\n", "PRIVMSG N :ID\x02" "ENTIFY ********\r\n"},
        {"PRIVMSG N :\x02SET\x02 \x02PASSWORD\x02 pw\r\n", "PRIVMSG N :\x02SET\x02 \x02PASSWORD\x02 ********\r\n"},
        {"PRIVMSG NickServ :\x02IDENTIFY\x02 pw\r\n", "PRIVMSG NickServ :\x02IDENTIFY\x02 ********\r\n"},
        {"PRIVMSG #c :\x02" "bold\x02 identify x\r\n", as_is},
        {"PRIVMSG #c :\x03" "12ID\x03 card\r\n", "PRIVMSG #c :\x03" "12ID\x03 ********\r\n"},
        // Verbs that change a password: Q's and X's NEWPASS, SETPASS.
        {"PRIVMSG Q :NEWPASS old new new\r\n", "PRIVMSG Q :NEWPASS ********\r\n"},
        {"PRIVMSG x@channels.undernet.org :newpass new\r\n", "PRIVMSG x@channels.undernet.org :newpass ********\r\n"},
        {"PRIVMSG X :SETPASS me new\r\n", "PRIVMSG X :SETPASS ********\r\n"},
        // bitlbee's accounts: the protocol and user show, the password is hidden.
        {"PRIVMSG &bitlbee :account add jabber me@x.example pw\r\n",
         "PRIVMSG &bitlbee :account add jabber me@x.example ********\r\n"},
        {"PRIVMSG root :ACC ADD oscar 12345 :two words\r\n", "PRIVMSG root :ACC ADD oscar 12345 ********\r\n"},
        {"PRIVMSG &bitlbee :account 0 set password pw\r\n", "PRIVMSG &bitlbee :account 0 set password ********\r\n"},
        {"PRIVMSG &bitlbee :account jabber set password pw\r\n",
         "PRIVMSG &bitlbee :account jabber set password ********\r\n"},
        {"PRIVMSG &bitlbee :account add jabber me@x.example\r\n", as_is},
        {"PRIVMSG &bitlbee :account list\r\n", as_is},
        {"PRIVMSG &bitlbee :account 0 set nick me\r\n", as_is},
        // A client command typed into a message is masked as the command would be.
        {"PRIVMSG #a :/msg NickServ identify pw\r\n", "PRIVMSG #a :/msg NickServ identify ********\r\n"},
        {"PRIVMSG #a :/MSG Q AUTH me pw\r\n", "PRIVMSG #a :/MSG Q AUTH ********\r\n"},
        {"PRIVMSG #a :/query NickServ identify pw\r\n", "PRIVMSG #a :/query NickServ identify ********\r\n"},
        {"PRIVMSG #a : /ns identify pw\r\n", "PRIVMSG #a : /ns identify ********\r\n"},
        {"PRIVMSG #a :/nickserv identify pw\r\n", "PRIVMSG #a :/nickserv identify ********\r\n"},
        {"PRIVMSG #a :/quote PASS pw\r\n", "PRIVMSG #a :/quote PASS ********\r\n"},
        {"PRIVMSG #a :/raw OPER admin pw\r\n", "PRIVMSG #a :/raw OPER ********\r\n"},
        {"PRIVMSG #a :/quote AUTHENTICATE dXNlcg==\r\n", "PRIVMSG #a :/quote AUTHENTICATE ********\r\n"},
        {"PRIVMSG #a :/raw NICKSERV identify pw\r\n", "PRIVMSG #a :/raw NICKSERV identify ********\r\n"},
        {"PRIVMSG #a :/oper admin pw\r\n", "PRIVMSG #a :/oper ********\r\n"},
        {"NOTICE bob :/join #c key\r\n", "NOTICE bob :/join #c ********\r\n"},
        {"PRIVMSG #a :/quote PRIVMSG #b :/msg NickServ identify pw\r\n",
         "PRIVMSG #a :/quote PRIVMSG #b :/msg NickServ identify ********\r\n"},
        {"PRIVMSG #a :/msg #b /msg #b /msg #b /msg #b /msg NickServ identify pw\r\n",
         "PRIVMSG #a :/msg #b /msg #b /msg #b /msg #b ********\r\n"},  // deeper than four: hidden whole
        {"PRIVMSG #a :/quote AUTHENTICATE PLAIN\r\n", as_is},
        {"PRIVMSG #a :/quote NICK me\r\n", as_is},
        {"PRIVMSG #a :/msg someone hello there\r\n", as_is},
        {"PRIVMSG #a :/me waves\r\n", as_is},
        // NICK: verb, where NICK is a services nick.
        {"PRIVMSG #a :NickServ: identify pw\r\n", "PRIVMSG #a :NickServ: identify ********\r\n"},
        {"PRIVMSG #a :Q: AUTH me pw\r\n", "PRIVMSG #a :Q: AUTH ********\r\n"},
        {"PRIVMSG #a :x: \x02login\x02 me pw\r\n", "PRIVMSG #a :x: \x02login\x02 ********\r\n"},
        {"PRIVMSG #a :NickServ: help\r\n", as_is},
        {"PRIVMSG #a :bob: identify yourself\r\n", as_is},
        // Chat that holds such a word only later in its text stays as it is.
        {"PRIVMSG #a :please identify pw\r\n", as_is},
        {"PRIVMSG #a :type /msg NickServ identify pw\r\n", as_is},
        {"PRIVMSG #a :ask NickServ: identify pw\r\n", as_is},
        {"PRIVMSG #a :my account add jabber me@x.example pw\r\n", as_is},
        {"PRIVMSG #a :I use NEWPASS often\r\n", as_is},
        // Server-side aliases of services: what follows the account name.
        {"AUTH name pw\r\n", "AUTH name ********\r\n"},
        {"login  name :pass word\r\n", "login  name ********\r\n"},
        {"AUTH name\r\n", as_is},
        // Channel keys: JOIN's after its channels, MODE's after modes that hold k.
        {"JOIN #chan key\r\n", "JOIN #chan ********\r\n"},
        {"JOIN #a,#b k1,k2\r\n", "JOIN #a,#b ********\r\n"},
        {"JOIN #chan\r\n", as_is},
        {"JOIN 0\r\n", as_is},
        {"MODE #chan +k key\r\n", "MODE #chan +k ********\r\n"},
        {"MODE #chan -k key\r\n", "MODE #chan -k ********\r\n"},
        {"mode #chan +lk 10 key\r\n", "mode #chan +lk ********\r\n"},
        {"MODE #chan +o-k someone key\r\n", "MODE #chan +o-k ********\r\n"},
        {"MODE #chan +o someone\r\n", as_is},
        {"MODE #chan +k\r\n", as_is},
        {"MODE me +i\r\n", as_is},
        // A lone carriage return may end a line for the server: what follows is read as one.
        {"NICK me\rPASS x\r\n", "NICK me\rPASS ********\r\n"},
        {"PRIVMSG NickServ :IDENTIFY\r x\r\n", "PRIVMSG NickServ :IDENTIFY\r ********\r\n"},
        {"PASS x\ry\r\n", "PASS ********\r\n"},
        {"NICK me\rUSER a b c d\r\n", as_is},
        // Several lines in one piece: each is read on its own.
        {"NICK me\r\nPASS x\r\nPRIVMSG #a :hi\r\n", "NICK me\r\nPASS ********\r\nPRIVMSG #a :hi\r\n"},
    };
    // EXPECT and not ASSERT, so one wrong row doesn't stop the others, and the input line is
    // printed to show which row failed.
    for (const auto& [line, expected] : cases) EXPECT_EQ(shown(line), expected) << line;
}

// The pieces are 105, 100, 52 and 9 bytes, and the first three form one PASS line. The second and
// third hold no command word, so only the state left by the piece before can tell that they belong
// to a secret. The line end in the third closes the mask, and NICK in the fourth is read as a new
// line again.
TEST(SecretMask, AMaskedLineStaysMaskedInEveryPiece) {
    // The relay cuts a line longer than a frame; every piece after a masked one is masked whole.
    const std::string pieces[] = {"PASS " + std::string(100, 'a'), std::string(100, 'b'), std::string(50, 'c') + "\r\n",
                                  "NICK me\r\n"};
    // Each continuation gets a mask of its own, and a line end appears only where the piece had
    // one. The log therefore shows three masks for this one password, one for each piece.
    const std::string expected[] = {"PASS ********", "********", "********\r\n", as_is};
    // Declared outside the loop on purpose: this carries the pending mask from one piece to the
    // next. A fresh state in each turn would show the run of b as ordinary text.
    irc_mask_state state = {};
    for (size_t i = 0; i < 4; ++i) {
        uint8_t out[256];
        const size_t n = mask_client_line(reinterpret_cast<const uint8_t*>(pieces[i].data()), pieces[i].size(),
                                          &state, out, sizeof out);
        EXPECT_EQ(n ? std::string(reinterpret_cast<char*>(out), n) : std::string(as_is), expected[i]) << i;
        // The flag tells about the piece to come and not the one just shown. It is true after
        // pieces 0 and 1, which end inside the line, and false after piece 2, although that piece
        // was itself masked, because its line end finishes the secret.
        EXPECT_EQ(state.client_rest_masked, i < 2) << i;
    }
}

TEST(SecretMask, APieceThatEndsBeforeItsRuleIsToldHidesTheNext) {
    // Cut inside the words that decide, the rest may hold a secret; cut after them, it cannot.
    const std::pair<std::string, bool> cases[] = {
        {"PRIVMSG NickServ :IDENTIFY", true}, {"PRIVMSG NickSe", true}, {"PAS", true},
        {"AUTHENTICATE PLAIN", true},         {"REGISTER me", true},    {"@label=1", true},
        {"PRIVMSG #a :IDENTIFY", true},       {"PRIVMSG #a :SET", true}, {"JOIN #chan", true},
        {"PRIVMSG #a :\x02", true},           {"PRIVMSG #a :/msg NickServ", true},
        {"PRIVMSG #a :NickServ:", true},      {"PRIVMSG &bitlbee :account add jabber me", true},
        {"PRIVMSG #a :/me waves ", false},    {"PRIVMSG #a :bob: hi ", false},
        {"PRIVMSG #a :hello there", false},   {"NICK me ", false},      {"PRIVMSG #a :x\r\n", false},
    };
    for (const auto& [piece, hides_next] : cases) {
        bool rest_masked = true;
        // The text is dropped since only the flag matters here. Several of these pieces, such as
        // "PAS", are themselves shown as they are: the caution applies to what comes next.
        shown(piece, 256, &rest_masked);
        EXPECT_EQ(rest_masked, hides_next) << piece;
    }
}

// A return of 0 already means "log the line as it is", so it can't also report a lack of room: the
// caller would then write out the secret. When the visible words and the mask don't fit together,
// the words are given up and the mask and line end are written alone, which takes 10 bytes.
TEST(SecretMask, WithoutRoomForTheWordsTheMaskStillHides) {
    // The full form needs 37 bytes: 27 up to the blank after IDENTIFY, 8 for the mask and 2 for
    // the line end. Only 20 are there, so the words go.
    EXPECT_EQ(shown("PRIVMSG NickServ :IDENTIFY hunter2\r\n", 20), "********\r\n");
    // Exactly enough: 5 + 8 + 2 = 15. With the next check, which has one byte less, it fixes the
    // limit, so a comparison that is off by one fails in one of the two.
    EXPECT_EQ(shown("PASS hunter2\r\n", 15), "PASS ********\r\n");
    EXPECT_EQ(shown("PASS hunter2\r\n", 14), "********\r\n");
    // The line is 16 bytes and the room 10, yet the answer is still 0. A line without a secret is
    // not copied, so a small buffer must not cause a mask.
    EXPECT_EQ(shown("PRIVMSG #a :hi\r\n", 10), as_is);
}

// The danger is a reader that, at each carriage return, scans on to the end of the line. With
// 40000 of them in 60002 bytes, that would come to about 1.2 billion steps instead of some tens of
// thousands.
TEST(SecretMask, ManyCarriageReturnsCostLittle) {
    // Every lone carriage return starts a reading: the line must still be read in linear time.
    std::string line;
    // Each turn adds two carriage returns with a blank between them, so some readings start with a
    // blank to skip and others run straight into the next carriage return.
    for (int i = 0; i < 20000; ++i) line += "\r \r";
    // The only word comes at the very end. Until then no reading finds a command, so none can stop
    // early because a rule matched.
    line += "x\n";
    // Started after the line is built, so only the masking and the helper's buffer are timed.
    // steady_clock never goes back, so a change of the system time can't spoil the result.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(line), as_is);
    // The limit is loose on purpose: it separates linear from quadratic work without failing on a
    // slow or busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

// Server texts carry secrets back: the user's own lines (echo-message) and services' replies.
// Each row runs after the client's NICK me and the server's welcome, in one session.
TEST(SecretMask, ServerTextsHideTheUsersOwnLinesAndServicesPasswords) {
    // The sender decides for messages: "/msg NickServ identify" is hidden from me and left alone
    // from other. Channel keys are hidden whoever sends them, but k must be among the mode
    // letters, so the k in the ban "*!*@k.example" doesn't count. For a services reply, the
    // sender, a password word and some text after it must all be present: "Wrong password" and
    // "Your password is" name no value and stay. A following "is" or colon remains visible, while
    // "has been changed to" is hidden along with the value.
    const std::pair<std::string, std::string> cases[] = {
        // The user's own lines come back, from the nick the client asked for.
        {":me!u@h PRIVMSG NickServ :IDENTIFY hunter2\r\n", ":me!u@h PRIVMSG NickServ :IDENTIFY ********\r\n"},
        {"@time=1 :ME!u@h PRIVMSG Q :AUTH me hunter2\r\n", "@time=1 :ME!u@h PRIVMSG Q :AUTH ********\r\n"},
        {":me NOTICE X :LOGIN me hunter2\r\n", ":me NOTICE X :LOGIN ********\r\n"},
        {":me!u@h MODE #chan +k key\r\n", ":me!u@h MODE #chan +k ********\r\n"},
        {":me!u@h PRIVMSG Q :\x02" "AUTH\x02 me hunter2\r\n", ":me!u@h PRIVMSG Q :\x02" "AUTH\x02 ********\r\n"},
        {":me!u@h PRIVMSG #a :/msg NickServ identify hunter2\r\n",
         ":me!u@h PRIVMSG #a :/msg NickServ identify ********\r\n"},
        {":me!u@h PRIVMSG &bitlbee :account add jabber me@x.example hunter2\r\n",
         ":me!u@h PRIVMSG &bitlbee :account add jabber me@x.example ********\r\n"},
        {":me!u@h PRIVMSG #a :NickServ: identify hunter2\r\n", ":me!u@h PRIVMSG #a :NickServ: identify ********\r\n"},
        {":me!u@h PRIVMSG Q :\x01" "AUTH me hunter2\x01\r\n", ":me!u@h PRIVMSG Q :\x01" "AUTH ********\r\n"},
        {":me!u@h PRIVMSG #c :\x03" "04,01\x1fIDENTIFY hunter2\r\n", ":me!u@h PRIVMSG #c :\x03" "04,01\x1fIDENTIFY ********\r\n"},
        {":me!u@h PRIVMSG Q :NEWPASS old new new\r\n", ":me!u@h PRIVMSG Q :NEWPASS ********\r\n"},
        {":me!u@h PRIVMSG X :SETPASS me new\r\n", ":me!u@h PRIVMSG X :SETPASS ********\r\n"},
        {":me!u@h PRIVMSG &bitlbee :account 0 set password hunter2\r\n",
         ":me!u@h PRIVMSG &bitlbee :account 0 set password ********\r\n"},
        {":me!u@h PRIVMSG #a :/ns identify hunter2\r\n", ":me!u@h PRIVMSG #a :/ns identify ********\r\n"},
        {":me!u@h PRIVMSG #a :/nickserv identify hunter2\r\n", ":me!u@h PRIVMSG #a :/nickserv identify ********\r\n"},
        {":me!u@h PRIVMSG #a :/query NickServ identify hunter2\r\n",
         ":me!u@h PRIVMSG #a :/query NickServ identify ********\r\n"},
        {":me!u@h PRIVMSG #a :/quote PASS hunter2\r\n", ":me!u@h PRIVMSG #a :/quote PASS ********\r\n"},
        {":me!u@h PRIVMSG #a :/raw NICKSERV identify hunter2\r\n", ":me!u@h PRIVMSG #a :/raw NICKSERV identify ********\r\n"},
        {":me!u@h PRIVMSG #a :/oper admin hunter2\r\n", ":me!u@h PRIVMSG #a :/oper ********\r\n"},
        {":me!u@h PRIVMSG #a :please identify hunter2\r\n", as_is},
        {":me!u@h PRIVMSG #a :hello\r\n", as_is},
        // Someone else's lines are theirs, even to services.
        {":other!u@h PRIVMSG me :IDENTIFY x\r\n", as_is},
        {":other!u@h PRIVMSG #a :/msg NickServ identify x\r\n", as_is},
        // Channel keys are hidden wherever the server shows them: every MODE with k, the 324 reply.
        {":other!u@h MODE #chan +k key\r\n", ":other!u@h MODE #chan +k ********\r\n"},
        {":srv MODE #chan +ok someone key\r\n", ":srv MODE #chan +ok ********\r\n"},
        {":srv 324 me #a +k key\r\n", ":srv 324 me #a +k ********\r\n"},
        {":srv 324 me #a +lk 10 key\r\n", ":srv 324 me #a +lk ********\r\n"},
        {":srv 324 me #a +ntk :key\r\n", ":srv 324 me #a +ntk ********\r\n"},
        {":srv 324 me #a +nt\r\n", as_is},
        {":srv 324 me #a +l 10\r\n", as_is},
        {":other!u@h MODE #chan +o someone\r\n", as_is},
        {":other!u@h MODE #chan +b *!*@k.example\r\n", as_is},
        // A services reply that names a password: all after the word.
        {":NickServ!NickServ@services. NOTICE me :The password for me has been changed to hunter2.\r\n",
         ":NickServ!NickServ@services. NOTICE me :The password ********\r\n"},
        {":ChanServ!s@services. PRIVMSG me :Password: hunter2\r\n", ":ChanServ!s@services. PRIVMSG me :Password: ********\r\n"},
        // Q, X and any *Serv, the words "password", "passcode" and "passphrase", and after them
        // a blank, a colon or "is".
        {":Q!TheQBot@CServe.quakenet.org NOTICE me :Your password is hunter2\r\n",
         ":Q!TheQBot@CServe.quakenet.org NOTICE me :Your password is ********\r\n"},
        {":X!cservice@undernet.org NOTICE me :Your new password is hunter2\r\n",
         ":X!cservice@undernet.org NOTICE me :Your new password is ********\r\n"},
        {":NickServ!s@services. NOTICE me :Your password:hunter2\r\n",
         ":NickServ!s@services. NOTICE me :Your password:********\r\n"},
        {":NickServ!s@services. NOTICE me :Your passcode is 123456\r\n",
         ":NickServ!s@services. NOTICE me :Your passcode is ********\r\n"},
        {":AuthServ!s@services. PRIVMSG me :New passphrase: correct horse\r\n",
         ":AuthServ!s@services. PRIVMSG me :New passphrase: ********\r\n"},
        {":NickServ!s@services. NOTICE me :Your \x02password\x02 is \x02hunter2\x02\r\n",
         ":NickServ!s@services. NOTICE me :Your \x02password\x02 is ********\r\n"},
        {":NickServ!s@services. NOTICE me :You are now identified.\r\n", as_is},
        {":NickServ!s@services. NOTICE me :Wrong password\r\n", as_is},
        {":NickServ!s@services. NOTICE me :Your password is\r\n", as_is},
        {":Q!TheQBot@CServe.quakenet.org NOTICE me :You are now logged in as me.\r\n", as_is},
        {":someone!u@h NOTICE me :the password is hunter2\r\n", as_is},
        {":someone!u@h PRIVMSG #a :my passcode: 1234\r\n", as_is},
        // Several lines in one text: each on its own.
        {":s 372 me :- hi\r\n:me!u@h PRIVMSG N :ID x\r\n", ":s 372 me :- hi\r\n:me!u@h PRIVMSG N :ID ********\r\n"},
    };
    // One state serves the whole session: the NICK line, the welcome and then every row. Without
    // the first two, the rows sent by me would have no known user to match.
    irc_mask_state state = {};
    // Does not touch the session above, because shown makes a state of its own.
    EXPECT_EQ(shown(""), as_is);
    uint8_t out[64];
    const std::string nick = "NICK me\r\n";
    // Called for what it leaves in the state, the nick the client asked for, so the returned
    // length is not used.
    mask_client_line(reinterpret_cast<const uint8_t*>(nick.data()), nick.size(), &state, out, sizeof out);
    // The first parameter of the 001 reply is the nick the server gave, here the same one. It must
    // come before the rows, which rely on it.
    EXPECT_EQ(shown_server(":s 001 me :Welcome\r\n", &state), as_is);
    // The rows share the state, unlike those of the client table. This works because none of them
    // changes the user's nick; a row with the user's own NICK or another 001 would alter the
    // meaning of all rows after it.
    for (const auto& [text, expected] : cases) EXPECT_EQ(shown_server(text, &state), expected) << text;
}

// A nick the user sent a secret to answers as services do, in client lines (NICK: verb) and in
// its replies; the last few such nicks count, an older one gives way.
TEST(SecretMask, NicksSentASecretAnswerAsServices) {
    // The order of the checks is the test itself: each step depends on the nicks that the steps
    // before have noted. Moving or removing one changes the results further down.
    irc_mask_state state = {};
    uint8_t out[256];
    // Does what shown does, but with the test's lasting state, so that client lines and server
    // texts act on the same session. The result is copied into a string because the next call
    // overwrites out.
    const auto client = [&](const std::string& line) {
        const size_t n = mask_client_line(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &state, out,
                                          sizeof out);
        return n ? std::string(reinterpret_cast<char*>(out), n) : std::string(as_is);
    };
    EXPECT_EQ(client("NICK me\r\n"), as_is);
    // The starting point: bob is an ordinary nick, so neither his reply nor the next line, which
    // addresses him in a channel, is masked. The same two lines are repeated below after he has
    // been sent a secret.
    EXPECT_EQ(shown_server(":bob!b@h NOTICE me :the password is hunter2\r\n", &state), as_is);
    EXPECT_EQ(client("PRIVMSG #a :bob: identify hunter2\r\n"), as_is);
    // The target carries a server part, but the nick is noted without it: the reply checked next
    // comes from bob!b@h and still matches.
    EXPECT_EQ(client("PRIVMSG bob@irc.example :IDENTIFY hunter2\r\n"),
              "PRIVMSG bob@irc.example :IDENTIFY ********\r\n");
    EXPECT_EQ(shown_server(":bob!b@h NOTICE me :the password is hunter2\r\n", &state),
              ":bob!b@h NOTICE me :the password is ********\r\n");
    EXPECT_EQ(client("PRIVMSG #a :bob: identify hunter2\r\n"), "PRIVMSG #a :bob: identify ********\r\n");
    // Nicks compare without regard to case, and a blank after "passcode" is enough, with no colon
    // or "is".
    EXPECT_EQ(shown_server(":BOB!b@h PRIVMSG me :passcode 99\r\n", &state),
              ":BOB!b@h PRIVMSG me :passcode ********\r\n");
    // Q, X and *Serv take no place; four others, the last in a target list, push bob out.
    EXPECT_EQ(client("PRIVMSG Q,NickServ :AUTH me x\r\n"), "PRIVMSG Q,NickServ :AUTH ********\r\n");
    // Bob still counts after the message to Q and NickServ, but this alone doesn't prove that they
    // took no place. The count of the next steps does: had they been noted, erin would have been
    // the fifth or later and pushed bob out.
    EXPECT_EQ(shown_server(":bob!b@h NOTICE me :password: x\r\n", &state),
              ":bob!b@h NOTICE me :password: ********\r\n");
    // One line notes two nicks, carol and dave, and skips the channel between them. The list now
    // holds bob, carol and dave.
    EXPECT_EQ(client("PRIVMSG carol,#a,dave :LOGIN me x\r\n"), "PRIVMSG carol,#a,dave :LOGIN ********\r\n");
    // A command typed into a channel message notes the nick it names, as a direct message would.
    // Erin is the fourth, so the list is full but nobody has left it, as the check on bob after
    // this shows.
    EXPECT_EQ(client("PRIVMSG #a :/msg erin ID x\r\n"), "PRIVMSG #a :/msg erin ID ********\r\n");
    EXPECT_EQ(shown_server(":bob!b@h NOTICE me :password: x\r\n", &state),
              ":bob!b@h NOTICE me :password: ********\r\n");
    // Addressing a nick in a channel doesn't note it. Frank is not known yet, so the line is
    // ordinary chat and stays as it is; only the direct message after it makes him the fifth.
    EXPECT_EQ(client("PRIVMSG #a :frank: REGISTER x\r\n"), as_is);
    EXPECT_EQ(client("PRIVMSG frank :REGISTER x\r\n"), "PRIVMSG frank :REGISTER ********\r\n");
    // Frank's arrival pushed out the oldest, so bob's reply is shown again, as at the start.
    EXPECT_EQ(shown_server(":bob!b@h NOTICE me :password: x\r\n", &state), as_is);
    // The four that came after bob must all still count, which shows that exactly one nick gave
    // way.
    for (const char* nick : {"carol", "dave", "erin", "frank"})
        EXPECT_EQ(shown_server(std::string(":") + nick + "!u@h NOTICE me :password is x\r\n", &state),
                  std::string(":") + nick + "!u@h NOTICE me :password is ********\r\n");
    // A message without a secret notes nobody.
    EXPECT_EQ(client("PRIVMSG grace :hello\r\n"), as_is);
    // The reply would be masked if grace had been noted, so this shows that the greeting sent to
    // her left no trace in the state.
    EXPECT_EQ(shown_server(":grace!g@h NOTICE me :my password is x\r\n", &state), as_is);
}

// The nick decides which echoed lines are the user's own, so holding on to a wrong one would let
// the secrets in them through to the log. The test follows it from the request through the welcome
// to a later change, and checks each step by a secret echoed under the new nick.
TEST(SecretMask, TheUsersNickIsTheOneTheServerGives) {
    irc_mask_state state = {};
    uint8_t out[64];
    // The client asks for a nick that is taken; the server welcomes it under another.
    const std::string nick = "NICK taken\r\n";
    // Leaves "taken" in the state as the nick asked for, which the server's answer must then
    // replace.
    mask_client_line(reinterpret_cast<const uint8_t*>(nick.data()), nick.size(), &state, out, sizeof out);
    // Both replies come in one text and are read in order. The 433 refuses the nick, and the 001
    // names other_ as its first parameter, which becomes the user's nick though the client never
    // asked for it.
    EXPECT_EQ(shown_server(":s 433 * taken :Nickname is already in use\r\n:s 001 other_ :Welcome\r\n", &state), as_is);
    EXPECT_EQ(shown_server(":other_!u@h PRIVMSG Q :AUTH me x\r\n", &state), ":other_!u@h PRIVMSG Q :AUTH ********\r\n");
    // A change of nick that the server confirms; nicks compare in IRC's case ([ is { ).
    EXPECT_EQ(shown_server(":other_!u@h NICK :new[nick]\r\n", &state), as_is);
    // Checks two things at once: that the confirmed NICK replaced other_, and that NEW{NICK}
    // equals new[nick], since IRC's traditional case mapping treats the brackets and braces as the
    // two cases of the same characters.
    EXPECT_EQ(shown_server(":NEW{NICK}!u@h PRIVMSG N :ID x\r\n", &state), ":NEW{NICK}!u@h PRIVMSG N :ID ********\r\n");
    // Someone else's change of nick is not the user's.
    EXPECT_EQ(shown_server(":stranger!u@h NICK :mine\r\n:mine!u@h PRIVMSG N :ID x\r\n", &state), as_is);
}
