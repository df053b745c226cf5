#include "plugins/window/persisted_state.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::window::persisted_state {

bool is_state_tracked_window(std::string_view label) { return label == "main"; }

void apply_saved_main_window_mode(platform::shell::AppContext& context) {
    (void)context;
    startup_journal::record("plugins::window::persisted_state::apply_saved_main_window_mode");
}

void restore_main_window_state(const platform::shell::Window& main_window) {
    (void)main_window;
    startup_journal::record("plugins::window::persisted_state::restore_main_window_state");
}

}  // namespace bc::plugins::window::persisted_state
