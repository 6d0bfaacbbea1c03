#include "irc/irc_mask.h"

#include <cctype>
#include <cstring>

namespace {

constexpr size_t no_secret = size_t(-1);

// A carriage return counts as a blank: a server that does not end a line there reads it as part
// of a word, and splitting more finely only moves a secret's start earlier.
bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_line_end(uint8_t c) { return c == '\r' || c == '\n'; }

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

struct word {
    size_t from, to;
    size_t size() const { return to - from; }
};

// One line read word by word, up to end.
struct line_reader {
    const uint8_t* text;
    size_t at, end;
    bool touched;  // the rules looked as far as end: on an open line, more could change them
};

bool next_word(line_reader* r, word* w) {
    while (r->at < r->end && is_blank(r->text[r->at])) ++r->at;
    if (r->at == r->end) {
        r->touched = true;
        return false;
    }
    w->from = r->at;
    while (r->at < r->end && !is_blank(r->text[r->at])) ++r->at;
    w->to = r->at;
    if (r->at == r->end) r->touched = true;
    return true;
}

// Where the rest of the line starts (its next word), or no_secret when nothing is left.
size_t rest_from(line_reader* r) {
    word w;
    return next_word(r, &w) ? w.from : no_secret;
}

bool same_text(const uint8_t* text, word w, const char* name) {
    const size_t n = std::strlen(name);
    if (w.size() != n) return false;
    for (size_t k = 0; k < n; ++k)
        if (upper(text[w.from + k]) != uint8_t(name[k])) return false;
    return true;
}

bool ends_in_serv(const uint8_t* text, word w) {
    return w.size() >= 4 && same_text(text, {w.to - 4, w.to}, "SERV");
}

// The bytes of the formatting code (bold, colour with its digits, reverse, italics, underline,
// reset, monospace, strike) or CTCP marker at text[at], or 0: a verb may stand behind them.
size_t formatting_at(const uint8_t* text, size_t at, size_t end) {
    switch (text[at]) {
        case 0x01: case 0x02: case 0x0f: case 0x11: case 0x16: case 0x1d: case 0x1e: case 0x1f:
            return 1;
        case 0x03: {
            size_t k = at + 1;
            for (int d = 0; d < 2 && k < end && std::isdigit(text[k]); ++d) ++k;
            if (k > at + 1 && k + 1 < end && text[k] == ',' && std::isdigit(text[k + 1])) {
                ++k;
                for (int d = 0; d < 2 && k < end && std::isdigit(text[k]); ++d) ++k;
            }
            return k - at;
        }
        default:
            return 0;
    }
}

// A word of a message's text as it reads on screen: its formatting codes left out.
bool same_shown_text(const uint8_t* text, word w, const char* name) {
    size_t at = w.from;
    for (;; ++at, ++name) {
        for (size_t f; at < w.to && (f = formatting_at(text, at, w.to)) > 0;) at += f;
        if (*name == '\0') return at == w.to;
        if (at == w.to || upper(text[at]) != uint8_t(*name)) return false;
    }
}

// Skips blanks and formatting codes.
void skip_formatting(line_reader* r) {
    while (r->at < r->end) {
        const size_t f = formatting_at(r->text, r->at, r->end);
        if (f == 0 && !is_blank(r->text[r->at])) return;
        r->at += f > 0 ? f : 1;
    }
}

// After the targets: where the text of a message starts, past its colon and what stands
// before its first word.
void to_text(line_reader* r) {
    while (r->at < r->end && is_blank(r->text[r->at])) ++r->at;
    if (r->at < r->end && r->text[r->at] == ':') ++r->at;
    skip_formatting(r);
}

// Reads the next word and tells whether it is name, as shown.
bool next_is(line_reader* r, const char* name) {
    word w;
    return next_word(r, &w) && same_shown_text(r->text, w, name);
}

// Registered SASL mechanism names (and the families of the registry), as a client sends them:
// in capitals. A payload is base64, which may look like a name only by chance; names are no
// secret, so the list is what is shown.
constexpr const char* sasl_mechanisms[] = {
    "PLAIN", "EXTERNAL", "ANONYMOUS", "SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256",
    "SCRAM-SHA-256-PLUS", "SCRAM-SHA-512", "SCRAM-SHA-512-PLUS", "SCRAM-SHA3-512", "SCRAM-SHA3-512-PLUS",
    "ECDSA-NIST256P-CHALLENGE", "ECDH-X25519-CHALLENGE", "OAUTHBEARER", "XOAUTH2", "GSSAPI", "GSS-SPNEGO",
    "GS2-KRB5", "GS2-KRB5-PLUS", "CRAM-MD5", "DIGEST-MD5", "LOGIN", "NTLM", "OTP", "SECURID",
    "EAP-AES128", "EAP-AES128-PLUS", "OPENID20", "SAML20", "KERBEROS_V5",
};

bool is_sasl_name_or_step(const uint8_t* text, word w) {
    if (w.size() == 1 && (text[w.from] == '+' || text[w.from] == '*')) return true;
    for (const char* name : sasl_mechanisms)
        if (w.size() == std::strlen(name) && std::memcmp(text + w.from, name, w.size()) == 0) return true;
    return false;
}

// A target list holds a services nick: a nick (no channel) whose name before any @server
// ends in "serv", or any nick given with its @server, the form that services ask for
// (Q@CServe.quakenet.org, x@channels.undernet.org).
bool names_a_service(const uint8_t* text, word targets) {
    size_t from = targets.from;
    while (from < targets.to) {
        size_t to = from;
        while (to < targets.to && text[to] != ',') ++to;
        size_t name_end = from;
        while (name_end < to && text[name_end] != '@') ++name_end;
        const bool channel = std::strchr("#&+!@%~$", text[from]) != nullptr;
        if (!channel && (name_end < to || ends_in_serv(text, {from, name_end}))) return true;
        from = to + 1;
    }
    return false;
}

// Nicks compare as IRC servers compare them: in any case, with {}|^ the lower case of []\~.
uint8_t nick_folded(uint8_t c) {
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 'A');
    if (c == '{') return '[';
    if (c == '}') return ']';
    if (c == '|') return '\\';
    if (c == '^') return '~';
    return c;
}

bool is_nick(const uint8_t* text, word w, const char* nick) {
    const size_t n = std::strlen(nick);
    if (n == 0 || w.size() != n) return false;
    for (size_t k = 0; k < n; ++k)
        if (nick_folded(text[w.from + k]) != nick_folded(uint8_t(nick[k]))) return false;
    return true;
}

// A nick that answers as services do: one ending in "serv", Q, X, or one the user sent a
// services verb to.
bool is_services_nick(const uint8_t* text, word w, const irc_mask_state* state) {
    if (ends_in_serv(text, w) || same_text(text, w, "Q") || same_text(text, w, "X")) return true;
    for (const char* nick : state->services_nicks)
        if (is_nick(text, w, nick)) return true;
    return false;
}

// Notes the nicks of a target list (each before any @server) that were sent a secret, the
// oldest giving way: their replies may name it.
void note_services_nicks(const uint8_t* text, word targets, irc_mask_state* state) {
    for (size_t from = targets.from; from < targets.to;) {
        size_t to = from;
        while (to < targets.to && text[to] != ',') ++to;
        word nick = {from, from};
        while (nick.to < to && text[nick.to] != '@') ++nick.to;
        if (std::strchr("#&+!@%~$", text[from]) == nullptr && nick.size() > 0 && nick.size() < irc_nick_room &&
            !is_services_nick(text, nick, state)) {
            char* slot = state->services_nicks[state->services_next++ % irc_services_room];
            std::memcpy(slot, text + nick.from, nick.size());
            slot[nick.size()] = '\0';
        }
        from = to + 1;
    }
}

// The text of a message to services shows its first word (a command such as IDENTIFY); what
// follows it is hidden, whatever that word is.
size_t after_first_word(line_reader* r) {
    to_text(r);
    word w;
    if (!next_word(r, &w)) return no_secret;
    return rest_from(r);
}

// The verbs of services that a password follows, wherever the message goes: a service
// without "serv" in its name (Q, X) or a typo in the target still gets the password.
constexpr const char* services_verbs[] = {"IDENTIFY", "ID",     "AUTH",   "LOGIN",  "REGISTER", "VERIFY", "GHOST",
                                          "RECOVER",  "RELEASE", "REGAIN", "NEWPASS", "SETPASS"};

// Where the secret of a text that starts with a services verb begins.
size_t after_services_verb(line_reader* r) {
    word verb, w;
    if (!next_word(r, &verb)) return no_secret;
    const uint8_t* text = r->text;
    if (same_shown_text(text, verb, "SET")) return next_is(r, "PASSWORD") ? rest_from(r) : no_secret;
    // bitlbee: account add PROTOCOL USER PASSWORD, and account ID set password PASSWORD.
    if (same_shown_text(text, verb, "ACCOUNT") || same_shown_text(text, verb, "ACC")) {
        if (!next_word(r, &w)) return no_secret;
        if (same_shown_text(text, w, "ADD")) return next_word(r, &w) && next_word(r, &w) ? rest_from(r) : no_secret;
        return next_is(r, "SET") && next_is(r, "PASSWORD") ? rest_from(r) : no_secret;
    }
    for (const char* v : services_verbs)
        if (same_shown_text(text, verb, v)) return rest_from(r);
    return no_secret;
}

// After a MODE's target (the 324 reply's channel): the modes, and with k among them, where
// the key is. The modes' parameters stand in the order of their letters, which depend on the
// server: with a key among them, all of them are hidden.
size_t after_key_modes(line_reader* r) {
    word modes;
    if (!next_word(r, &modes) || !std::memchr(r->text + modes.from, 'k', modes.size())) return no_secret;
    return rest_from(r);
}

enum class rule { none, every_parameter, sasl, after_account, mode, message, service_command, raw_line };

rule rule_for(const uint8_t* text, word command) {
    if (same_text(text, command, "PASS") || same_text(text, command, "OPER") ||
        same_text(text, command, "IDENTIFY") || same_text(text, command, "ID"))
        return rule::every_parameter;
    if (same_text(text, command, "AUTHENTICATE")) return rule::sasl;
    // The account name (JOIN: the channels) shows, what follows is the password (the keys).
    if (same_text(text, command, "REGISTER") || same_text(text, command, "VERIFY") ||
        same_text(text, command, "AUTH") || same_text(text, command, "LOGIN") || same_text(text, command, "JOIN"))
        return rule::after_account;
    if (same_text(text, command, "MODE")) return rule::mode;
    // MSG and QUERY are the client commands of a message, QUOTE and RAW send the line after them.
    if (same_text(text, command, "PRIVMSG") || same_text(text, command, "NOTICE") ||
        same_text(text, command, "SQUERY") || same_text(text, command, "MSG") || same_text(text, command, "QUERY"))
        return rule::message;
    if (same_text(text, command, "QUOTE") || same_text(text, command, "RAW")) return rule::raw_line;
    // The services' own commands, and the short names that servers give them.
    if (ends_in_serv(text, command)) return rule::service_command;
    constexpr const char* aliases[] = {"NS", "CS", "OS", "HS", "MS", "BS"};
    for (const char* alias : aliases)
        if (same_text(text, command, alias)) return rule::service_command;
    return rule::none;
}

// A client command typed into a message reads as the line it stands for; commands within
// commands are read this deep, and a deeper one is hidden whole.
constexpr int command_depth = 4;

size_t after_command(line_reader* r, word command, irc_mask_state* state, int depth);

// At a message's text, whatever its target: where the secret of a client command (/msg
// NickServ identify ...), of NICK: verb ... to a services nick, or of a services verb begins.
size_t in_message_text(line_reader* r, irc_mask_state* state, int depth) {
    const uint8_t* text = r->text;
    to_text(r);
    const size_t start = r->at;
    word w;
    if (!next_word(r, &w)) return no_secret;
    if (text[w.from] == '/')
        return depth < command_depth ? after_command(r, {w.from + 1, w.to}, state, depth + 1) : w.from;
    const word nick = {w.from, w.to - 1};
    if (w.size() > 1 && text[nick.to] == ':' && is_services_nick(text, nick, state)) {
        skip_formatting(r);
        const size_t secret = after_services_verb(r);
        if (secret != no_secret) note_services_nicks(text, nick, state);
        return secret;
    }
    r->at = start;
    return after_services_verb(r);
}

// Where the secret of a line starts, after its command, or no_secret.
size_t after_command(line_reader* r, word command, irc_mask_state* state, int depth) {
    const uint8_t* text = r->text;
    word w;
    switch (rule_for(text, command)) {
        case rule::none:
            return no_secret;
        case rule::every_parameter:
            return rest_from(r);
        case rule::sasl: {
            if (!next_word(r, &w)) return no_secret;
            const word step = {text[w.from] == ':' ? w.from + 1 : w.from, w.to};
            word more;
            if (is_sasl_name_or_step(text, step) && !next_word(r, &more)) return no_secret;
            return w.from;
        }
        case rule::after_account:
            if (!next_word(r, &w)) return no_secret;
            return rest_from(r);
        case rule::mode:
            if (!next_word(r, &w)) return no_secret;
            return after_key_modes(r);
        case rule::message: {
            if (!next_word(r, &w)) return no_secret;
            const word targets = {text[w.from] == ':' ? w.from + 1 : w.from, w.to};
            const size_t secret =
                names_a_service(text, targets) ? after_first_word(r) : in_message_text(r, state, depth);
            if (secret != no_secret) note_services_nicks(text, targets, state);
            return secret;
        }
        case rule::service_command:
            return after_first_word(r);
        case rule::raw_line:
            if (!next_word(r, &w)) return no_secret;
            return depth < command_depth ? after_command(r, w, state, depth + 1) : w.from;
    }
    return no_secret;
}

// Where the secret of the line in r starts, or no_secret.
size_t secret_in_line(line_reader* r, irc_mask_state* state) {
    const uint8_t* text = r->text;
    word w;
    if (!next_word(r, &w)) return no_secret;
    if (text[w.from] == '@' && !next_word(r, &w)) return no_secret;  // IRCv3 tags
    if (text[w.from] == ':' && !next_word(r, &w)) return no_secret;  // a prefix
    return after_command(r, w, state, 0);
}

// Where the secret of the line [from, end) starts, or no_secret. A server that ends a line at
// a lone carriage return reads a new command after it, so each such start is read as a line
// too; the earliest secret counts. *touched: some reading looked as far as end.
size_t secret_in(const uint8_t* text, size_t from, size_t end, bool* touched, irc_mask_state* state) {
    size_t secret = no_secret;
    for (size_t start = from; start < end && start < secret; ++start) {
        if (start > from) {
            if (text[start - 1] != '\r') continue;
            // Of the starts before one word, only the last reads anything new.
            size_t k = start;
            while (k < end && (text[k] == ' ' || text[k] == '\t')) ++k;
            if (k < end && text[k] == '\r') continue;
        }
        line_reader r = {text, start, end, false};
        const size_t found = secret_in_line(&r, state);
        if (found < secret) secret = found;
        *touched = *touched || r.touched;
    }
    return secret;
}

struct record_writer {
    uint8_t* out;
    size_t room;
    size_t n;
    bool full;
};

void put(record_writer* w, const uint8_t* data, size_t size) {
    if (w->full || size > w->room - w->n) {
        w->full = true;
        return;
    }
    std::memcpy(w->out + w->n, data, size);
    w->n += size;
}

// Notes the nick a word names (a : in front dropped); a nick too long to hold, or *, is not one.
void note_nick(const uint8_t* text, word w, char* nick) {
    if (w.from < w.to && text[w.from] == ':') ++w.from;
    if (w.size() == 0 || w.size() >= irc_nick_room || (w.size() == 1 && text[w.from] == '*')) return;
    std::memcpy(nick, text + w.from, w.size());
    nick[w.size()] = '\0';
}

// A client's NICK is the nick its own lines come back from.
void note_client_nick(const uint8_t* text, size_t from, size_t end, irc_mask_state* state) {
    line_reader r = {text, from, end, false};
    word w;
    if (!next_word(&r, &w)) return;
    if (text[w.from] == '@' && !next_word(&r, &w)) return;
    if (text[w.from] == ':' && !next_word(&r, &w)) return;
    if (same_text(text, w, "NICK") && next_word(&r, &w)) note_nick(text, w, state->asked_nick);
}

// Where the secret of the client line [from, end) starts, or no_secret.
size_t client_secret(const uint8_t* text, size_t from, size_t end, bool* touched, irc_mask_state* state) {
    note_client_nick(text, from, end, state);
    return secret_in(text, from, end, touched, state);
}

// The words after which services name a secret.
constexpr const char* password_words[] = {"PASSWORD", "PASSCODE", "PASSPHRASE"};

// After the target of a services message: where the secret after the first "password",
// "passcode" or "passphrase" of its text starts, formatting codes around the word left out.
// The word may go on ("Password:", "passwords"), "password:pw" holds the secret in the word,
// and "password is pw" has it after "is".
size_t after_password(line_reader* r) {
    const uint8_t* text = r->text;
    word w;
    while (next_word(r, &w)) {
        size_t from = text[w.from] == ':' ? w.from + 1 : w.from;
        for (size_t f; from < w.to && (f = formatting_at(text, from, w.to)) > 0;) from += f;
        for (const char* name : password_words) {
            size_t to = from + std::strlen(name);
            if (to > w.to || !same_text(text, {from, to}, name)) continue;
            for (size_t f; to < w.to && (f = formatting_at(text, to, w.to)) > 0;) to += f;
            if (to + 1 < w.to && text[to] == ':') return to + 1;
            word next;
            if (!next_word(r, &next)) return no_secret;
            return same_shown_text(text, next, "IS") ? rest_from(r) : next.from;
        }
    }
    return no_secret;
}

// Where the secret of the server line [from, end) starts, or no_secret; notes the user's nick
// as the server gives it.
size_t server_secret(const uint8_t* text, size_t from, size_t end, bool* touched, irc_mask_state* state) {
    line_reader r = {text, from, end, false};
    word w;
    if (!next_word(&r, &w)) return no_secret;
    if (text[w.from] == '@' && !next_word(&r, &w)) return no_secret;
    word source = {w.from, w.from};
    if (text[w.from] == ':') {
        source = {w.from + 1, w.from + 1};
        while (source.to < w.to && text[source.to] != '!' && text[source.to] != '@') ++source.to;
        if (!next_word(&r, &w)) return no_secret;
    }
    const word command = w;
    const bool from_user = is_nick(text, source, state->known_nick) || is_nick(text, source, state->asked_nick);
    const bool message = same_text(text, command, "PRIVMSG") || same_text(text, command, "NOTICE");
    if (from_user && (message || same_text(text, command, "SQUERY") || same_text(text, command, "MODE"))) {
        bool seen = false;
        const size_t secret = secret_in(text, from, end, &seen, state);
        *touched = *touched || seen;
        return secret;
    }
    size_t secret = no_secret;
    if (command.size() == 3 && std::isdigit(text[command.from]) && std::isdigit(text[command.from + 1]) &&
        std::isdigit(text[command.from + 2])) {
        // A numeric reply's first parameter is the user's nick, as the server knows it. The
        // channel's modes (324) show its key as MODE does.
        if (next_word(&r, &w)) note_nick(text, w, state->known_nick);
        if (!same_text(text, command, "324")) return no_secret;
        if (next_word(&r, &w)) secret = after_key_modes(&r);
    } else if (same_text(text, command, "NICK")) {
        if (from_user && next_word(&r, &w)) note_nick(text, w, state->known_nick);
        return no_secret;
    } else if (same_text(text, command, "MODE")) {
        if (next_word(&r, &w)) secret = after_key_modes(&r);
    } else if (message && is_services_nick(text, source, state)) {
        if (next_word(&r, &w)) secret = after_password(&r);
    } else {
        return no_secret;
    }
    *touched = *touched || r.touched;
    return secret;
}

using secret_finder = size_t (*)(const uint8_t*, size_t, size_t, bool*, irc_mask_state*);

size_t mask_lines(const uint8_t* line, size_t size, bool* rest_masked, secret_finder find, irc_mask_state* state,
                  uint8_t* out, size_t out_size) {
    record_writer w = {out, out_size, 0, false};
    const uint8_t* mask = reinterpret_cast<const uint8_t*>(secret_mask);
    bool hidden = *rest_masked;  // this piece goes on with a line whose rest is hidden
    bool masked = false;
    bool open = false;
    size_t at = 0;
    while (at < size) {
        // One line: up to its first newline, its ending the run of line ends before that.
        const void* newline = std::memchr(line + at, '\n', size - at);
        const size_t next = newline ? size_t(static_cast<const uint8_t*>(newline) - line) + 1 : size;
        size_t end = next;
        while (end > at && is_line_end(line[end - 1])) --end;
        bool touched = false;
        const size_t secret = hidden ? (end > at ? at : no_secret) : find(line, at, end, &touched, state);
        open = !newline && (secret != no_secret || touched || hidden);
        hidden = false;
        if (secret == no_secret) {
            put(&w, line + at, next - at);
        } else {
            put(&w, line + at, secret - at);
            put(&w, mask, secret_mask_size);
            put(&w, line + end, next - end);
            masked = true;
        }
        at = next;
    }
    *rest_masked = open;
    if (!masked) return 0;
    if (w.full) {
        // No room for the words kept: the mask alone still hides the secret.
        size_t tail = 0;
        while (tail < 2 && tail < size && is_line_end(line[size - 1 - tail])) ++tail;
        w = {out, out_size, 0, false};
        put(&w, mask, secret_mask_size);
        put(&w, line + size - tail, tail);
    }
    return w.n;
}

} // namespace

size_t mask_client_line(const uint8_t* line, size_t size, irc_mask_state* state, uint8_t* out, size_t out_size) {
    return mask_lines(line, size, &state->client_rest_masked, client_secret, state, out, out_size);
}

size_t mask_server_text(const uint8_t* text, size_t size, irc_mask_state* state, uint8_t* out, size_t out_size) {
    return mask_lines(text, size, &state->server_rest_masked, server_secret, state, out, out_size);
}
