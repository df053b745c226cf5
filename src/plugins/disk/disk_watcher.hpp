#pragma once

// The disk watcher: a thread "disk-watcher" on the kernel's mount table that
// recomputes the disk list at start and after every mount, unmount or
// remount, and sends it when it changed (common::emit_disk_if_needed).

#include <functional>
#include <string_view>

#include "platform/shell/app_handle.hpp"

namespace bc::plugins::disk::disk_watcher {

// Starts the watcher once, for `app`, and returns at once; a failure is
// logged, and get_disks still answers.
void start_disk_watcher(const platform::shell::AppHandle& app);

// Runs `body` (the recomputation) and contains any exception it throws:
// "[disk_watcher] panic in {name}" at error level.
void guarded(std::string_view name, const std::function<void()>& body);

namespace testing {
// Stops the watcher started by start_disk_watcher (joins its thread).
void stop();
}  // namespace testing

}  // namespace bc::plugins::disk::disk_watcher
