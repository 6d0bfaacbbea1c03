#pragma once
// Which client addresses may use lumet (LUMET_ALLOW), and at most how many clients one
// address may have at once when the listener is reachable from other computers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry: an address (a /32) or a network.
struct allowed_network {
    uint32_t address;  // network byte order, host bits cleared
    uint32_t mask;     // network byte order
};

// An empty list lets every client in.
struct allow_list {
    std::vector<allowed_network> networks;
};

// Reads a comma-separated list of IPv4 addresses and networks ("192.168.1.0/24,10.0.0.5";
// blanks around an entry are allowed). Each address is four decimal numbers from 0 to 255
// without leading zeros, each prefix a number from 0 to 32. False, with the message naming
// the bad entry in *error, when any entry is malformed or empty.
bool parse_allow_list(const char* text, allow_list* out, std::string* error);

// Whether a client at address (network byte order) is in the list.
bool is_allowed(const allow_list& list, uint32_t address);

// Whether a client at address passes LUMET_ALLOW: one in the list, and always one from
// 127.0.0.1, this machine's own, so that no list keeps its own user out. Another 127.x.x.x
// address must be listed like any other.
bool lets_in(const allow_list& list, uint32_t address);

// True for 127.x.x.x, the addresses no other computer reaches.
bool is_loopback_address(uint32_t address);

// The most clients one address may have at once on a listener that other computers reach.
constexpr size_t clients_per_address = 64;

// The list as lumet shows it: "192.168.1.0/24,10.0.0.5" (an address alone for a /32).
std::string allow_list_text(const allow_list& list);
