/*
 * Picks a free port, starts the program on it and returns once its start-up text has appeared, or
 * stops it if that does not happen within ten seconds.
 */
#include "support/proxy_run.h"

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
