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
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
    auto pid = testing::spawn_program(argv, env, out[1]);
    close(out[1]);
    if (!pid) {
        close(out[0]);
        return fail(std::move(pid.error()));
    }
    auto line = testing::read_line(out[0], 5000);
    close(out[0]);
    testing::end_program(*pid);
    return line;
}

TEST(Dunst, ShowsOurToastAndTakesItBack) {
    for (const char* program : {xvfb_program, dunst_program, dunstctl_program}) {
        if (access(program, X_OK) != 0 || !PrivateBus::available()) {
            GTEST_SKIP() << program << " is not installed (scripts/setup)";
        }
    }
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();

    int display_pipe[2];
    ASSERT_EQ(pipe2(display_pipe, O_CLOEXEC), 0);
    auto xvfb = testing::spawn_program({xvfb_program, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                        "640x480x24"},
                                       {"PATH=/usr/bin:/bin"}, display_pipe[1]);
    close(display_pipe[1]);
    ASSERT_TRUE(xvfb) << xvfb.error().to_string();
    Child xvfb_child(*xvfb);
    auto display = testing::read_line(display_pipe[0], 10'000);
    close(display_pipe[0]);
    ASSERT_TRUE(display) << display.error().to_string();

    const std::vector<std::string> env = {"DISPLAY=:" + *display, "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address(),
                                          "HOME=" + (*bus)->folder(), "XDG_RUNTIME_DIR=" + (*bus)->folder(),
                                          "PATH=/usr/bin:/bin"};
    auto dunst = testing::spawn_program({dunst_program, "-config", BC_TEST_DUNSTRC}, env);
    ASSERT_TRUE(dunst) << dunst.error().to_string();
    Child dunst_child(*dunst);

    DbusOptions options;
    options.address = (*bus)->address();
    options.app_name = "Brindlecourt";
    options.desktop_entry = "com.brindlecourt.desktop.core";
    options.call_timeout = 2s;
    auto backend = DbusBackend::start(options);
    ASSERT_TRUE(backend) << backend.error().to_string();
    auto ready = [&] { return (*backend)->available() && (*backend)->stats().server_ready; };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ready()) << "dunst did not take the notification name";

    auto displayed = [&] {
        auto count = first_line_of({dunstctl_program, "count", "displayed"}, env);
        return count ? *count : "error: " + count.error().to_string();
    };
    auto wait_displayed = [&](const std::string& count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string now = displayed();
        while (now != count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            now = displayed();
        }
        return now;
    };
    EXPECT_EQ(displayed(), "0");
    (*backend)->show(Toast{"Anna", "Tom & Jerry <3", std::nullopt, "5f0c9a2e0d1b4c6a8e7f3a2b1c0d9e8f", "everyone"});
    EXPECT_EQ(wait_displayed("1"), "1");
    (*backend)->close({"5f0c9a2e0d1b4c6a8e7f3a2b1c0d9e8f"});
    (*backend)->flush(2s);
    EXPECT_EQ(wait_displayed("0"), "0");
}

}  // namespace
}  // namespace bc::platform::os::notifications
