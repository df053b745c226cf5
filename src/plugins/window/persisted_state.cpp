/*
 * Carries the main window's full-screen flag from the saved file into the window definitions, and
 * later restores its state through the window-state plugin. Both steps share one
 * SavedMainWindowMode, so they act on the same answer even if the file has changed in between. The
 * definitions have to be filled in before the windows are made; the restore needs an existing
 * window with a web view.
 */
#include "plugins/window/persisted_state.hpp"

#include <mutex>
#include <string>

#include "context/identity.hpp"
#include "platform/shell/app.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::window::persisted_state {

namespace {

namespace shell = platform::shell;

constexpr std::string_view log_target = "brindlecourt_lib::plugins::window::persisted_state";

std::optional<bool> read_saved_fullscreen() {
    auto file = shell::window_state_file(shell::paths::process_environment(), context::app_identifier);
    if (!file) return std::nullopt;
    auto document = shell::read_window_state_file(*file);
    // The outer test covers a failed read and the inner one a read without a document; both count
    // as no saved flag.
    if (!document || !*document) return std::nullopt;
    const Json& state = **document;
    const auto main = state.find("main");
    if (main == state.end() || !main->is_object()) return std::nullopt;
    const auto fullscreen = main->find("fullscreen");
    if (fullscreen == main->end() || !fullscreen->is_boolean()) return std::nullopt;
    return fullscreen->get<bool>();
}

}  // namespace

bool is_state_tracked_window(std::string_view label) { return label == "main"; }

std::optional<bool> SavedMainWindowMode::fullscreen() {
    std::lock_guard lock(m_mutex);
    // An empty answer is stored too: m_value then holds an inner nullopt, so the file is not tried
    // again. The lock is held during the read, so a second thread waits for it.
    if (!m_value) m_value = read_saved_fullscreen();
    return *m_value;
}

void apply_saved_main_window_mode(shell::AppContext& context, SavedMainWindowMode& saved) {
    startup_journal::record("plugins::window::persisted_state::apply_saved_main_window_mode");
    const auto fullscreen = saved.fullscreen();
    if (!fullscreen) return;
    for (auto& window : context.windows) {
        if (window.label == "main") window.fullscreen = *fullscreen;
    }
}

void restore_main_window_state(const shell::Window& main_window, SavedMainWindowMode& saved) {
    startup_journal::record("plugins::window::persisted_state::restore_main_window_state");
    if (main_window.label() != "main") return;
    // Created in full screen from the saved flag: a restore would undo that.
    if (saved.fullscreen() == true) return;
    // Reached for a saved false and also for no saved flag, since an empty optional does not equal
    // true. The application is found through the first web view; without one, plugin stays null
    // and the failure is logged.
    const auto webviews = main_window.webviews();
    auto* plugin = webviews.empty()
                       ? nullptr
                       : dynamic_cast<shell::WindowStatePlugin*>(webviews.front().app().plugin("window-state"));
    if (plugin == nullptr) {
        log::error(log_target, "[window-state] restore failed: {}", "the window-state plugin is not available");
        return;
    }
    if (auto restored = plugin->restore(main_window, state_flags); !restored) {
        log::error(log_target, "[window-state] restore failed: {}", restored.error().to_string());
    }
}

}  // namespace bc::plugins::window::persisted_state
