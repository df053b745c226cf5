#include "plugins/keyboard_layout/tracking.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::keyboard_layout::macos {

void start_track_keyboard_layout() {
    startup_journal::record("plugins::keyboard_layout::macos::start_track_keyboard_layout");
}

}  // namespace bc::plugins::keyboard_layout::macos
