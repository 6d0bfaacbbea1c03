#include "support/talk_patterns.h"

#include <chrono>
#include <thread>

#include "support/clock.h"
#include "support/fake_chat_server.h"
#include "support/sockets.h"

namespace {

void pause_between_writes() { std::this_thread::sleep_for(std::chrono::microseconds(talk_pause_us)); }

bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// The word after head up to the line's end, for a line that is head, the word and "\r\n".
bool word_after(const std::string& line, const std::string& head, std::string* word) {
    if (!starts_with(line, head) || line.size() < head.size() + 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
        return false;
    *word = line.substr(head.size(), line.size() - head.size() - 2);
    return !word->empty();
}

std::string pong(const std::string& token) { return ":srv PONG srv :" + token + "\r\n"; }
std::string whois_user(const std::string& nick) { return ":srv 311 me " + nick + " user host * :Real Name\r\n"; }
std::string whois_end(const std::string& nick) { return ":srv 318 me " + nick + " :End of /WHOIS list.\r\n"; }

// The client reads its next unit, which must be want.
bool hear_exactly(talk_end* client, const std::string& want, int timeout_ms) {
    std::string line;
    return hear_unit(client, &line, timeout_ms) && line == want;
}

} // namespace

bool say_unit(talk_end* e, const std::string& line) {
    return send_text(e->fd, e->framed ? make_frame(line) : line);
}

bool hear_unit(talk_end* e, std::string* line, int timeout_ms) {
    if (e->framed) return read_frame(e->fd, line, timeout_ms);
    if (!read_until(e->fd, &e->held, "\n", timeout_ms)) return false;
    const size_t newline = e->held.find('\n');
    *line = e->held.substr(0, newline + 1);
    e->held.erase(0, newline + 1);
    return true;
}

bool serve_talk_line(talk_end* server, int timeout_ms) {
    std::string line, word;
    if (!hear_unit(server, &line, timeout_ms)) return false;
    if (word_after(line, "PING :", &word)) return say_unit(server, pong(word));
    if (word_after(line, "JOIN ", &word)) return true;
    if (!word_after(line, "WHOIS ", &word) || !say_unit(server, whois_user(word))) return false;
    pause_between_writes();
    return say_unit(server, whois_end(word));
}

std::vector<double> time_talk(talk_end* client, talk_end* server, talk_pattern p, int rounds, int timeout_ms) {
    const auto served = [&](int lines) {
        for (int i = 0; i < lines && server; ++i)
            if (!serve_talk_line(server, timeout_ms)) return false;
        return true;
    };
    for (int i = 0; i < talk_warm_lines; ++i) {
        const std::string token = "warm" + std::to_string(i);
        if (!say_unit(client, "PING :" + token + "\r\n") || !served(1) || !hear_exactly(client, pong(token), timeout_ms))
            return {};
    }
    std::vector<double> took;
    for (int round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        double start = 0;
        std::vector<std::string> answer;
        if (p == talk_pattern::answer_in_two_writes) {
            start = now_seconds();
            if (!say_unit(client, "WHOIS nick" + n + "\r\n") || !served(1)) return {};
            answer = {whois_user("nick" + n), whois_end("nick" + n)};
        } else {
            if (!say_unit(client, "JOIN #room" + n + "\r\n")) return {};
            pause_between_writes();
            start = now_seconds();
            if (!say_unit(client, "PING :round" + n + "\r\n") || !served(2)) return {};
            answer = {pong("round" + n)};
        }
        for (const std::string& want : answer)
            if (!hear_exactly(client, want, timeout_ms)) return {};
        took.push_back((now_seconds() - start) * 1000);
    }
    return took;
}
