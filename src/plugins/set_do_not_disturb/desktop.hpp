#pragma once

// The platform layer of do-not-disturb. This desktop offers no way to change
// the setting, which can_change_do_not_disturb() tells the controller so that
// it does not call the switches. Called anyway, switching on and restoring log
// a warning and fail with "Do not disturb is not supported on macOS" (300);
// recovery has nothing to do.

#include <expected>

#include "types/error.hpp"

namespace bc::plugins::set_do_not_disturb::desktop {

bool can_change_do_not_disturb();
std::expected<void, types::error::Error> enable_do_not_disturb();
std::expected<void, types::error::Error> restore_do_not_disturb();
void recover_unrestored_state();

}  // namespace bc::plugins::set_do_not_disturb::desktop
