#include "plugins/keyboard_layout/tracking.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/shell/app_handle.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::keyboard_layout::input_source {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::keyboard_layout";
namespace keyboard = platform::os::keyboard;

struct Tracking {
    std::mutex mutex;
    std::optional<keyboard::Sources> sources;  // set by tests only
    std::unique_ptr<keyboard::Watcher> watcher;
};
Tracking& tracking() {
    static auto* state = new Tracking();
    return *state;
}

keyboard::Sources current_sources() {
    std::lock_guard lock(tracking().mutex);
    return tracking().sources.value_or(keyboard::system_sources());
}

void keyboard_changed_callback(const platform::shell::WeakAppHandle& owner) {
    auto app = owner.lock();
    if (!app) return;
    const auto layout = get_keyboard_layout(current_sources());
    const auto event = types::keyboard_layout::LangChangeEvent::from_outcome(layout);
    (void)app->emit_type("LangChangeEvent", types::json_result::write_json(event));
}

// The watch outlives no application it would keep: it holds a weak handle.
std::string start_with(const platform::shell::AppHandle& app, const keyboard::Sources& sources) {
    auto watcher = keyboard::watch(sources, [owner = app.downgrade()] { keyboard_changed_callback(owner); });
    if (!watcher) return watcher.error().to_string();
    std::lock_guard lock(tracking().mutex);
    tracking().watcher = std::move(*watcher);
    return {};
}

}  // namespace

std::expected<types::keyboard_layout::KeyboardLayout, types::error::Error> get_keyboard_layout(
    const keyboard::Sources& sources) {
    const auto layout = keyboard::read_layout(sources);
    if (!layout) {
        if (layout.error() == keyboard::ReadError::NoLayout) {
            return std::unexpected(types::error::Error{303, "Failed to parse keyboard layout"});
        }
        return std::unexpected(types::error::Error{302, "Failed to execute command"});
    }
    const auto language = keyboard::language_of(*layout);
    if (!language) return std::unexpected(types::error::Error{101, "Unregistered language keyboard layout"});
    return types::keyboard_layout::KeyboardLayout{std::string(*language)};
}

std::expected<types::keyboard_layout::KeyboardLayout, types::error::Error> get_keyboard_layout() {
    return get_keyboard_layout(current_sources());
}

void start_track_keyboard_layout(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::keyboard_layout::macos::start_track_keyboard_layout");
    static std::once_flag once;
    std::call_once(once, [&app] {
        if (auto failed = start_with(app, current_sources()); !failed.empty()) {
            log::error(log_target, "[start_track_keyboard_layout] failed to start: {}", failed);
        }
    });
}

namespace testing {
std::string start_watching(const platform::shell::AppHandle& app, const keyboard::Sources& sources) {
    stop_watching();
    {
        std::lock_guard lock(tracking().mutex);
        tracking().sources = sources;
    }
    return start_with(app, sources);
}
void stop_watching() {
    std::unique_ptr<keyboard::Watcher> old;
    {
        std::lock_guard lock(tracking().mutex);
        old = std::move(tracking().watcher);
        tracking().sources.reset();
    }
}
}  // namespace testing

}  // namespace bc::plugins::keyboard_layout::input_source
