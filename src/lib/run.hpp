#pragma once

// The application role: start-up in its fixed order, the event loop, and what
// follows it.

#include <functional>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace bc::lib {

struct RunOptions {
    // The process arguments, the program path first.
    std::vector<std::string> args;
    // Serve the front end over the loopback bridge and print the main
    // window's address.
    bool serve_bridge = true;
    // Called on the main thread after Ready has been handled (tests drive the
    // running application from here).
    std::function<void(const platform::shell::AppHandle&)> on_ready;
};

// Runs the application and returns the process exit code. Process-wide
// state (the logger, the global handle) is set, so it runs once per process.
int run_application(RunOptions options);

// The application role's entry: runs and ends the process with the code.
[[noreturn]] void run(std::vector<std::string> args);

// True when an argument selects the browser engine's child role: the first
// argument of at least 7 bytes that begins with "--type=".
bool is_engine_child(const std::vector<std::string>& args);

}  // namespace bc::lib
