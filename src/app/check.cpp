#include "app/check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/service_config.h"
#include "app/start_up.h"
#include "console/console.h"
#include "fail/printable_text.h"
#include "fail/socket_error.h"
#include "frame/frame_codec.h"
#include "irc/irc_judge.h"
#include "link/connection_close.h"
#include "link/proxy_setting.h"
#include "link/server_target.h"
#include "log/terminal_text.h"
#include "platform/net.h"
#include "platform/system.h"
#include "relay/rotation_connect.h"

namespace {

// The first frame has this long to come, from the moment the connection stands.
constexpr int answer_limit_ms = 10000;
// A relay would go on through the rotation without end; the check gives up after this many
// hosts, or as soon as the rotation comes back to a host it tried (a server given with -s
// outside the default family is the only host).
constexpr int hosts_at_most = 8;
// Answered before registration by every IRC server, with PONG or with "not registered".
constexpr char probe_line[] = "PING :lumet-check\r\n";

struct checked_server {
    net_socket socket;
    server_target_record target;  // the host it stands on
    long long connected_ms;
};

// The server as the verdict names it: with the address that answered, after a name, or the
// proxy it was reached through.
std::string where(const server_target_record& t) {
    char room[terminal_escape_growth * sizeof t.host];
    char at[address_after_name_size];
    return std::string(console_text(t.host, room, sizeof room)) + ":" + std::to_string(t.port) +
           address_after_name(t.host, t.address.address, at) +
           (through_proxy() ? std::string(" via ") + proxy_shown(server_proxy) : std::string());
}

// Each address of a name is a host of its own for the count, and for the rotation's return.
std::string host_tried(const server_target_record& t) {
    return std::string(t.host) + " #" + std::to_string(t.address_index);
}

// The connection ends as a relay's would: the server reads the end of the stream, and what it
// still sends is read and dropped, so the close does not become a reset.
void leave_server(net_socket s) {
    if (s != net_invalid_socket) close_connection(s, {.shut_sending = true, .drop_unread = true});
}

[[noreturn]] void verdict(int status, const std::string& line, net_socket server = net_invalid_socket) {
    leave_server(server);
    console_printf("- check:                   %s\n", line.c_str());
    if (status == 0) start_up_over();
    std::exit(status);
}

// Where the check is on the rotation: the hosts it has seen, and since which generation.
struct check_turns {
    std::set<std::string> seen;
    uint32_t first_generation = 0;
    uint32_t last_generation = 0;
    unsigned tried_count = 0;  // the hosts given up
    uint32_t proxy_failures = 0;  // the proxy's, when the check began
};

// Stops once the rotation comes back to a host tried, or after hosts_at_most; through a
// proxy that fails itself, at once, with its verdict: no other host would do better.
bool within_hosts(const server_turn& turn, bool first_turn, bool, void* context) {
    check_turns* c = static_cast<check_turns*>(context);
    const uint32_t generation = turn.target.generation;
    if (first_turn) c->proxy_failures = turn.target.proxy_failures;
    if (turn.target.proxy_failures != c->proxy_failures)
        verdict(1,
                std::string("FAILED: the proxy ") + proxy_shown(server_proxy) + " failed: " + proxy_failure_said());
    if (first_turn) c->first_generation = c->last_generation = generation;
    c->tried_count = generation - c->first_generation;
    if (generation != c->last_generation && c->seen.count(host_tried(turn.target)) != 0) return false;
    if (generation - c->first_generation >= uint32_t(hosts_at_most)) return false;
    c->last_generation = generation;
    c->seen.insert(host_tried(turn.target));
    return true;
}

// Takes turns on the rotation as the relays do; false once the hosts to try have run out, with
// *tried_count the hosts given up.
bool connect_as_relay(checked_server* c, unsigned* tried_count) {
    check_turns turns;
    rotation_watch watch = {net_invalid_socket, false, within_hosts, &turns};
    const rotation_outcome got = connect_through_rotation(&watch);
    *tried_count = turns.tried_count;
    if (got.result == rotation_result::stopped) return false;
    if (got.result != rotation_result::connected)
        verdict(1, std::string("FAILED: no connection could be made: ") + socket_error_reason(got.error));
    *c = {got.server, got.target, system_monotonic_ms()};
    return true;
}

// What the tables in force are, for a verdict that blames them.
std::string tables_in_force() {
    const char* path = std::getenv("LUMET_SUBKEYS");
    if (!path || !*path)
        return "lumet uses its built-in tables (LUMET_SUBKEYS is unset), which are not the server's; set "
               "LUMET_SUBKEYS to the file of the service's tables";
    return "the subkey tables in LUMET_SUBKEYS (\"" + printable_text(path) + "\") are not the server's";
}

// Why a server may keep silent: lumet's line, enciphered with other tables, ends nowhere.
std::string tables_unread() {
    return "a server whose tables are not " + subkey_tables_named() + " cannot read lumet's line and waits for its end";
}

// Bytes that came without making a frame, said in a verdict: a plain IRC server's text.
std::string plain_irc_hint(const std::vector<uint8_t>& got) {
    const size_t end = std::string(got.begin(), got.end()).rfind('\n');
    if (end == std::string::npos || !looks_like_irc(got.data(), end + 1)) return "";
    return "; what it sent is plain IRC, not the chat service's frames";
}

std::string bytes(size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// What came from the server, read until the first whole line of its texts.
struct answer {
    std::vector<uint8_t> got;  // every byte received
    size_t at = 0;             // the frame being received
    std::string text;          // the texts of the whole frames so far
};

// The verdict on the server's texts once they hold a whole line, or a byte no IRC text has;
// returns while neither is so. All the text that came is judged, the first line and what came
// with it: a short piece of noise may hold a newline early.
void judge_text(const answer& a, const std::string& server, net_socket s, long long began, long long connected) {
    const irc_start judged = judge_irc_start(reinterpret_cast<const uint8_t*>(a.text.data()), a.text.size());
    if (judged == irc_start::unsure) return;
    if (judged == irc_start::not_irc)
        verdict(1, "FAILED: " + server + " answers, but its text does not decipher to IRC: " + tables_in_force(), s);
    char took[96];
    const long long now = system_monotonic_ms();
    std::snprintf(took, sizeof took, " after %.3f s (%.3f s after connecting)", double(now - began) / 1000,
                  double(now - connected) / 1000);
    verdict(0, "ok: " + server + " answers in IRC" + took, s);
}

// Takes the whole frames received, their texts gathered; a frame that breaks the format ends
// the check.
void take_frames(const blowfish_tables& tables, answer* a, const std::string& server, net_socket s) {
    while (a->got.size() - a->at >= frame_head_size) {
        const size_t length = frame_length_at(a->got.data() + a->at);
        if (a->got.size() - a->at - frame_head_size < length) return;
        // Deciphered in a copy: the bytes received stay as they came, for the verdicts.
        std::vector<uint8_t> body(a->got.begin() + long(a->at + frame_head_size),
                                  a->got.begin() + long(a->at + frame_head_size + length));
        a->at += frame_head_size + length;
        if (length == 0) continue;  // a frame length of 0 is stepped over
        uint16_t n = 0;
        if (!decode_server_frame(tables, body.data(), length, &n))
            verdict(1, "FAILED: " + server + " sent " + bytes(a->got.size()) + " that are not frames" +
                           plain_irc_hint(a->got), s);
        a->text.append(reinterpret_cast<const char*>(body.data()), n);
    }
}

// What the server left unfinished when it stopped: why is "within 10 s" or the close.
std::string unfinished(const answer& a, const std::string& server, const std::string& why) {
    const std::string hint = plain_irc_hint(a.got);
    if (!hint.empty()) return "FAILED: " + server + " sent " + bytes(a.got.size()) + " that are not frames" + hint;
    if (a.at < a.got.size()) {
        // The frame length tells how much was to come; before it is whole, its two bytes.
        const size_t came = a.got.size() - a.at;
        const size_t whole = came >= frame_head_size ? frame_head_size + frame_length_at(a.got.data() + a.at)
                                                     : frame_head_size;
        return "FAILED: " + server + " sent a frame that never completed (" + std::to_string(came) + " of its " +
               bytes(whole) + " came) " + why;
    }
    if (!a.text.empty())
        return "FAILED: " + server + " sent " + bytes(a.text.size()) + " of text but no whole line " + why;
    return "";
}

} // namespace

void run_check(const blowfish_tables* tables) {
    const long long began = system_monotonic_ms();
    checked_server c = {};
    unsigned tried = 0;
    if (!connect_as_relay(&c, &tried))
        verdict(1, "FAILED: no host answered (" + std::to_string(tried) + (tried == 1 ? " host" : " hosts") +
                       " tried, see above)");
    const std::string server = where(c.target);

    uint8_t probe[sizeof probe_line - 1 + frame_head_size + frame_tail_room];
    std::memcpy(probe + frame_head_size, probe_line, sizeof probe_line - 1);
    const size_t probe_size = encode_client_line(*tables, probe, sizeof probe_line - 1);
    net_error send_error = {};
    if (net_send(c.socket, probe, probe_size, &send_error) != probe_size)
        verdict(1, "FAILED: the check's line could not be sent to " + server + ": " + socket_error_reason(send_error),
                c.socket);

    // Texts are read until their first whole line, across frames: a server may send a line
    // in pieces.
    answer a;
    const long long deadline = c.connected_ms + answer_limit_ms;
    for (;;) {
        take_frames(*tables, &a, server, c.socket);
        judge_text(a, server, c.socket, began, c.connected_ms);
        const long long left = deadline - system_monotonic_ms();
        unsigned ready = 0, none = 0;
        net_error error = {};
        const int waited = left <= 0 ? 0
                                     : net_wait_pair(c.socket, net_readable, net_invalid_socket, 0, int(left), &ready,
                                                     &none, &error);
        if (waited == 0) {
            const std::string left_over = unfinished(a, server, "within 10 s");
            verdict(1, !left_over.empty() ? left_over
                                          : "FAILED: " + server + " sent nothing back within 10 s; " + tables_unread(),
                    c.socket);
        }
        if (waited < 0)
            verdict(1, std::string("FAILED: the wait for the answer failed: ") + socket_error_reason(error), c.socket);
        uint8_t chunk[4096];
        const long n = net_try_recv(c.socket, chunk, sizeof chunk, &error);
        if (n == net_would_block) continue;
        if (n <= 0) {
            const std::string left_over = unfinished(a, server, "before it closed the connection");
            verdict(1, !left_over.empty() ? left_over : "FAILED: " + server + " closed the connection without an answer",
                    c.socket);
        }
        a.got.insert(a.got.end(), chunk, chunk + n);
    }
}
