#pragma once

// The part of the self-updater's state that the exit reads and writes.

#include <cstdint>
#include <optional>
#include <string>

namespace bc::updater::common {

enum class UpdateStatus : std::uint8_t { Idle, Checking, Available, Downloading, Preparing, Ready, Installing };

// Locks the updater's state briefly. Any thread.
UpdateStatus status();
std::optional<std::string> error();

// True while the updater installs.
bool is_installing();

// A cancelled update exit: an installing status goes back to ready with the
// error "shutdown"; any other status is left as it is.
void cancel_installing_for_exit();

namespace testing {
void set_status(UpdateStatus status);
void reset();
}  // namespace testing

}  // namespace bc::updater::common
