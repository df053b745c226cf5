#include "plugins/shortcuts/shortcuts.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/shell/app.hpp"
#include "platform/shell/global_shortcut.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::shortcuts {

namespace {

namespace shell = platform::shell;
using types::shortcuts::ShortcutAction;
using types::shortcuts::ShortcutTriggerState;

constexpr std::string_view log_target = "brindlecourt_lib::plugins::shortcuts";

constexpr std::array<ShortcutTriggerState, 2> both{ShortcutTriggerState::Pressed, ShortcutTriggerState::Released};
constexpr std::array<ShortcutTriggerState, 1> pressed_only{ShortcutTriggerState::Pressed};
constexpr std::array<ShortcutTriggerState, 1> released_only{ShortcutTriggerState::Released};

// The one applier's state.
struct Applier {
    std::mutex mutex;
    std::condition_variable settled;
    bool running = false;
    // What the facility was last brought to.
    bool applied = false;
};

Applier& applier() {
    static Applier& state = *new Applier;  // detached appliers may outlive static destruction
    return state;
}

void unregister_shortcuts(const shell::AppHandle& app) {
    auto* facility = shell::GlobalShortcutPlugin::of(app);
    if (facility == nullptr) {
        log::error(log_target, "[shortcuts] unregister_all failed: {}", "the global-shortcut plugin is missing");
        return;
    }
    if (auto done = facility->unregister_all(); !done) {
        log::error(log_target, "[shortcuts] unregister_all failed: {}", done.error().to_string());
    }
}

// Brings the registrations to IS_ACTIVE until they agree; the only caller of
// the facility.
void apply_until_settled(const shell::AppHandle& app) {
    auto& a = applier();
    std::unique_lock lock(a.mutex);
    for (;;) {
        const bool wanted = IS_ACTIVE.load();
        if (wanted == a.applied) {
            a.running = false;
            a.settled.notify_all();
            return;
        }
        lock.unlock();
        if (wanted) {
            register_shortcuts(app);
        } else {
            unregister_shortcuts(app);
        }
        lock.lock();
        a.applied = wanted;
    }
}

void start_applier(const shell::AppHandle& app) {
    auto& a = applier();
    {
        std::lock_guard lock(a.mutex);
        // A running applier looks at IS_ACTIVE again before it stops.
        if (a.running) return;
        a.running = true;
    }
    if (!runtime::spawn([app] { apply_until_settled(app); })) {
        std::lock_guard lock(a.mutex);
        a.running = false;
        a.settled.notify_all();
        log::error(log_target, "[shortcuts] failed to start the registration task: the runtime is shut down");
    }
}

void on_trigger(const shell::AppHandle& app, const ShortcutBinding& binding, ShortcutTriggerState state) {
    bool wanted = false;
    for (const auto s : binding.states) wanted = wanted || s == state;
    if (!wanted) return;
    const Json payload = types::shortcuts::write_json({binding.action, state});
    if (auto sent = app.emit_type("GlobalShortcutTriggeredEvent", payload); !sent) {
        log::error(log_target, "[shortcuts] emit failed: {}", sent.error().to_string());
    }
}

}  // namespace

const std::array<ShortcutBinding, 5> SHORTCUT_BINDINGS{{
    {"Control+Tab", both, ShortcutAction::SwitchApp},
    {"Control+Shift+Tab", both, ShortcutAction::SwitchAppForward},
    {"CommandOrControl+K", pressed_only, ShortcutAction::ToggleSearch},
    {"CommandOrControl+Shift+T", pressed_only, ShortcutAction::ReopenClosedWindow},
    {"Alt+Enter", released_only, ShortcutAction::ToggleWindowMode},
}};

std::atomic<bool> IS_FOCUSED{false};
std::atomic<bool> IS_MINIMIZED{false};
std::atomic<bool> IS_ACTIVE{false};

void set_minimized(bool minimized) { IS_MINIMIZED.store(minimized, std::memory_order_relaxed); }

void init(const shell::AppHandle& app) {
    startup_journal::record("plugins::shortcuts::init");
    auto main = app.window("main");
    if (!main) {
        log::error(log_target, "[shortcuts] main window not found");
        return;
    }
    auto minimized = main->is_minimized();
    IS_MINIMIZED.store(minimized && *minimized, std::memory_order_relaxed);
    init_focus_tracking_macos(app);
    sync_active_state(app);
}

void init_focus_tracking_macos(const shell::AppHandle& app) {
    if (!app.is_main_thread()) {
        log::error(log_target, "[shortcuts] init_focus_tracking_macos must run on the main thread");
        return;
    }
    auto& server = app.window_server();
    auto active = server.is_active();
    IS_FOCUSED.store(active && *active, std::memory_order_relaxed);
    // The blocks hold weak handles: the observers live in the server, which
    // the shell owns.
    const auto observe = [&](std::string_view name, bool focused) {
        auto added = server.add_observer(std::string(name), std::nullopt,
                                         [weak = app.downgrade(), focused](const platform::windowing::Notification&) {
                                             IS_FOCUSED.store(focused, std::memory_order_relaxed);
                                             if (auto owner = weak.lock()) sync_active_state(*owner);
                                         });
        if (!added) log::error(log_target, "[shortcuts] failed to observe {}: {}", name, added.error().to_string());
    };
    observe(platform::windowing::notification::kAppDidBecomeActive, true);
    observe(platform::windowing::notification::kAppDidResignActive, false);
}

void sync_active_state(const shell::AppHandle& app) {
    const bool wanted = IS_FOCUSED.load(std::memory_order_relaxed) && !IS_MINIMIZED.load(std::memory_order_relaxed);
    const bool previous = IS_ACTIVE.exchange(wanted);
    if (previous == wanted) return;
    start_applier(app);
}

void register_shortcuts(const shell::AppHandle& app) {
    auto* facility = shell::GlobalShortcutPlugin::of(app);
    for (const ShortcutBinding& binding : SHORTCUT_BINDINGS) {
        Result<void> registered = fail("the global-shortcut plugin is missing");
        if (facility != nullptr) {
            registered =
                facility->register_shortcut(binding.accelerator, [&binding](const shell::AppHandle& owner,
                                                                            const platform::windowing::Accelerator&,
                                                                            shell::ShortcutState state) {
                    on_trigger(owner, binding,
                               state == shell::ShortcutState::Pressed ? ShortcutTriggerState::Pressed
                                                                      : ShortcutTriggerState::Released);
                });
        }
        if (!registered) {
            log::warn(log_target, "[shortcuts] failed to register {}: {}", binding.accelerator,
                      registered.error().to_string());
        }
    }
}

namespace testing {

void reset() {
    IS_FOCUSED.store(false);
    IS_MINIMIZED.store(false);
    IS_ACTIVE.store(false);
    auto& a = applier();
    std::lock_guard lock(a.mutex);
    a.applied = false;
}

bool wait_until_settled(std::chrono::milliseconds limit) {
    auto& a = applier();
    std::unique_lock lock(a.mutex);
    return a.settled.wait_for(lock, limit, [&] { return !a.running; });
}

}  // namespace testing

}  // namespace bc::plugins::shortcuts
