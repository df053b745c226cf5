/*
 * Registers and releases system-wide hot keys, choosing for each registration between two holders:
 * the attached display, called directly on the calling thread, or the window server's registry,
 * reached by a step on the main thread. A successful registration leaves its id in one of two
 * tables guarded by m_mutex, and unregister_all empties both and releases what they named.
 * Registering and releasing begin by locking the weak handle that setup stores, so setup has to
 * run first.
 */
#include "platform/shell/global_shortcut.hpp"
#include "platform/windowing/server.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace bc::platform::shell {

Result<void> GlobalShortcutPlugin::setup(const AppHandle& app) {
    m_app = app.downgrade();
    return {};
}

GlobalShortcutPlugin* GlobalShortcutPlugin::of(const AppHandle& app) {
    // The cast also gives null when a plugin of another type answers to this name.
    return dynamic_cast<GlobalShortcutPlugin*>(app.plugin("global-shortcut"));
}

Result<void> GlobalShortcutPlugin::on_main(const AppHandle& app, std::function<void()> step) const {
    // Callers pass steps that capture their own locals by reference, so they depend on a step
    // either finishing before this returns or never starting.
    auto ran = app.call_on_main(std::move(step), main_call_limit);
    if (!ran) return fail("the main thread did not take the call: {}", ran.error().text);
    return {};
}

Result<void> GlobalShortcutPlugin::register_on_display(const std::shared_ptr<windowing::DesktopDisplay>& display,
                                                       const windowing::Accelerator& combination,
                                                       windowing::HotKeyHandler deliver) {
    // Grabbed before m_mutex is taken, so the lock is not held across the display call; a refused
    // grab returns here and leaves the table as it was.
    const windowing::DisplayGrabId id = BC_TRY(display->grab_hot_key(combination, std::move(deliver)));
    std::lock_guard lock(m_mutex);
    m_display_grabs.emplace(id, display);
    return {};
}

Result<void> GlobalShortcutPlugin::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
    auto app = m_app.lock();
    if (!app) return fail("the application is gone");
    auto display = app->window_server().display();
    const windowing::Accelerator combination =
        BC_TRY(windowing::parse_accelerator(accelerator, display ? windowing::DesktopDisplay::command_or_control
                                                                 : windowing::CommandOrControl::command));

    // The server calls this outside its own lock; it holds only a weak handle
    // so that a registration does not keep the shell alive.
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    windowing::HotKeyHandler deliver = [weak = m_app, shared](const windowing::Accelerator& keys,
                                                              windowing::HotKeyPhase phase) {
        auto owner = weak.lock();
        if (!owner) return;
        (*shared)(*owner, keys,
                  phase == windowing::HotKeyPhase::pressed ? ShortcutState::Pressed : ShortcutState::Released);
    };

    // A display grabs from any thread: no main-thread step.
    if (display) return register_on_display(display, combination, std::move(deliver));

    // Stays empty unless the step assigns it, which tells a step that never ran apart from a
    // registration the server refused.
    std::optional<Result<windowing::HotKeyId>> outcome;
    BC_TRY(on_main(*app, [&] {
        outcome = app->window_server().hot_keys().register_hot_key(combination, std::move(deliver));
    }));
    if (!outcome) return fail("the main thread dropped the call");
    const windowing::HotKeyId id = BC_TRY(std::move(*outcome));
    std::lock_guard lock(m_mutex);
    m_registered.emplace(id, combination);
    return {};
}

Result<void> GlobalShortcutPlugin::unregister_all() {
    auto app = m_app.lock();
    if (!app) return fail("the application is gone");
    std::map<windowing::HotKeyId, windowing::Accelerator> taken;
    std::map<windowing::DisplayGrabId, std::shared_ptr<windowing::DesktopDisplay>> grabs;
    {
        std::lock_guard lock(m_mutex);
        // Swapping takes the entries out in one locked step, so two concurrent calls cannot
        // release the same id twice, and the releases below run without the lock.
        taken.swap(m_registered);
        grabs.swap(m_display_grabs);
    }
    std::optional<Failure> first_failure;
    for (const auto& [id, display] : grabs) {
        // A failed release does not stop the loop: the remaining ids are still released and the
        // first failure is reported at the end.
        if (auto gone = display->ungrab_hot_key(id); !gone && !first_failure) first_failure = std::move(gone.error());
    }
    // With nothing on the server the main thread is not needed, so display grabs alone are
    // released without waiting for it.
    if (taken.empty()) {
        if (first_failure) return std::unexpected(std::move(*first_failure));
        return {};
    }
    auto ran = on_main(*app, [&] {
        for (const auto& [id, combination] : taken) {
            if (auto gone = app->window_server().hot_keys().unregister(id); !gone && !first_failure) {
                first_failure = std::move(gone.error());
            }
        }
    });
    if (!ran) {
        // The step never ran: the combinations are still registered.
        std::lock_guard lock(m_mutex);
        // Merged rather than assigned, so that registrations added by other threads during the
        // wait are kept.
        m_registered.merge(taken);
        return ran;
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

std::size_t GlobalShortcutPlugin::registered_count() const {
    std::lock_guard lock(m_mutex);
    return m_registered.size() + m_display_grabs.size();
}

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace bc::platform::shell
