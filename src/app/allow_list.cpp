#include "app/allow_list.h"

#include <cstdio>
#include <cstring>

#include "fail/printable_text.h"

namespace {

// A decimal number from 0 to max, without a leading zero; *pos steps past it.
bool read_number(const std::string& text, size_t* pos, unsigned max, unsigned* value) {
    size_t i = *pos;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // A digit after a leading 0 is refused, so "0" passes and "01" does not.
        if (i > *pos && text[*pos] == '0') return false;
        v = v * 10 + unsigned(text[i] - '0');
        // Checked after each digit, so v is at most max before the next multiplication and a long
        // run of digits cannot overflow it.
        if (v > max) return false;
        ++i;
    }
    if (i == *pos) return false;
    *pos = i;
    *value = v;
    return true;
}

// A dotted quad and an optional /prefix, and nothing else.
bool read_entry(const std::string& entry, allowed_network* out) {
    size_t pos = 0;
    uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (pos >= entry.size() || entry[pos++] != '.')) return false;
        unsigned byte;
        if (!read_number(entry, &pos, 255, &byte)) return false;
        host = host << 8 | byte;
    }
    unsigned prefix = 32;
    if (pos < entry.size() && entry[pos] == '/') {
        ++pos;
        if (!read_number(entry, &pos, 32, &prefix)) return false;
    }
    if (pos != entry.size()) return false;
    // A shift by 32 is undefined for a 32-bit value, so /0 gets its mask apart; /24 gives ~0 << 8,
    // that is 255.255.255.0.
    const uint32_t host_mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    const uint8_t a[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
    const uint8_t m[4] = {uint8_t(host_mask >> 24), uint8_t(host_mask >> 16), uint8_t(host_mask >> 8),
                          uint8_t(host_mask)};
    std::memcpy(&out->mask, m, 4);
    std::memcpy(&out->address, a, 4);
    out->address &= out->mask;
    return true;
}

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") + 1 - first);
}

} // namespace

bool parse_allow_list(const char* text, allow_list* out, std::string* error) {
    const std::string all = text;
    // Filled apart from *out, so a bad entry further on leaves the caller's list as it was.
    allow_list list;
    for (size_t start = 0;;) {
        const size_t comma = all.find(',', start);
        const size_t end = comma == std::string::npos ? all.size() : comma;
        const std::string entry = trimmed(all.substr(start, end - start));
        allowed_network n;
        // Empty text, two commas in a row and a comma at the end all come here.
        if (entry.empty()) {
            // Appended, not "..." + string: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
            *error = std::string("an empty entry in \"").append(printable_text(text)).append("\"");
            return false;
        }
        if (!read_entry(entry, &n)) {
            *error = std::string("\"")
                         .append(printable_text(entry.c_str()))
                         .append("\" is neither an IPv4 address (10.0.0.5) nor a network (192.168.1.0/24)");
            return false;
        }
        list.networks.push_back(n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *out = std::move(list);
    return true;
}

bool is_allowed(const allow_list& list, uint32_t address) {
    if (list.networks.empty()) return true;
    for (const allowed_network& n : list.networks)
        if ((address & n.mask) == n.address) return true;
    return false;
}

bool lets_in(const allow_list& list, uint32_t address) {
    const uint8_t own[4] = {127, 0, 0, 1};
    uint32_t own_address;
    std::memcpy(&own_address, own, 4);
    return address == own_address || is_allowed(list, address);
}

// In network byte order the first octet is the first byte in memory, whatever the host's own byte
// order.
bool is_loopback_address(uint32_t address) { return reinterpret_cast<const uint8_t*>(&address)[0] == 127; }

std::string allow_list_text(const allow_list& list) {
    std::string text;
    for (const allowed_network& n : list.networks) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&n.address);
        const uint8_t* m = reinterpret_cast<const uint8_t*>(&n.mask);
        int prefix = 0;
        for (int i = 0; i < 4; ++i)
            for (int bit = 7; bit >= 0; --bit) prefix += (m[i] >> bit) & 1;
        char entry[32];
        if (prefix == 32) std::snprintf(entry, sizeof entry, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        else std::snprintf(entry, sizeof entry, "%u.%u.%u.%u/%d", a[0], a[1], a[2], a[3], prefix);
        if (!text.empty()) text += ',';
        text += entry;
    }
    return text;
}
