// A real notification server takes our calls: dunst under Xvfb on a private bus.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/os/notifications/dbus/dbus_backend.hpp"
#include "platform/os/notifications/testing/bus/private_bus.hpp"

namespace bc::platform::os::notifications {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;

constexpr const char* xvfb_program = "/usr/bin/Xvfb";
constexpr const char* dunst_program = "/usr/bin/dunst";
constexpr const char* dunstctl_program = "/usr/bin/dunstctl";

class Child {
public:
    // Takes over a started process: whoever holds the Child must not end the same pid elsewhere.
    // Copying is deleted because two copies would both end it.
    explicit Child(pid_t pid = -1) : m_pid(pid) {}
    ~Child() { testing::end_program(m_pid); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t m_pid;
};

// Runs a short program and returns its first line of output.
Result<std::string> first_line_of(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    // Close-on-exec keeps stray copies of both ends out of other programs started meanwhile. A
    // leaked write end would keep the pipe open after the child is gone.
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
    auto pid = testing::spawn_program(argv, env, out[1]);
    // Our copy of the write end has to go before reading. While it is open, a child that exits
    // without printing gives no end of file, and the read would last its full 5000 ms.
    close(out[1]);
    if (!pid) {
        close(out[0]);
        return fail(std::move(pid.error()));
    }
    auto line = testing::read_line(out[0], 5000);
    // Closed before the wait, so a child that prints more than one line gets a write error instead
    // of blocking on a full pipe.
    close(out[0]);
    // Let it end by itself (its own children with it); ended only if it hangs.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has been reaped.
    // After reaping, the pid may belong to another process, so end_program is called just on the
    // timeout path.
    while (waitpid(*pid, nullptr, WNOHANG) != *pid) {
        if (std::chrono::steady_clock::now() >= until) {
            testing::end_program(*pid);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    return line;
}

// False makes the tests skip instead of fail. The paths are absolute because access() does not
// search PATH.
bool programs_installed() {
    for (const char* program : {xvfb_program, dunst_program, dunstctl_program}) {
        if (access(program, X_OK) != 0) return false;
    }
    return PrivateBus::available();
}

// An X server on a free display; the display number.
Result<std::string> start_xvfb(std::unique_ptr<Child>& child) {
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) return fail("pipe failed");
    auto xvfb =
        testing::spawn_program({xvfb_program, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                               {"PATH=/usr/bin:/bin"}, display_pipe[1]);
    close(display_pipe[1]);
    if (!xvfb) {
        close(display_pipe[0]);
        return fail(std::move(xvfb.error()));
    }
    // Handed to the caller before the read, so that Xvfb is ended with `child` even when no
    // display number arrives.
    child = std::make_unique<Child>(*xvfb);
    auto display = testing::read_line(display_pipe[0], 10'000);
    close(display_pipe[0]);
    return display;
}

// Polls every 10 ms for up to 10 s. Null stands for both a backend that failed to start and one
// that never became ready.
std::shared_ptr<DbusBackend> ready_backend(const PrivateBus& bus) {
    DbusOptions options;
    options.address = bus.address();
    options.app_name = "Brindlecourt";
    options.desktop_entry = "com.brindlecourt.desktop.core";
    options.call_timeout = 2s;
    auto backend = DbusBackend::start(options);
    if (!backend) return nullptr;
    auto ready = [&] { return (*backend)->available() && (*backend)->stats().server_ready; };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Asked once more, as the loop may also have ended on the deadline.
    return ready() ? *backend : nullptr;
}

// `dunstctl count displayed` once it reads `count` (at most 10 s), or the last answer.
std::string displayed_once(const std::string& count, const std::vector<std::string>& env) {
    auto read = [&] {
        auto now = first_line_of({dunstctl_program, "count", "displayed"}, env);
        return now ? *now : "error: " + now.error().to_string();
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string now = read();
    while (now != count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        now = read();
    }
    return now;
}

// The body has & and <, which are special where a server reads bodies as markup. The tests look at
// the number of toasts, not at their text.
const Toast anna{"Anna", "Tom & Jerry <3", std::nullopt, "5f0c9a2e0d1b4c6a8e7f3a2b1c0d9e8f", "everyone"};

TEST(Dunst, ShowsOurToastAndTakesItBack) {
    if (!programs_installed()) GTEST_SKIP() << "Xvfb, dunst or dbus-daemon is not installed (scripts/setup)";
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    // Locals are destroyed in reverse order: the backend goes first, then dunst, then Xvfb, then
    // the bus, so nothing loses what it runs on before it ends.
    std::unique_ptr<Child> xvfb;
    auto display = start_xvfb(xvfb);
    ASSERT_TRUE(display) << display.error().to_string();
    const std::vector<std::string> env = {"DISPLAY=:" + *display, "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address(),
                                          "HOME=" + (*bus)->folder(), "XDG_RUNTIME_DIR=" + (*bus)->folder(),
                                          "PATH=/usr/bin:/bin"};
    auto dunst = testing::spawn_program({dunst_program, "-config", BC_TEST_DUNSTRC}, env);
    ASSERT_TRUE(dunst) << dunst.error().to_string();
    Child dunst_child(*dunst);

    auto backend = ready_backend(**bus);
    ASSERT_TRUE(backend) << "dunst did not take the notification name";
    // A baseline: with 0 confirmed first, the 1 below must come from our toast.
    EXPECT_EQ(displayed_once("0", env), "0");
    backend->show(anna);
    EXPECT_EQ(displayed_once("1", env), "1");
    backend->close({anna.identifier});
    backend->flush(2s);
    EXPECT_EQ(displayed_once("0", env), "0");
}

// No server runs, but the bus can start one: the backend counts it as there,
// and its first call starts dunst.
TEST(Dunst, AnActivatableServerIsStartedByTheFirstCall) {
    if (!programs_installed()) GTEST_SKIP() << "Xvfb, dunst or dbus-daemon is not installed (scripts/setup)";
    std::unique_ptr<Child> xvfb;
    // Xvfb starts before the bus here, unlike in the test above, because the bus is given DISPLAY
    // for the server it will start.
    auto display = start_xvfb(xvfb);
    ASSERT_TRUE(display) << display.error().to_string();
    auto bus = PrivateBus::start_activating(std::string(dunst_program) + " -config " BC_TEST_DUNSTRC,
                                            {"DISPLAY=:" + *display});
    ASSERT_TRUE(bus) << bus.error().to_string();
    const std::vector<std::string> env = {"DISPLAY=:" + *display, "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address(),
                                          "HOME=" + (*bus)->folder(), "PATH=/usr/bin:/bin"};

    auto backend = ready_backend(**bus);
    ASSERT_TRUE(backend) << "the activated dunst did not answer";
    backend->show(anna);
    EXPECT_EQ(displayed_once("1", env), "1");
    // An empty list keeps no toast, so the count has to fall from 1 to 0 without a close by
    // identifier.
    backend->retain({});
    backend->flush(2s);
    EXPECT_EQ(displayed_once("0", env), "0");
}

}  // namespace
}  // namespace bc::platform::os::notifications
