// parse_host_template on any text: it accepts exactly the templates with fixed text before
// one %02d, no other %, no control character, and room for a three-digit number in host_name_max (253) characters; every name formed from an
// accepted one is the template with its number and belongs to the family.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/host_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const size_t field = text.find("%02d");
    const bool one_field = field != std::string::npos && text.find('%') == field &&
                           text.find('%', field + 1) == std::string::npos;
    const bool fits = text.size() + 3 <= host_name_max + 4;  // the field gives way to up to three digits
    const bool fixed_front = field != 0;             // else the family would hold every name
    bool no_control = true;                          // a newline would end a client's notice
    for (const char c : text) no_control = no_control && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;

    host_template_parts t;
    std::string error;
    const bool ok = parse_host_template(text.c_str(), &t, &error);
    if (ok != (one_field && fits && fixed_front && no_control)) std::abort();
    if (!ok) {
        if (error.find("LUMET_HOST_TEMPLATE") == std::string::npos) std::abort();
        return 0;
    }
    for (unsigned number : {0u, 1u, 2u, 9u, 10u, 99u, 100u, 255u}) {
        char name[host_name_max + 1];
        format_default_host(t, number, name, sizeof name);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%02u", number);
        const std::string expected = text.substr(0, field) + digits + text.substr(field + 4);
        if (expected != name) std::abort();
        if (!has_family_prefix(t, name)) std::abort();
    }
    return 0;
}
