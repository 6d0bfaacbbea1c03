#include "support/proxy_run.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/sockets.h"

proxy_run start_proxy(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& workdir) {
    proxy_run run;
    run.port = free_port("127.0.0.1");
    std::vector<std::string> all = args;
    all.push_back("-b");
    all.push_back("127.0.0.1:" + std::to_string(run.port));
    run.proc = start_program(all, env, workdir);
    if (!wait_for_output(run.proc, "simultaneously:\n\n", 10000)) stop_program(run.proc);
    return run;
}

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumet-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
