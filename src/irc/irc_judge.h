#pragma once
// Whether bytes are IRC, as the relay, the log and --check judge them: deciphered server text
// (wrong tables give noise), and a client's first bytes (TLS is no IRC). The relay itself only
// moves bytes.
#include <cstddef>
#include <cstdint>

// Whether deciphered text can be IRC: lines that end in a newline, with no control bytes but
// the line ends, tabs, CTCP's marker, the usual formatting codes and ANSI's escape. Wrong
// subkey tables still give frames of the right shape (the plain length travels in the clear),
// but their text is noise.
bool looks_like_irc(const uint8_t* text, size_t size);

// How far the text a server has sent so far tells: a byte that IRC text never holds says it is
// not IRC, a line's end with no such byte says it is, and text with neither waits for more (a
// first line may come in several frames).
enum class irc_start { irc, not_irc, unsure };
irc_start judge_irc_start(const uint8_t* text, size_t size);

// Whether a client's first bytes are those of a TLS ClientHello (a handshake record, 0x16, of
// TLS 1.x, 0x03): an IRC client with TLS turned on, whose bytes are no IRC line. Two bytes tell.
bool looks_like_tls_hello(const uint8_t* bytes, size_t size);
