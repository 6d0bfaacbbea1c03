#pragma once
// IRC text as lumet judges it: the secrets of a client line, which the log hides, and whether
// deciphered server text looks like IRC at all. The relay itself only moves bytes.
#include <cstddef>
#include <cstdint>

// The fixed-length mask that stands for a secret, so the log tells nothing of it, not even
// its length.
constexpr char secret_mask[] = "********";
constexpr size_t secret_mask_size = sizeof secret_mask - 1;

// What the log knows of one connection's IRC session, to mask its texts: each relay keeps
// one, zeroed at its start, and hands it to every call.
constexpr size_t irc_nick_room = 64;
struct irc_mask_state {
    bool client_rest_masked;  // the next piece of a client line is hidden
    bool server_rest_masked;  // the same for a server text
    char asked_nick[irc_nick_room];  // the last NICK the client sent
    char known_nick[irc_nick_room];  // the nick the server last addressed the user by
};

// What the log shows of a client line: the line as it is up to its secret, then the mask for
// the rest of it, then the line's own ending. The line is read as an IRC server reads it: IRCv3
// tags (@...) and a :prefix are skipped, the command is matched in any case, parameters may
// stand apart by several blanks, and a carriage return or newline ends a line even inside the
// bytes handed in. The secret is
// - every parameter of PASS, OPER and IDENTIFY;
// - the parameter of AUTHENTICATE, unless it is +, * or a registered SASL mechanism name;
// - the parameters of REGISTER, VERIFY, AUTH and LOGIN after the account name, and the keys
//   of JOIN (all after its channels);
// - of MODE whose modes hold k (a channel key), all after the modes;
// - for PRIVMSG, NOTICE and SQUERY to a target list that holds a services nick (one whose name
//   before any @server ends in "serv", in any case, or any nick given as nick@server), and for
//   the service commands (any command ending in SERV, and NS, CS, OS, HS, MS, BS): the text
//   after its first word;
// - for PRIVMSG, NOTICE and SQUERY to anyone whose text starts with a services verb
//   (IDENTIFY, ID, AUTH, LOGIN, REGISTER, VERIFY, GHOST, RECOVER, RELEASE, REGAIN, or SET
//   PASSWORD): the text after that verb.
// A line longer than one frame comes in pieces: state->client_rest_masked says, on entry, that
// this piece continues a line whose rest is hidden (the whole piece is masked), and on return
// whether the next piece is: so when this one was masked, or ended before its rule could be
// told. The NICK a client sends is noted in the state.
// Writes the record to out and returns its size; returns 0 when the piece shows as it is.
// When out has no room for the words kept, the record is the mask and the line's ending alone
// (at most two bytes of it): out holds at least secret_mask_size + 2 bytes.
size_t mask_client_line(const uint8_t* line, size_t size, irc_mask_state* state, uint8_t* out, size_t out_size);

// The same for a server text, whose lines carry secrets in two ways: a PRIVMSG, NOTICE,
// SQUERY or MODE from the user's own nick is the user's own line come back (IRCv3
// echo-message) and is masked as a client line; a PRIVMSG or NOTICE from a services nick (one
// ending in "serv") that names a password ("Your password is now ...") hides all after the
// word "password". The user's nick is the one the client asked for with NICK, or the one the
// server's numeric replies and NICK changes give it, both noted in the state.
size_t mask_server_text(const uint8_t* text, size_t size, irc_mask_state* state, uint8_t* out, size_t out_size);

// Whether deciphered text can be IRC: lines that end in a newline, with no control bytes but
// the line ends, tabs, CTCP's marker, the usual formatting codes and ANSI's escape. Wrong
// subkey tables still give frames of the right shape (the plain length travels in the clear),
// but their text is noise.
bool looks_like_irc(const uint8_t* text, size_t size);

// Whether a client's first bytes are those of a TLS ClientHello (a handshake record, 0x16, of
// TLS 1.x, 0x03): an IRC client with TLS turned on, whose bytes are no IRC line. Two bytes tell.
bool looks_like_tls_hello(const uint8_t* bytes, size_t size);
