#include "log/irc_text.h"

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

// The text of a message to services shows its first word (a command such as IDENTIFY); what
// follows it is hidden, whatever that word is.
size_t after_first_word(line_reader* r) {
    while (r->at < r->end && is_blank(r->text[r->at])) ++r->at;
    if (r->at < r->end && r->text[r->at] == ':') ++r->at;
    word w;
    if (!next_word(r, &w)) return no_secret;
    return rest_from(r);
}

// The verbs of services that a password follows, wherever the message goes: a service
// without "serv" in its name (Q, X) or a typo in the target still gets the password.
constexpr const char* services_verbs[] = {"IDENTIFY", "ID",      "AUTH",    "LOGIN",   "REGISTER", "VERIFY",
                                          "GHOST",    "RECOVER", "RELEASE", "REGAIN"};

// After the targets: where the secret of a text that starts with a services verb begins.
size_t after_services_verb(line_reader* r) {
    while (r->at < r->end && is_blank(r->text[r->at])) ++r->at;
    if (r->at < r->end && r->text[r->at] == ':') ++r->at;
    word verb;
    if (!next_word(r, &verb)) return no_secret;
    if (same_text(r->text, verb, "SET")) {
        word what;
        if (!next_word(r, &what) || !same_text(r->text, what, "PASSWORD")) return no_secret;
        return rest_from(r);
    }
    for (const char* v : services_verbs)
        if (same_text(r->text, verb, v)) return rest_from(r);
    return no_secret;
}

bool holds_key_mode(const uint8_t* text, word modes) {
    for (size_t k = modes.from; k < modes.to; ++k)
        if (text[k] == 'k') return true;
    return false;
}

enum class rule { none, every_parameter, sasl, after_account, mode, message, service_command };

rule rule_for(const uint8_t* text, word command) {
    if (same_text(text, command, "PASS") || same_text(text, command, "OPER") ||
        same_text(text, command, "IDENTIFY"))
        return rule::every_parameter;
    if (same_text(text, command, "AUTHENTICATE")) return rule::sasl;
    // The account name (JOIN: the channels) shows, what follows is the password (the keys).
    if (same_text(text, command, "REGISTER") || same_text(text, command, "VERIFY") ||
        same_text(text, command, "AUTH") || same_text(text, command, "LOGIN") || same_text(text, command, "JOIN"))
        return rule::after_account;
    if (same_text(text, command, "MODE")) return rule::mode;
    if (same_text(text, command, "PRIVMSG") || same_text(text, command, "NOTICE") ||
        same_text(text, command, "SQUERY"))
        return rule::message;
    // The services' own commands, and the short names that servers give them.
    if (ends_in_serv(text, command)) return rule::service_command;
    constexpr const char* aliases[] = {"NS", "CS", "OS", "HS", "MS", "BS"};
    for (const char* alias : aliases)
        if (same_text(text, command, alias)) return rule::service_command;
    return rule::none;
}

// Where the secret of the line in r starts, or no_secret.
size_t secret_in_line(line_reader* r) {
    const uint8_t* text = r->text;
    word w;
    if (!next_word(r, &w)) return no_secret;
    if (text[w.from] == '@' && !next_word(r, &w)) return no_secret;  // IRCv3 tags
    if (text[w.from] == ':' && !next_word(r, &w)) return no_secret;  // a prefix
    switch (rule_for(text, w)) {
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
            // The modes' parameters stand in the order of their letters, which depend on the
            // server: with a key among them, all of them are hidden.
            if (!next_word(r, &w) || !next_word(r, &w)) return no_secret;
            if (!holds_key_mode(text, w)) return no_secret;
            return rest_from(r);
        case rule::message:
            if (!next_word(r, &w)) return no_secret;
            if (!names_a_service(text, {text[w.from] == ':' ? w.from + 1 : w.from, w.to})) return after_services_verb(r);
            return after_first_word(r);
        case rule::service_command:
            return after_first_word(r);
    }
    return no_secret;
}

// Where the secret of the line [from, end) starts, or no_secret. A server that ends a line at
// a lone carriage return reads a new command after it, so each such start is read as a line
// too; the earliest secret counts. *touched: some reading looked as far as end.
size_t secret_in(const uint8_t* text, size_t from, size_t end, bool* touched) {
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
        const size_t found = secret_in_line(&r);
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
    return secret_in(text, from, end, touched);
}

// After the target of a services message: the word after the first "password" of its text.
size_t after_password(line_reader* r) {
    word w;
    while (next_word(r, &w)) {
        // "password", "Password:", "PASSWORD." and the like: the word starts with it.
        const size_t n = std::strlen("PASSWORD");
        const size_t skip = r->text[w.from] == ':' ? 1 : 0;
        if (w.size() >= n + skip && same_text(r->text, {w.from + skip, w.from + skip + n}, "PASSWORD")) return rest_from(r);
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
    if (command.size() == 3 && std::isdigit(text[command.from]) && std::isdigit(text[command.from + 1]) &&
        std::isdigit(text[command.from + 2])) {
        // A numeric reply's first parameter is the user's nick, as the server knows it.
        if (next_word(&r, &w)) note_nick(text, w, state->known_nick);
        return no_secret;
    }
    if (same_text(text, command, "NICK")) {
        if (from_user && next_word(&r, &w)) note_nick(text, w, state->known_nick);
        return no_secret;
    }
    const bool message = same_text(text, command, "PRIVMSG") || same_text(text, command, "NOTICE");
    if (from_user && (message || same_text(text, command, "SQUERY") || same_text(text, command, "MODE"))) {
        bool seen = false;
        const size_t secret = secret_in(text, from, end, &seen);
        *touched = *touched || seen;
        return secret;
    }
    if (message && ends_in_serv(text, source)) {
        if (!next_word(&r, &w)) return no_secret;
        const size_t secret = after_password(&r);
        *touched = *touched || r.touched;
        return secret;
    }
    return no_secret;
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

bool looks_like_irc(const uint8_t* text, size_t size) {
    if (size == 0 || !std::memchr(text, '\n', size)) return false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = text[i];
        if (c >= 0x20 && c != 0x7f) continue;
        switch (c) {
            case '\r': case '\n': case '\t':
            case 0x01: case 0x02: case 0x03: case 0x04: case 0x0f:  // CTCP, bold, colours, reset
            case 0x11: case 0x16: case 0x1d: case 0x1e: case 0x1f:  // monospace, reverse, italic, strike, underline
            case 0x1b:  // ANSI colour codes, which some servers send as they are
                continue;
            default:
                return false;
        }
    }
    return true;
}

bool looks_like_tls_hello(const uint8_t* bytes, size_t size) { return size >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03; }
