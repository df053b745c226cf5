#pragma once

// The exit's view of an update state (state.hpp).

#include <optional>
#include <string>

#include "updater/state.hpp"

namespace bc::updater::common {

// Each locks the update state briefly. Any thread.
UpdateStatus status(const UpdateStateCell& cell);
// The current operation's error as its code.
std::optional<std::string> error(const UpdateStateCell& cell);

// True while the updater installs.
bool is_installing(const UpdateStateCell& cell);

// A cancelled update exit: an installing status goes back to ready with the
// error "shutdown"; any other status is left as it is.
void cancel_installing_for_exit(const UpdateStateCell& cell);

}  // namespace bc::updater::common
