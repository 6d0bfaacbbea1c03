#include "app/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/banner.h"
#include "app/hints.h"
#include "app/start_up.h"
#include "console/console.h"
#include "link/ipv4_text.h"
#include "platform/net.h"

namespace {

bool is_option(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

// Appends printf-style text to out.
template <typename... Args>
void append(std::string* out, const char* format, Args... args) {
    // The first call only measures. The second needs one byte more for the terminating NUL, which
    // the last resize cuts off again.
    const int size = std::snprintf(nullptr, 0, format, args...);
    if (size <= 0) return;
    const size_t at = out->size();
    out->resize(at + size_t(size) + 1);
    std::snprintf(out->data() + at, size_t(size) + 1, format, args...);
    out->resize(at + size_t(size));
}

command_line_outcome finish(command_line_outcome* o, int status) {
    // The text is moved out, so *o is spent afterwards and callers return the result at once.
    o->finished = true;
    o->status = status;
    return std::move(*o);
}

// --help: after what earlier options printed, the lines the banner leaves out.
command_line_outcome help(command_line_outcome* o) {
    o->output += help_lines;
    return finish(o, 0);
}

// Only the version line, whatever earlier options printed.
command_line_outcome version(command_line_outcome* o) {
    o->output = "lumet " LUMET_VERSION "\n";
    o->banner = false;
    return finish(o, 0);
}

constexpr const char* wrong_argument_message = "\nError: wrong argument (%s)\n";

command_line_outcome wrong_argument(command_line_outcome* o, const char* arg) {
    append(&o->output, wrong_argument_message, arg);
    append(&o->output, "%s", help_hint);
    return finish(o, 1);
}

// An IPv6 literal is bracketed, or groups of hex digits with more than one colon; read as
// host:port it would only give nonsense. A host name holds no colon, so host:port has one.
bool is_ipv6_literal(const char* value) {
    if (value[0] == '[') return true;
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr || std::strchr(colon + 1, ':') == nullptr) return false;
    // Only the group before the first colon is checked: fe80::1 passes, and so does ::1, whose
    // first group is empty. In host:1:2 the h is no hex digit, so it goes on to be read as
    // host:port.
    for (const char* c = value; c < colon; ++c) {
        // isxdigit is undefined for negative values, which a plain char above 127 may be.
        if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// Reads HOST or HOST:PORT. The port comes first, so a bad one is reported without a lookup;
// without a colon bind_port keeps the value it had.
bool read_bind_value(const char* value, host_resolver resolve, settings* s, std::string* out) {
    std::string host = value;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        if (!read_port(host.c_str() + colon + 1, &s->bind_port)) {
            append(out, wrong_argument_message, value);
            append(out, "%s", port_range_hint);
            return false;
        }
        // Cut only now, because the port was read from this same string.
        host.resize(colon);
    }
    if (!resolve(host.c_str(), &s->bind_address)) {
        append(out, unresolved_host_message, host.c_str());
        return false;
    }
    char dotted[16];
    net_format_ipv4(s->bind_address, dotted);
    append(out, "- bind local interface:    %s : %hu\n", s->bind_address ? dotted : "ANY", s->bind_port);
    return true;
}

bool read_server_value(const char* value, server_target_record* target, std::string* out) {
    const char* colon = std::strchr(value, ':');
    const size_t host_length = colon ? size_t(colon - value) : std::strlen(value);
    // Cut, a name would be another host's, and a port behind the cut lost with it.
    if (host_length > host_name_max) {
        append(out, "\nError: the server name given with -s has %zu characters, and a host name has %zu at most (%s)\n",
               host_length, host_name_max, value);
        return false;
    }
    if (colon && !read_port(colon + 1, &target->port)) {
        append(out, wrong_argument_message, value);
        append(out, "%s", port_range_hint);
        return false;
    }
    std::memcpy(target->host, value, host_length);
    target->host[host_length] = '\0';
    return true;
}

} // namespace

command_line_outcome parse_command_line(int argc, const char* const* argv, host_resolver resolve, settings* s,
                                        server_target_record* target) {
    command_line_outcome o = {false, 0, {}, true};
    if (argc < 2) return o;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!is_option(arg)) return wrong_argument(&o, arg);
        // The two long words users type out of habit, and the check; any other long one stays wrong.
        if (std::strcmp(arg, "--help") == 0) return help(&o);
        if (std::strcmp(arg, "--version") == 0) return version(&o);
        if (std::strcmp(arg, "--check") == 0) {
            s->check = true;
            continue;
        }
        if (std::strlen(arg) != 2) return wrong_argument(&o, arg);
        switch (arg[1]) {
            case 'h':
            case '?':
            case 'v':
            case '-':
                // The banner already shown is all they print; --help says more.
                return finish(&o, 0);
            case 'l':
                s->log_mode = log_target::file;
                break;
            case 'o':
                s->log_mode = log_target::standard_output;
                break;
            case 'b':
            case 's':
                // The value is the next argument; an option left without one is wrong.
                if (i + 1 >= argc) return wrong_argument(&o, arg);
                ++i;
                if (is_ipv6_literal(argv[i])) {
                    append(&o.output, "\nError: lumet speaks IPv4 only; %s is an IPv6 address\n", argv[i]);
                    return finish(&o, 1);
                }
                if (arg[1] == 's' ? !read_server_value(argv[i], target, &o.output)
                                  : !read_bind_value(argv[i], resolve, s, &o.output)) {
                    return finish(&o, 1);
                }
                break;
            default:
                append(&o.output, "\nError: wrong command-line argument (%s)\n", arg);
                append(&o.output, "%s", help_hint);
                return finish(&o, 1);
        }
    }
    return o;
}

void read_command_line(int argc, const char* const* argv) {
    const command_line_outcome o = parse_command_line(argc, argv, try_resolve_host, &proxy_settings, &server_target);
    if (o.banner) print_usage_banner();
    // Written by size, not as a format: the text repeats user arguments, which may hold a %.
    console_write(o.output.data(), o.output.size());
    if (o.finished) {
        // Help and --version end as asked, so the exit handler must not wait for Enter; after a
        // wrong argument it stays armed.
        if (o.status == 0) start_up_over();
        std::exit(o.status);
    }
}
