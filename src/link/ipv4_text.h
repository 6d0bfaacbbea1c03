#pragma once
#include <cstdint>

// Reads text in the forms the classic inet_addr accepts: one to four parts separated by
// dots, each decimal, octal (leading 0) or hexadecimal (0x); the last part fills the bytes
// that are left (so "0" is 0.0.0.0 and "10.258" is 10.0.1.2). The address is in network
// byte order. All ones is returned like any other value; the caller decides what it means.
bool parse_ipv4_text(const char* text, uint32_t* address);

// Reads a TCP port: a decimal number from 1 to 65535 and nothing else. Read loosely, a typing
// error would wrap to another port or to 0 and quietly reach the wrong place.
bool read_port(const char* text, uint16_t* port);
