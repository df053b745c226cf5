#include "lib/app_exit/signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "lib/app_exit/exit.hpp"
#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace ex = bc::app_exit::exit;
using namespace std::chrono_literals;

// Counts the exit's duplicate warnings in the child.
class SignalsChildLogger final : public bc::log::Logger {
public:
    bool enabled(bc::log::Level, std::string_view) const override { return true; }
    void log(const bc::log::Record& record) override {
        if (record.message == "[app_exit] shutdown already started; ignoring duplicate request: termination-signal") {
            {
                std::lock_guard lock(m_mutex);
                ++m_duplicates;
            }
            m_cv.notify_all();
        }
        if (record.message == "[app_exit] shutdown started: termination-signal") m_started = true;
    }
    void flush() override {}
    bool wait_for_duplicates(int count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_duplicates >= count; });
    }
    int duplicates() {
        std::lock_guard lock(m_mutex);
        return m_duplicates;
    }
    std::atomic<bool> m_started{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_duplicates = 0;
};

enum class SignalsChildPlan { OneSignal, RepeatedSignals };

// Runs an application in the child process, which blocks the signals first
// thing, as main does. The child reports on `ready_fd` once the loop runs,
// and ends with 40 + the stored exit code + 10 * the duplicate warnings seen,
// or 30 when the exit did not start from the signal.
int signals_child_main(SignalsChildPlan plan, int ready_fd, const std::filesystem::path& root) {
    bc::app_exit::signals::block_termination_signals();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    auto logger = std::make_shared<SignalsChildLogger>();
    bc::log::testing::replace_logger(logger, bc::log::Level::Trace);
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    shell::Builder builder;
    auto app = std::move(builder).build(std::move(context));
    if (!app) return 20;
    const shell::AppHandle handle = app->handle();
    handle.listen(std::string(ex::prepare_requested_event), [&](const shell::EventDelivery& d) {
        if (plan == SignalsChildPlan::RepeatedSignals) {
            // The exit is in Preparing: SIGINT is a duplicate; the signals
            // after it must neither kill the process nor start anything.
            ::kill(::getpid(), SIGINT);
            (void)logger->wait_for_duplicates(1);
            ::kill(::getpid(), SIGINT);
            ::kill(::getpid(), SIGTERM);
        }
        ex::ack_prepare(d.payload["requestId"].get<std::uint64_t>(), true);
    });
    bc::app_exit::signals::install_termination_handler(handle);
    auto ran = app->run([ready_fd](const shell::AppHandle&, shell::RunEvent& event) {
        if (std::holds_alternative<shell::ReadyEvent>(event)) {
            const char byte = 'r';
            (void)::write(ready_fd, &byte, 1);
        }
    });
    if (!ran || !logger->m_started) return 30;
    return 40 + ex::process_exit_code(50) + 10 * logger->duplicates();
}

struct SignalsChildRun {
    int exit_code = -1;
    int killed_by = 0;
};

// The child is this test program run again (a fresh process, no threads
// inherited), told by its environment to run only the child's part.
constexpr const char* signals_child_env = "BC_EXIT_SIGNALS_CHILD";

SignalsChildRun signals_run_child(SignalsChildPlan plan, const std::filesystem::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string mode = std::string(plan == SignalsChildPlan::OneSignal ? "one" : "repeated") + ":" +
                                 std::to_string(fds[1]) + ":" + root.string();
        ::setenv(signals_child_env, mode.c_str(), 1);
        if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
        ::execl("/proc/self/exe", "bc_lib_app_exit_tests", "--gtest_filter=SignalsChildProcess.Entry",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char byte = 0;
    SignalsChildRun run;
    if (::read(fds[0], &byte, 1) == 1) ::kill(pid, SIGTERM);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.killed_by = WTERMSIG(status);
    return run;
}

TEST(SignalsChildProcess, Entry) {
    const char* mode = std::getenv(signals_child_env);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child process of SignalsTest";
    const std::string text(mode);
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    const SignalsChildPlan plan =
        text.substr(0, first) == "one" ? SignalsChildPlan::OneSignal : SignalsChildPlan::RepeatedSignals;
    const int fd = std::stoi(text.substr(first + 1, second - first - 1));
    ::_exit(signals_child_main(plan, fd, text.substr(second + 1)));
}

class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = std::filesystem::temp_directory_path() / ("bc-exit-signals-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    std::filesystem::path m_root;
};

TEST_F(SignalsTest, SigtermStartsTheExitWithoutConfirmationAndTheChildEndsWithZero) {
    const SignalsChildRun run = signals_run_child(SignalsChildPlan::OneSignal, m_root);
    EXPECT_EQ(run.killed_by, 0);
    EXPECT_EQ(run.exit_code, 40);
}

TEST_F(SignalsTest, FurtherSignalsDuringTheExitDoNotKillTheProcess) {
    const SignalsChildRun run = signals_run_child(SignalsChildPlan::RepeatedSignals, m_root);
    EXPECT_EQ(run.killed_by, 0);
    // One duplicate warning (the first SIGINT); the rest changed nothing.
    EXPECT_EQ(run.exit_code, 50);
}

}  // namespace
