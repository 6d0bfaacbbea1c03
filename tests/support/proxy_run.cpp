/*
 * Launches the proxy or the gateway and holds the caller until the program's own output shows it
 * is ready. The proxy gets a port picked beforehand, while the gateway picks its own and the port
 * is read back from its log.
 */
#include "support/proxy_run.h"

#include <cstdlib>

#include "support/files.h"
#include "support/sockets.h"

proxy_run start_proxy(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& workdir, bool on_terminal) {
    proxy_run run;
    run.port = free_port("127.0.0.1");
    std::vector<std::string> all = args;
    all.push_back("-b");
    all.push_back("127.0.0.1:" + std::to_string(run.port));
    run.proc = start_program(all, env, workdir, on_terminal);
    if (!wait_for_output(run.proc, "simultaneously:\n\n", 10000)) stop_program(run.proc);
    return run;
}

gateway_run start_gateway(const std::string& irc, const std::string& log_file, const std::vector<std::string>& env) {
    gateway_run run;
    std::vector<std::string> argv = gateway_command();
    argv.insert(argv.end(), {"-l", "127.0.0.2:0", "-i", irc});
    run.proc = start_logged_command(argv, log_file, env);
    // The log must name this IRC server before the port is looked for in it.
    if (run.proc.pid <= 0 || !wait_for_file_text(log_file, ", IRC server " + irc + "\n", 5000)) return run;
    const std::string head = "gateway listening on 127.0.0.2:";
    const std::string out = read_file(log_file);
    const size_t at = out.find(head);
    // atoi stops at the first character after the digits and gives 0 where there are none, which
    // the range check below turns away.
    const int port = at == std::string::npos ? 0 : std::atoi(out.c_str() + at + head.size());
    if (port > 0 && port < 65536) run.port = uint16_t(port);
    return run;
}
