// The shared test server's start and stop (bc_test_db_server), run as CTest
// runs them: what an interrupted run leaves must not outlive the next start.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"

// POSIX leaves this declaration to the program; run_tool hands it to posix_spawn so that the tool
// gets this process's environment.
extern char** environ;

namespace bc::plugins::db::connection {
namespace {

namespace fs = std::filesystem;

// Returns the tool's exit code, or -1 when it could not be started or did not exit by itself, for
// example after a signal.
int run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), BC_TEST_DB_SERVER_TOOL);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // Waits for the tool alone. The server it leaves running is no child of this process, so it
    // cannot be waited for here and `ended` has to poll.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct Recorded {
    fs::path folder;
    std::string conninfo;
    pid_t pid = 0;
};

Recorded read_record(const fs::path& record) {
    std::ifstream in(record);
    std::string folder;
    std::string socket;
    std::getline(in, folder);
    std::getline(in, socket);
    Recorded out{folder, engine::socket_conninfo(socket, "", engine::default_database, engine::database_user)};
    std::ifstream pid_file(fs::path(folder) / "data-root/db/data/postmaster.pid");
    // Stays 0 when the file is missing or holds no number. The tests check for a positive pid
    // before using it, since kill with pid 0 would address their own process group.
    long pid = 0;
    pid_file >> pid;
    out.pid = static_cast<pid_t>(pid);
    return out;
}

// Ended: no such process, or a zombie left to whoever adopted it.
bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Signal 0 delivers nothing and only asks whether the process exists.
        if (::kill(pid, 0) != 0) return true;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat(std::istreambuf_iterator<char>(in), {});
        // The command name may itself contain parentheses, so the state is looked for after the
        // last one: in "12 (a) b) Z" that is at index 8, and index 10 holds the Z.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(SharedTestServer, AStartOverALeftRecordEndsItsServerAndAStopLeavesNothing) {
    const fs::path folder = testing::temp_server_folder("shared-tool");
    ASSERT_FALSE(folder.empty());
    // The record lies outside the server's own folder, so the test can tell the removal of each
    // apart.
    const fs::path record = folder / "record";
    const std::string module_dir = BC_TEST_VECTOR_MODULE_DIR;

    ASSERT_EQ(run_tool({"start", record.string(), module_dir, BC_TEST_CLUSTER_TEMPLATE_DIR}), 0);
    const Recorded first = read_record(record);
    ASSERT_GT(first.pid, 0);
    // The tool has exited by now, so an answer shows that the server outlives it.
    EXPECT_EQ(::PQping(first.conninfo.c_str()), PQPING_OK);

    // As after a run that was killed before its cleanup: the record is still there.
    ASSERT_EQ(run_tool({"start", record.string(), module_dir, BC_TEST_CLUSTER_TEMPLATE_DIR}), 0);
    const Recorded second = read_record(record);
    ASSERT_GT(second.pid, 0);
    // The second start must have replaced the record, or the checks below would look at the first
    // server twice.
    EXPECT_NE(second.folder, first.folder);
    EXPECT_TRUE(ended(first.pid)) << "the earlier server (pid " << first.pid << ") still runs";
    EXPECT_FALSE(fs::exists(first.folder));
    EXPECT_EQ(::PQping(second.conninfo.c_str()), PQPING_OK);

    ASSERT_EQ(run_tool({"stop", record.string()}), 0);
    EXPECT_TRUE(ended(second.pid)) << "the server (pid " << second.pid << ") still runs";
    EXPECT_FALSE(fs::exists(second.folder));
    EXPECT_FALSE(fs::exists(record));
    // Nothing recorded: nothing to do.
    EXPECT_EQ(run_tool({"stop", record.string()}), 0);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(SharedTestServer, AStopAfterItsServerDiedStillClearsItsFolder) {
    const fs::path folder = testing::temp_server_folder("shared-tool");
    ASSERT_FALSE(folder.empty());
    const fs::path record = folder / "record";
    ASSERT_EQ(run_tool({"start", record.string(), BC_TEST_VECTOR_MODULE_DIR, BC_TEST_CLUSTER_TEMPLATE_DIR}), 0);
    const Recorded started = read_record(record);
    ASSERT_GT(started.pid, 0);
    // SIGKILL gives the server no chance to remove postmaster.pid, so the stop below meets a pid
    // file whose process is gone.
    ASSERT_EQ(::kill(started.pid, SIGKILL), 0);
    // Waits for the death to take effect; otherwise the stop could still find a live server and
    // end it itself.
    ASSERT_TRUE(ended(started.pid));

    EXPECT_EQ(run_tool({"stop", record.string()}), 0);
    EXPECT_FALSE(fs::exists(started.folder));
    EXPECT_FALSE(fs::exists(record));

    // The error code overload keeps a failed cleanup from throwing and failing the test.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace bc::plugins::db::connection
