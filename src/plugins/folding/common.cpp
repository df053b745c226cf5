/*
 * Finds the main window for the fold command and the listener set-up; a missing one is logged
 * here, so callers can pass the error on.
 */
#include "plugins/folding/common.hpp"

#include "util/log.hpp"

namespace bc::plugins::folding::common {

std::expected<platform::shell::Window, types::error::Error> get_main_window(const platform::shell::AppHandle& app) {
    if (auto main = app.window("main")) return *main;
    log::error("brindlecourt_lib::plugins::folding::common", "[get_main_window] fail get main window");
    return std::unexpected(types::error::Error{500, "Os Error"});
}

}  // namespace bc::plugins::folding::common
