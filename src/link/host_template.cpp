#include "link/host_template.h"

#include "fail/printable_text.h"

#include <cstdio>
#include <cstring>

host_template_parts host_template;

bool parse_host_template(const char* text, host_template_parts* out, std::string* error) {
    const char* field = std::strstr(text, "%02d");
    const char* first_percent = std::strchr(text, '%');
    if (!field || first_percent != field || std::strchr(field + 4, '%')) {
        *error = "LUMET_HOST_TEMPLATE must hold exactly one %02d and no other %: \"" + printable_text(text) + "\"";
        return false;
    }
    const size_t prefix_len = size_t(field - text);
    // The family is the names that start with the text before the number: with none there,
    // every server given with -s would be taken for a numbered host and replaced.
    if (prefix_len == 0) {
        *error = "LUMET_HOST_TEMPLATE needs fixed text before %02d, or every server name would count as one of "
                 "its numbered hosts: \"" +
                 printable_text(text) + "\"";
        return false;
    }
    // The host goes into console lines and into the notices that IRC clients get: a control
    // character (a newline) would end such a line and start another.
    for (const char* c = text; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
            *error = "LUMET_HOST_TEMPLATE holds a control character: \"" + printable_text(text) + "\"";
            return false;
        }
    }
    const size_t suffix_len = std::strlen(field + 4);
    // Judged with the longest number the rotation writes (three digits): a host formed later
    // is never longer than what was checked here.
    const size_t longest = prefix_len + 3 + suffix_len;
    if (longest > host_name_max) {
        *error = "LUMET_HOST_TEMPLATE is too long: with a three-digit number its host names have " +
                 std::to_string(longest) + " characters, and a host name has " + std::to_string(host_name_max) +
                 " at most: \"" + printable_text(text) + "\"";
        return false;
    }
    std::memcpy(out->prefix, text, prefix_len);
    out->prefix[prefix_len] = '\0';
    std::memcpy(out->suffix, field + 4, suffix_len + 1);
    return true;
}

void format_default_host(const host_template_parts& t, unsigned number, char* out, size_t out_size) {
    std::snprintf(out, out_size, "%s%02u%s", t.prefix, number, t.suffix);
}

bool has_family_prefix(const host_template_parts& t, const char* name) {
    return std::strncmp(name, t.prefix, std::strlen(t.prefix)) == 0;
}
