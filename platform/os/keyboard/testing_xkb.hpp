#pragma once

// For tests: layouts switched on a private Xvfb as a user would, with
// setxkbmap and XkbLockGroup from a connection of the test's own.

#include <X11/XKBlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/pasteboard/testing_xvfb.hpp"

namespace bc::platform::os::keyboard::testing {

using pasteboard::testing::Xvfb;

// Runs setxkbmap on `display` with `args`; true when it succeeded.
inline bool setxkbmap(const std::string& display, std::vector<std::string> args) {
    std::vector<std::string> argv{"setxkbmap", "-display", display};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = pasteboard::testing::spawn_process(argv);
    if (pid <= 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Locks the XKB group of the core keyboard, as a layout switch does.
inline bool lock_group(const std::string& display, unsigned group) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const bool done = XkbLockGroup(x, XkbUseCoreKbd, group) == True;
    XSync(x, False);
    XCloseDisplay(x);
    return done;
}

// An Xvfb on a given display (":N"), to bring a server back where one was.
class XvfbOn {
public:
    explicit XvfbOn(const std::string& display) {
        m_pid = pasteboard::testing::spawn_process(
            {"Xvfb", display, "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24"});
        for (int i = 0; m_pid > 0 && i < 400; ++i) {
            if (Display* x = XOpenDisplay(display.c_str())) {
                XCloseDisplay(x);
                m_ready = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    XvfbOn(const XvfbOn&) = delete;
    XvfbOn& operator=(const XvfbOn&) = delete;
    ~XvfbOn() { pasteboard::testing::end_process(m_pid); }
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace bc::platform::os::keyboard::testing
