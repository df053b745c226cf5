#pragma once

// Start-up entry points of the do-not-disturb controller.

namespace bc::plugins::set_do_not_disturb::controller {

// Not built yet: records the call for the start-up order and does nothing.
void recover_do_not_disturb_state();

// Not built yet: records the call for the start-up order and does nothing.
void on_display_changed(bool full_screen);

}  // namespace bc::plugins::set_do_not_disturb::controller
