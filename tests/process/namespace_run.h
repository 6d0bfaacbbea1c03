#pragma once
// Runs the current test again inside a network and mount namespace of its own, with files of
// its own over system ones (a hosts file, a resolver configuration): no name is asked of
// anyone outside, and no traffic leaves the namespace's loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"

enum class namespace_run {
    inside,       // in the namespace: the test body runs
    done,         // the test ran in a namespace of its own, and its outcome has been checked
    unavailable,  // no namespaces here, or no such system file to stand in for
};

// Outside the namespace, starts the current test again in one, with each (system path,
// content) laid over that path, waits for it and checks that it passed.
inline namespace_run run_in_own_namespace(const std::vector<std::pair<std::string, std::string>>& files,
                                          int timeout_ms) {
    if (std::getenv("LUMET_TEST_IN_NAMESPACE")) return namespace_run::inside;
    if (!namespaces_missing(true).empty()) return namespace_run::unavailable;
    for (const auto& [path, content] : files)
        if (access(path.c_str(), F_OK) != 0) return namespace_run::unavailable;
    const std::string dir = make_temp_dir();
    EXPECT_FALSE(dir.empty());
    if (dir.empty()) return namespace_run::done;
    std::string script;
    std::vector<std::string> mounts;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string own = dir + "/" + std::to_string(i);
        std::ofstream(own) << files[i].second;
        script += "mount --bind \"$" + std::to_string(2 * i + 1) + "\" \"$" + std::to_string(2 * i + 2) + "\" && ";
        mounts.push_back(own);
        mounts.push_back(files[i].first);
    }
    script += "ip link set lo up && shift " + std::to_string(2 * files.size()) + " && exec \"$@\"";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    if (n <= 0) return namespace_run::done;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = unshare_command(true);
    for (const std::string& arg : {std::string("sh"), std::string("-c"), script, std::string("sh")}) argv.push_back(arg);
    for (const std::string& m : mounts) argv.push_back(m);
    argv.push_back(std::string(self, size_t(n)));
    argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    child_process inner = start_command(argv, {"LUMET_TEST_IN_NAMESPACE=1"});
    EXPECT_EQ(wait_for_exit(inner, timeout_ms), 0) << inner.out << inner.err;
    EXPECT_NE(inner.out.find("[  PASSED  ] 1 test."), std::string::npos) << inner.out << inner.err;
    // What the test measured, for whoever runs it.
    for (size_t at = inner.out.find("measured: "); at != std::string::npos; at = inner.out.find("measured: ", at + 1))
        std::printf("%s\n", inner.out.substr(at, inner.out.find('\n', at) - at).c_str());
    remove_tree(dir);
    return namespace_run::done;
}
