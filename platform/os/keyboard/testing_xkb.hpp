#pragma once

// For tests: layouts switched on a private Xvfb as a user would, with
// setxkbmap and XkbLockGroup from a connection of the test's own.

#include <X11/XKBlib.h>
#include <sys/wait.h>

#include <string>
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

}  // namespace bc::platform::os::keyboard::testing
