// Notifications in the main window over the real application.

#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the executable a second time with `link`, in the first one's
// folders, as a click on a link of the application's scheme does; the exit
// status once it handed the link over (bounded).
std::optional<int> launch_with_link(const fs::path& home, const std::string& link) {
    // From here two processes run this function. The child must end in execl or _exit and never
    // return, or a second copy of the test run would carry on.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The log is emptied on each start. If it cannot be opened, the child still runs and
        // writes to the test's own output.
        const int fd = ::open((home / "second.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        ::setenv("HOME", (home / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        ::setenv("APP_DATA_DIR", (home / "data").c_str(), 1);
        ::execl(BC_APP_EXECUTABLE, "brindlecourt", link.c_str(), static_cast<char*>(nullptr));
        ::_exit(91);
    }
    // No child was started, so there is nothing to wait for or to reap.
    if (pid < 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. A
        // normal exit gives its own status, 91 if execl failed; death by a signal gives 128 plus
        // its number, so SIGKILL (9) gives 137.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child was killed and reaped first, so none is left behind; the empty result keeps a
    // timeout apart from every exit status.
    return std::nullopt;
}

TEST_F(FrontendScenarios, ANotificationLinkHandedToTheRunningApplicationLeadsToItsContext) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["linkContext"] = ctx_charlie;
    seed["linkContextTitle"] = "Charlie";
    std::optional<int> second;
    // The link is sent only on the exact ready line, and the callback blocks until the second
    // process ends or times out. Without that line "second" stays empty and the check for 0 below
    // fails.
    const Json result = drive("notificationLink", app, seed, m_home, [&](const std::string& line) {
        if (line == R"({"ready":true})") {
            second = launch_with_link(
                m_home / "app", fmt::format("brindlecourt://notification?target=chat&chat=c1&context={}", ctx_charlie));
        }
    });
    expect_clean_pages(result);
    EXPECT_EQ(second, std::optional<int>(0)) << read_file(m_home / "app" / "second.log");
    const Json& n = result["notificationLink"];
    EXPECT_EQ(n["badgeBefore"], false) << result.dump(2);
    EXPECT_EQ(n["empty"], "No notifications.");
    EXPECT_EQ(n["dismissAllDisabled"], true);
    EXPECT_EQ(n["hash"], std::string("#/canvas/") + ctx_charlie);
    // The page's address shows only what the window displays; this checks that the switch was
    // stored too. The doubled braces are fmt's escape for single ones in the expected JSON text.
    EXPECT_EQ(sql(app, "SELECT active_context_id FROM app_state WHERE id = 1"),
              fmt::format(R"([{{"active_context_id":"{}"}}])", ctx_charlie));
}

}  // namespace
