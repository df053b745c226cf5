// The installation over real processes: the harness installed as 1.0.0 under
// $T/install/brindlecourt updates itself to 1.0.1, is killed at each step, has
// its staged bundle changed, its relaunch or its rollback failed. Whatever
// happens, the installed path holds a complete bundle that starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "updater/download.hpp"
#include "updater/staging.hpp"
#include "util/json.hpp"

extern char** environ;

namespace bc::updater {
namespace {

namespace fs = std::filesystem;
using Fingerprint = std::array<std::uint8_t, 32>;

constexpr std::string_view identifier = "com.brindlecourt.harness";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void lay_out(const fs::path& bundle, const char* executable, std::string_view version) {
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "lib/brindlecourt");
    fs::copy_file(executable, bundle / "bin/brindlecourt");
    std::ofstream(bundle / "lib/brindlecourt/vector.so") << "module " << version;
    std::ofstream(bundle / "bundle.json") << R"({"identifier":")" << identifier << R"(","version":")" << version
                                          << R"(","executable":"brindlecourt"})";
}

Fingerprint fingerprint(const fs::path& bundle) {
    const common::CancelSignal never;
    auto f = macos::bundle_fingerprint(bundle, never);
    EXPECT_TRUE(f) << (f ? "" : f.error().to_string());
    return f ? *f : Fingerprint{};
}

class UpdaterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Relaunched builds outlive their parent: they become ours to reap.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bc-updater-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        installed = root / "install/brindlecourt";
        lay_out(installed, BC_HARNESS_OLD, "1.0.0");
        lay_out(root / "release/brindlecourt", BC_HARNESS_NEW, "1.0.1");
        ASSERT_EQ(std::system(("tar -czf " + quoted(root / "release.tar.gz") + " -C " + quoted(root / "release") +
                               " brindlecourt")
                                  .c_str()),
                  0);
        old_fingerprint = fingerprint(installed);
        new_fingerprint = fingerprint(root / "release/brindlecourt");
    }

    void TearDown() override {
        reap_all();
        if (!root.empty()) fs::remove_all(root);
    }

    // Starts what the installed path holds, as the user would.
    pid_t start() {
        const std::string program = (installed / "bin/brindlecourt").string();
        std::vector<std::string> env{"BC_UPDATER_HARNESS_DIR=" + root.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("BC_UPDATER_HARNESS_DIR=")) env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        return pid;
    }

    int wait_exit(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Children that are left (relaunched builds) are reaped; false when one
    // still runs after the bound.
    bool reap_all() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid < 0) return true;  // no child left
            if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Event-based: the first file whose name starts with `prefix`, bounded
    // generously for a loaded machine.
    std::optional<fs::path> wait_for(std::string_view prefix, std::optional<pid_t> except = std::nullopt) {
        const std::string skipped = except ? fmt::format("{}{}.json", prefix, *except) : std::string();
        for (int i = 0; i < 1200; ++i) {
            for (const auto& entry : fs::directory_iterator(root)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with(prefix) && !name.ends_with(".part") && name != skipped) return entry.path();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    std::vector<std::string> staging_folders() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root / "install")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(macos::staging_prefix)) found.push_back(name);
        }
        return found;
    }

    void set(std::string_view name, std::string_view text) { std::ofstream(root / name) << text; }

    std::string installed_version() {
        auto parsed = json::parse(read_file(installed / "bundle.json"));
        return parsed ? parsed->value("version", "") : "";
    }

    fs::path record() const { return root / "data/update-result.json"; }

    Json done_state(const fs::path& done) {
        auto parsed = json::parse(read_file(done));
        return parsed ? (*parsed)["state"] : Json();
    }

    // Waits for the build of `version` that `old` relaunched to finish and
    // gives its final snapshot.
    Json relaunched(std::string_view version, pid_t old) {
        auto done = wait_for(fmt::format("done-{}-", version), old);
        EXPECT_TRUE(done) << "no build " << version << " finished";
        EXPECT_TRUE(reap_all());
        return done ? done_state(*done) : Json();
    }

    fs::path root;
    fs::path installed;
    Fingerprint old_fingerprint{};
    Fingerprint new_fingerprint{};
};

TEST_F(UpdaterEndToEnd, AnInstallSwapsRelaunchesAndTheNewBuildConfirms) {
    set("mode-1.0.0", "install");
    const pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    const Json state = relaunched("1.0.1", old);
    EXPECT_EQ(state["error"], nullptr);

    auto report = wait_for("report-1.0.1-");
    ASSERT_TRUE(report);
    auto parsed = json::parse(read_file(*report));
    ASSERT_TRUE(parsed);
    // It waited for its predecessor, and inherited nothing of it.
    EXPECT_NE((*parsed)["ppid"].get<int>(), old);
    EXPECT_EQ((*parsed)["fds"], Json::parse("[0,1,2]"));
    EXPECT_EQ((*parsed)["sigblk"], "0000000000000000");
    EXPECT_EQ((*parsed)["parent_variable"], false);

    EXPECT_EQ(installed_version(), "1.0.1");
    EXPECT_EQ(fingerprint(installed), new_fingerprint);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdaterEndToEnd, AKillAtAnyStepLeavesABundleThatStartsAndCleansUp) {
    struct Case {
        std::string step;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {"prepared", "1.0.0"}, {"validated", "1.0.0"}, {"recorded", "1.0.0"}, {"marked", "1.0.0"},
        {"synced", "1.0.0"},   {"kept", "1.0.0"},      {"swapped", "1.0.1"},  {"spawn", "1.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        TearDown();
        SetUp();
        set("mode-1.0.0", "install");
        set("stop-at", c.step);
        const pid_t old = start();
        ASSERT_TRUE(wait_for("at-" + c.step));
        ::kill(old, SIGKILL);
        EXPECT_EQ(wait_exit(old), 128 + SIGKILL);
        fs::remove(root / "stop-at");

        const Fingerprint now = fingerprint(installed);
        EXPECT_TRUE(now == old_fingerprint || now == new_fingerprint);
        const pid_t next = start();
        EXPECT_EQ(wait_exit(next), 0);
        EXPECT_TRUE(wait_for(fmt::format("done-{}-{}", c.starts, next)));
        EXPECT_EQ(installed_version(), c.starts);
        EXPECT_EQ(fingerprint(installed), c.starts == "1.0.0" ? old_fingerprint : new_fingerprint);
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_TRUE(staging_folders().empty());
    }
}

TEST_F(UpdaterEndToEnd, AChangedStagedBundleIsNotInstalledAndTheOldBuildShowsInstallation) {
    set("mode-1.0.0", "install");
    set("stop-at", "prepared");
    const pid_t old = start();
    ASSERT_TRUE(wait_for("at-prepared"));
    const auto folders = staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    std::ofstream(root / "install" / folders[0] / "brindlecourt/lib/brindlecourt/vector.so", std::ios::app) << "!";
    set("go", "");
    EXPECT_EQ(wait_exit(old), 0);
    // The record was shown by the relaunched 1.0.0, then confirmed away.
    EXPECT_EQ(relaunched("1.0.0", old)["error"], "installation");
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(fingerprint(installed), old_fingerprint);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdaterEndToEnd, AFailingSpawnRollsBackAndRelaunchesTheOldBuild) {
    set("mode-1.0.0", "install");
    set("unexec-at-swapped", "");
    const pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    EXPECT_EQ(relaunched("1.0.0", old)["error"], "installation");
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(fingerprint(installed), old_fingerprint);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdaterEndToEnd, AFailingRollbackKeepsTheNewBundleAndNamesTheBackup) {
    set("mode-1.0.0", "install");
    set("fail-spawn", "13");
    set("fail-rollback", "5");
    const pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    // restart_if_version declined: nothing was relaunched.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(installed_version(), "1.0.1");
    const auto folders = staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(read_file(record()), R"({"version":"1.0.1","backup":")" + folders[0] + R"(","error":"installation"})");
    EXPECT_EQ(fingerprint(root / "install" / folders[0] / "brindlecourt"), old_fingerprint);

    // The next start is 1.0.1: it shows the error and removes the backup.
    for (const auto& f : {"fail-spawn", "fail-rollback"}) fs::remove(root / f);
    const pid_t next = start();
    EXPECT_EQ(wait_exit(next), 0);
    auto done = wait_for(fmt::format("done-1.0.1-{}", next));
    ASSERT_TRUE(done);
    EXPECT_EQ(done_state(*done)["error"], "installation");
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdaterEndToEnd, AnUnconfirmedShutdownRecordsShutdownAndAQuitInstallsNothing) {
    set("mode-1.0.0", "install-unclean");
    pid_t old = start();
    EXPECT_EQ(wait_exit(old), 0);
    EXPECT_EQ(relaunched("1.0.0", old)["error"], "shutdown");
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());

    set("mode-1.0.0", "install-quit");
    old = start();
    EXPECT_EQ(wait_exit(old), 0);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_EQ(installed_version(), "1.0.0");
}

}  // namespace
}  // namespace bc::updater
