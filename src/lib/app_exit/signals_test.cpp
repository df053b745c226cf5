#include "lib/app_exit/signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

enum class SignalsChildPlan { OneSignal, RepeatedSignals };

struct SignalsChildRun {
    int exit_code = -1;
    int killed_by = 0;
};

// The child is a program of its own (a fresh process, no threads
// inherited): testdata/signals_child_main.cpp.
SignalsChildRun signals_run_child(SignalsChildPlan plan, const std::filesystem::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // Made before fork: the child of a process with threads may call only
    // async-signal-safe functions, and these allocate.
    const std::string mode = plan == SignalsChildPlan::OneSignal ? "one" : "repeated";
    const std::string fd = std::to_string(fds[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
        ::execl(BC_EXIT_SIGNALS_CHILD, "bc_exit_signals_child", mode.c_str(), fd.c_str(), root.c_str(),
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
