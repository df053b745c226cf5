#include "plugins/set_do_not_disturb/controller.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::set_do_not_disturb::controller {

void recover_do_not_disturb_state() {
    startup_journal::record("plugins::set_do_not_disturb::controller::recover_do_not_disturb_state");
}

void on_display_changed(bool full_screen) {
    startup_journal::record(full_screen
                                ? "plugins::set_do_not_disturb::controller::on_display_changed(true)"
                                : "plugins::set_do_not_disturb::controller::on_display_changed(false)");
}

}  // namespace bc::plugins::set_do_not_disturb::controller
