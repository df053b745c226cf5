#pragma once

// The very first step of a process that an updating predecessor started: wait
// until that predecessor has ended. Runs before logging exists.

#include <chrono>
#include <optional>
#include <string_view>

namespace bc::updater::installer {

inline constexpr std::chrono::seconds previous_process_limit{60};

// Reads and removes BRINDLECOURT_UPDATE_PARENT_PID; while it names our
// parent (2 or more), waits for the parent to change, checking every 100 ms.
// After 60 s writes "[updater] previous process did not exit; startup
// skipped" to standard error and ends the process with code 1. Single
// threaded: call it before anything else starts.
void wait_for_previous_process();

// A signed 32-bit decimal with one optional sign, nothing else.
std::optional<int> parse_parent_pid(std::string_view text);

// True once getppid() differs from `parent`; false after `limit`.
bool wait_for_parent_change(int parent, std::chrono::milliseconds limit);

}  // namespace bc::updater::installer
