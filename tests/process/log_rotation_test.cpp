// The logrotate example as cron runs it: no session, no bus, a bare environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"

namespace {

// The namespaces the run needs: its own network, and its own processes, so that the
// example's pkill finds this test's lumet and no other.
std::vector<std::string> private_run() {
    std::vector<std::string> argv = unshare_command(true);
    argv.push_back("-pf");
    argv.push_back("--mount-proc");
    return argv;
}

// Starts lumet -l in dir, has logrotate rotate its log from a cron-like environment, then
// connects one client, whose record must reach the new file.
const char* const rotation_script = R"(
cd "$0"
seen() { for i in $(seq 200); do grep -q "$1" "$2" && return; sleep 0.05; done; return 1; }
ip link set lo up
"$@" -l -s 127.0.0.2:7000 >lumet.out 2>&1 </dev/null &
seen simultaneously lumet.out || exit 2
env -i PATH=/usr/bin:/bin HOME="$0" "$LOGROTATE" -f --state state logrotate.conf >logrotate.out 2>&1
echo $? >logrotate.status
seen 'Reopen log file' lumet.out || exit 3
exec 3<>/dev/tcp/127.0.0.1/6668
seen 'Connection from' zandor_irc.log || exit 4
)";

} // namespace

TEST(LogRotation, TheExampleRotatesTheLogFromCron) {
    if (program_is_launched()) GTEST_SKIP() << "Windows has no SIGUSR1";
    const std::string logrotate = find_program("logrotate");
    if (logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (apt-get install logrotate)";
    std::vector<std::string> probe = private_run();
    probe.push_back("true");
    child_process check = start_command(probe);
    close_stdin(check);
    if (wait_for_exit(check, 10000) != 0) GTEST_SKIP() << "no pid namespace here: " << check.err;

    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // The example, with this folder in place of the user's.
    std::string config = read_file(LUMET_LOGROTATE_EXAMPLE);
    const std::string user_path = "/home/you/.local/state/lumet/zandor_irc.log";
    const size_t at = config.find(user_path);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, user_path.size(), dir + "/zandor_irc.log");
    ASSERT_TRUE(write_file(dir + "/logrotate.conf", config));

    std::vector<std::string> argv = private_run();
    for (const char* word : {"bash", "-c", rotation_script}) argv.push_back(word);
    argv.push_back(dir);
    for (const std::string& word : program_command()) argv.push_back(word);
    child_process run = start_command(argv, {"LOGROTATE=" + logrotate}, dir);
    close_stdin(run);
    EXPECT_EQ(wait_for_exit(run, 20000), 0) << run.err << read_file(dir + "/lumet.out");

    EXPECT_EQ(read_file(dir + "/logrotate.status"), "0\n") << read_file(dir + "/logrotate.out");
    EXPECT_NE(read_file(dir + "/lumet.out").find("- Reopen log file          zandor_irc.log ... ok\n"),
              std::string::npos);
    // The old log kept its header alone; the new one has its own and the client's record.
    const std::string old_log = read_file(dir + "/zandor_irc.log.1");
    const std::string new_log = read_file(dir + "/zandor_irc.log");
    EXPECT_EQ(count_text(old_log, "Log file appended at:"), 1u) << old_log;
    EXPECT_EQ(old_log.find("Connection from"), std::string::npos) << old_log;
    EXPECT_EQ(new_log.rfind("----------------------------------\nLog file appended at:\n", 0), 0u) << new_log;
    EXPECT_NE(new_log.find("Connection from   127.0.0.1 : "), std::string::npos) << new_log;
    remove_tree(dir);
}
