#pragma once
// The secrets of IRC text, which the log hides: the masking rules for client lines and server
// texts. Whether text is IRC at all is irc/irc_judge's.
#include <cstddef>
#include <cstdint>

// The fixed-length mask that stands for a secret, so the log tells nothing of it, not even
// its length.
constexpr char secret_mask[] = "********";
constexpr size_t secret_mask_size = sizeof secret_mask - 1;

// What the log knows of one connection's IRC session, to mask its texts: each relay keeps
// one, zeroed at its start, and hands it to every call.
constexpr size_t irc_nick_room = 64;
constexpr size_t irc_services_room = 4;
struct irc_mask_state {
    bool client_rest_masked;  // the next piece of a client line is hidden
    bool server_rest_masked;  // the same for a server text
    char asked_nick[irc_nick_room];  // the last NICK the client sent
    char known_nick[irc_nick_room];  // the nick the server last addressed the user by
    char services_nicks[irc_services_room][irc_nick_room];  // the last nicks the user sent a secret to
    unsigned services_next;                                  // the slot the next of them takes
};

// What the log shows of a text: each line as it is up to its secret, then the mask for the rest
// of it, then the line's own ending. A line is read as an IRC server reads it: IRCv3 tags (@...)
// and a :prefix are skipped, the command is matched in any case, parameters may stand apart by
// several blanks, and a carriage return or newline ends a line even inside the bytes handed in.
// The secret of a client line is
// - every parameter of PASS, OPER, IDENTIFY and ID; the parameter of AUTHENTICATE, unless it is
//   +, * or a registered SASL mechanism name; of REGISTER, VERIFY, AUTH and LOGIN all after the
//   account name, of JOIN all after its channels (the keys), of MODE with k in its modes all
//   after the modes (the order of their parameters depends on the server);
// - of the service commands (any command ending in SERV, and NS, CS, OS, HS, MS, BS) and of a
//   message (PRIVMSG, NOTICE, SQUERY) to a target list that holds a service (a nick whose name
//   before any @server ends in "serv", or any nick@server), the text after its first word;
// - of a message to anyone, what follows a services verb that starts its text (IDENTIFY, ID,
//   AUTH, LOGIN, REGISTER, VERIFY, GHOST, RECOVER, RELEASE, REGAIN, NEWPASS, SETPASS, SET
//   PASSWORD; bitlbee's ACCOUNT ADD after the protocol and user, ACCOUNT id SET PASSWORD), or
//   "NICK: verb" where NICK is a services nick (one ending in "serv", Q, X, or one of the last
//   few nicks the user sent a secret to, noted in the state); and a text that starts with a
//   client command is read as the line it stands for: /msg or /query TARGET as a message,
//   /quote and /raw as the line after them, any other /COMMAND (/ns, /nickserv, /oper) as
//   COMMAND. A message text is read past formatting codes and CTCP's marker before its first
//   word; chat that holds such a word only later in its text stays as it is.
// In server texts, a PRIVMSG, NOTICE, SQUERY or MODE from the user's own nick is the user's own
// line come back (IRCv3 echo-message) and is masked as a client line; a MODE from anyone else
// and the 324 reply hide all after modes that hold k; a PRIVMSG or NOTICE from a services nick
// hides what follows "password", "passcode" or "passphrase" and a blank, a colon or "is". The
// user's nick is the one the client asked for with NICK, or the one the server's numeric replies
// and NICK changes give it, both noted in the state.
// A line longer than one frame comes in pieces: the state's rest_masked says, on entry, that
// this piece continues a line whose rest is hidden (the whole piece is masked), and on return
// whether the next piece is: so when this one was masked, or ended before its rule could be
// told. Each function writes the record to out and returns its size; returns 0 when the piece
// shows as it is. When out has no room for the words kept, the record is the mask and the
// line's ending alone (at most two bytes of it): out holds at least secret_mask_size + 2 bytes.
size_t mask_client_line(const uint8_t* line, size_t size, irc_mask_state* state, uint8_t* out, size_t out_size);
size_t mask_server_text(const uint8_t* text, size_t size, irc_mask_state* state, uint8_t* out, size_t out_size);
