#pragma once

// The exit's view of the update state (state.hpp).

#include <optional>
#include <string>

#include "updater/state.hpp"

namespace bc::updater::common {

// Each locks the update state briefly. Any thread.
UpdateStatus status();
// The current operation's error as its code.
std::optional<std::string> error();

// True while the updater installs.
bool is_installing();

// A cancelled update exit: an installing status goes back to ready with the
// error "shutdown"; any other status is left as it is.
void cancel_installing_for_exit();

namespace testing {
void set_status(UpdateStatus status);
// The whole update state back to its initial values.
void reset();
}  // namespace testing

}  // namespace bc::updater::common
