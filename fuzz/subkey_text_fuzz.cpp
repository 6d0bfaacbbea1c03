// parse_subkey_text on any text: it stays inside the text, leaves the tables alone when it
// refuses, says why, and what it accepts reads back the same from its plain form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/subkey_tables.h"

namespace {

std::string plain_form(const blowfish_tables& t) {
    std::string text;
    char word[16];
    const uint32_t* all[2] = {t.p, &t.s[0][0]};
    const size_t counts[2] = {18, 4 * 256};
    for (int part = 0; part < 2; ++part) {
        for (size_t i = 0; i < counts[part]; ++i) {
            std::snprintf(word, sizeof word, "0x%08x\n", unsigned(all[part][i]));
            text += word;
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    blowfish_tables t;
    std::memset(&t, 0xa5, sizeof t);
    std::string error;
    const bool ok = parse_subkey_text(reinterpret_cast<const char*>(data), size, &t, &error);
    if (!ok) {
        if (error.empty()) std::abort();
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&t);
        for (size_t i = 0; i < sizeof t; ++i)
            if (raw[i] != 0xa5) std::abort();
        return 0;
    }
    const std::string again = plain_form(t);
    blowfish_tables u;
    std::string why;
    if (!parse_subkey_text(again.data(), again.size(), &u, &why)) std::abort();
    if (std::memcmp(&t, &u, sizeof t) != 0) std::abort();
    return 0;
}
