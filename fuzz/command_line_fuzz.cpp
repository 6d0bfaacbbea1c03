// The command-line reader on any arguments (the input split at zero bytes): it never ends
// the process itself, never looks a name up, and what it says fits what it did.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/banner.h"
#include "app/command_line.h"
#include "link/ipv4_text.h"

namespace {

// Dotted forms only: the fuzzer must not wait on host lookups.
bool dotted_only(const char* name, uint32_t* address) { return parse_ipv4_text(name, address); }

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Every line before an ending is a bind line.
bool only_bind_lines(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos || !starts_with(out.substr(at), "- bind local interface:    ")) return false;
        at = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    std::vector<std::string> args = {"lumet"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (size > 0) args.push_back(current);
    if (args.size() > 64) return -1;
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());

    settings s = {0x0100007fu, default_port, log_target::none};
    server_target_record target = {"", 6668, 0, {0, 0}};
    const command_line_outcome o = parse_command_line(int(argv.size()), argv.data(), dotted_only, &s, &target);

    if (std::strlen(target.host) > host_name_max) std::abort();
    if (!o.finished) {
        if (o.status != 0 || !o.banner || !only_bind_lines(o.output)) std::abort();
        // A port that was read is a checked one.
        if (s.bind_port == 0 || target.port == 0) std::abort();
        return 0;
    }
    if (o.status == 0) {
        // --version prints its one line alone, without the banner.
        if (!o.banner) {
            if (!starts_with(o.output, "lumet ") || o.output.find('\n') != o.output.size() - 1) std::abort();
            return 0;
        }
        // Help ends at once: whatever was printed before was the bind lines of earlier options,
        // and --help adds its own lines last.
        std::string before = o.output;
        const size_t help = std::strlen(help_lines);
        if (before.size() >= help && before.compare(before.size() - help, help, help_lines) == 0)
            before.resize(before.size() - help);
        if (!only_bind_lines(before)) std::abort();
        return 0;
    }
    if (!o.banner) std::abort();
    if (o.status != 1) std::abort();
    const size_t error = o.output.find("\nError: ");  // bind lines hold no user text
    if (error == std::string::npos || o.output.back() != '\n') std::abort();
    if (!only_bind_lines(o.output.substr(0, error))) std::abort();
    const std::string message = o.output.substr(error);
    if (!starts_with(message, "\nError: wrong argument (") &&
        !starts_with(message, "\nError: wrong command-line argument (") &&
        !starts_with(message, "\nError: Unable to resolv hostname (") &&
        !starts_with(message, "\nError: lumet speaks IPv4 only; ") &&
        !starts_with(message, "\nError: the server name given with -s has ")) {
        std::abort();
    }
    return 0;
}
