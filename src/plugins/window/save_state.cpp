#include "plugins/window/save_state.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/shell/window_state.hpp"
#include "plugins/window/persisted_state.hpp"
#include "util/log.hpp"

namespace bc::plugins::window {

namespace {
constexpr std::string_view log_target = "brindlecourt_lib::plugins::window::persisted_state";
}

runtime::OneShotReceiver<std::monostate> save_main_window_state(const platform::shell::AppHandle& app) {
    auto [done, finished] = runtime::oneshot<std::monostate>();
    auto posted = app.run_on_main_thread([app, done = std::move(done)]() mutable {
        auto* plugin = dynamic_cast<platform::shell::WindowStatePlugin*>(app.plugin("window-state"));
        Result<void> saved = plugin == nullptr ? fail("the window-state plugin is not available")
                                               : plugin->save(app, persisted_state::state_flags);
        if (saved) {
            log::info(log_target, "[window-state] saved");
        } else {
            log::error(log_target, "[window-state] save failed: {}", saved.error().to_string());
        }
        (void)std::move(done).send(std::monostate{});  // the exit may have stopped waiting
    });
    if (!posted) {
        log::error(log_target, "[window-state] save dispatch failed: {}", posted.error().to_string());
    }
    return std::move(finished);
}

}  // namespace bc::plugins::window
