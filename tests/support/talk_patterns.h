#pragma once
// Two small conversations that meet the delayed acknowledgement in a relay that holds a second
// small write back until its peer has acknowledged the first: a server's answer in two writes,
// and a client's two lines of which the server answers the second. Both peers send each write
// at once, as IRC clients and servers commonly do. The tests drive both ends in one thread;
// the load tool's fake server answers on a thread of its own.
#include <string>
#include <vector>

// One end of a conversation: plain IRC lines, or the chat service's frames (lumet's server side,
// the gateway's lumet side).
struct talk_end {
    int fd = -1;
    bool framed = false;
    std::string held;  // plain bytes received beyond the last whole line
};

enum class talk_pattern {
    answer_in_two_writes,   // WHOIS; the server writes two lines 0.3 ms apart
    two_lines_then_answer,  // JOIN, 0.3 ms, PING; the server answers the PING
};

// The lines exchanged on a connection before a pattern is timed: a new connection's first
// segments are acknowledged at once, which would hide the delay.
constexpr int talk_warm_lines = 30;
// How far apart the two writes of a pattern are, in microseconds.
constexpr int talk_pause_us = 300;

// Sends line as the end's unit: the line itself, or its frame.
bool say_unit(talk_end* e, const std::string& line);
// Reads the end's next unit within timeout_ms; its text in *line. False at the time limit, at
// the end of the stream or on a frame that breaks the format.
bool hear_unit(talk_end* e, std::string* line, int timeout_ms);

// The server of the patterns takes one line and answers it as an IRC server would: PING with
// its PONG, WHOIS with two lines talk_pause_us apart, JOIN with nothing. False when no line
// came within timeout_ms, on a line it does not know, or when a send failed.
bool serve_talk_line(talk_end* server, int timeout_ms);

// How long each of rounds rounds of p took on the client's clock, in milliseconds: from the
// line that is answered to the last line of its answer, each line checked. The warm-up lines
// go first. With a server end, this thread serves it in turn; without, the server answers on
// its own. Empty when a line did not come or came changed.
std::vector<double> time_talk(talk_end* client, talk_end* server, talk_pattern p, int rounds, int timeout_ms = 5000);
