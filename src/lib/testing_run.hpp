#pragma once

// For the start-up tests: the application run in a fresh process of the test
// program with its folders in a temporary root, its journal read back.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "lib/run.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "util/startup_journal.hpp"
#include "util/testing_spawn.hpp"

namespace bc::lib::testing {

namespace fs = std::filesystem;

struct ChildRun {
    int exit_code = -1;
    std::vector<std::string> journal;
};

// The application's folders all in `root` (in a child process).
inline void run_test_use_folders(const fs::path& root) {
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("APP_DATA_DIR", (root / "data").c_str(), 1);
    ::unsetenv("BRINDLECOURT_LOG_LEVEL");
}

// The variables run_test_use_folders sets for `root` (nothing: unset).
inline std::map<std::string, std::optional<std::string>> run_test_folder_variables(const fs::path& root) {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"APP_DATA_DIR", (root / "data").string()},
            {"BRINDLECOURT_LOG_LEVEL", std::nullopt}};
}

// Runs `program` with posix_spawn and waits for it: this test process has
// threads (earlier tests leave pools behind), and a forked child of it may
// call only async-signal-safe functions before exec. `changes` sets or unsets
// variables of our environment; stdout and stderr go to files when named.
// The wait status, or -1 when it could not start.
inline int run_test_spawn(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& changes, const fs::path& out,
                          const fs::path& err, const fs::path& cwd) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    bc::testing::SpawnSpec spec;
    spec.argv = args;
    spec.program = program;
    spec.environment = std::move(env);
    spec.stdin_path.clear();
    spec.stdout_path = out;
    spec.stderr_path = err;
    spec.cwd = cwd;
    const pid_t pid = bc::testing::spawn_process(spec);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

enum class RuntimeFolder { Made, Missing };
// The browser engine of the run: the model, or the application's own.
enum class BrowserEngine { Model, Application };

// What the application does on Ready instead of ending the run at once.
using ReadyStep = std::function<void(const bc::platform::shell::AppHandle&)>;

// Runs the application in this process with its folders in `root`, and
// writes its journal there; it ends the run from Ready with code 3 unless
// `on_ready` ends it. Only in a fresh process of this program (see
// run_test_in_fresh_process): the application sets process-wide state once.
inline int run_here(const fs::path& root, std::vector<std::string> args,
                    RuntimeFolder runtime_folder = RuntimeFolder::Made, ReadyStep on_ready = {},
                    BrowserEngine browser_engine = BrowserEngine::Model, std::function<void()> after_run = {}) {
    run_test_use_folders(root);
    if (runtime_folder == RuntimeFolder::Made) {
        fs::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
    }
    ::chdir(root.c_str());
    // The application installs its engine before the loop runs; the model
    // stands in, its UI thread the one that runs the loop.
    if (browser_engine == BrowserEngine::Model) {
        (void)bc::platform::cef::install_engine(
            bc::platform::cef::model::ModelEngine::standalone(std::make_shared<bc::runtime::ManualClock>()));
    }
    bc::lib::RunOptions options;
    options.args = std::move(args);
    options.on_ready = [on_ready](const bc::platform::shell::AppHandle& app) {
        if (on_ready) return on_ready(app);
        std::string names = "plugins:";
        for (const auto& n : app.plugin_names()) names += " " + n;
        bc::startup_journal::record(names);
        bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
    };
    const int code = bc::lib::run_application(std::move(options));
    if (after_run) after_run();
    std::ofstream out(root / "journal.txt");
    for (const auto& line : bc::startup_journal::snapshot()) out << line << "\n";
    return code;
}

// Runs of the application that other test files of the program add: the
// step's name, and the run that gives its exit code.
using ExtraStep = std::function<int(const fs::path& root)>;
inline std::map<std::string, ExtraStep, std::less<>>& run_test_extra_steps() {
    static std::map<std::string, ExtraStep, std::less<>> steps;
    return steps;
}

// A fresh process, since this one has threads that earlier tests left (a
// task pool whose threads exist only here) and state (the display-mode
// controller's); started with posix_spawn, as a forked child of a process
// with threads may call only async-signal-safe functions before exec.
inline ChildRun run_test_in_fresh_process(const fs::path& root, std::string_view step) {
    // What an earlier run in the same folder left is not read as this one's.
    std::error_code ignored;
    fs::remove(root / "exit-code.txt", ignored);
    fs::remove(root / "journal.txt", ignored);
    const int status = run_test_spawn(
        "/proc/self/exe",
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_RunTestFresh.Step"},
        {{"BC_RUN_TEST_FRESH_ROOT", root.string()}, {"BC_RUN_TEST_FRESH_STEP", std::string(step)}},
        root / "fresh-output.txt", {}, {});
    ChildRun result;
    std::ifstream(root / "exit-code.txt") >> result.exit_code;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) result.exit_code = -200;
    std::ifstream in(root / "journal.txt");
    for (std::string line; std::getline(in, line);) result.journal.push_back(line);
    return result;
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("bc-run-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    // The set-up hook's log purge runs on a detached thread that may still be
    // touching the folder, so a failed removal is not an error here.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path m_root;
};

}  // namespace bc::lib::testing
