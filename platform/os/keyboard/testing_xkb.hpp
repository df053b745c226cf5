#pragma once

// For tests: layouts switched on a private Xvfb as a user would, with
// setxkbmap and XkbLockGroup from a connection of the test's own.

#include <X11/XKBlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The application ignores SIGPIPE; test programs keep its default, which
// ends the program when Xlib writes to a server that just went away.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &m_previous);
    }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &m_previous, nullptr); }

private:
    struct sigaction m_previous {};
};

// A display number no server holds, from a range far above where
// -displayfd servers land (they take the lowest free one): a test that stops
// and restarts its server must not see another test's server take its number.
inline std::string unheld_display() {
    const int start = 400 + static_cast<int>(::getpid() % 400);
    for (int i = 0; i < 400; ++i) {
        const int n = 400 + (start - 400 + i) % 400;
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (::access(lock.c_str(), F_OK) != 0 && ::access(socket.c_str(), F_OK) != 0) return ":" + std::to_string(n);
    }
    return {};
}

// An Xvfb on a given display (":N"), to bring a server back where one was.
class XvfbOn {
public:
    explicit XvfbOn(const std::string& display) {
        m_pid = pasteboard::testing::spawn_process(
            {"Xvfb", display, "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24"});
        for (int i = 0; m_pid > 0 && i < 400; ++i) {
            // Ready only while our own server runs: a server that failed to
            // start because the number is held must not pass for ours.
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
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
