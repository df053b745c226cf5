#pragma once

// "global-shortcut": the application's system-wide hot keys, on the window
// server's hot-key registry.
//
//   auto* facility = GlobalShortcutPlugin::of(app);
//   facility->register_shortcut("CommandOrControl+K", handler);  // press and release
//   facility->unregister_all();
//
// Accelerator texts follow platform/windowing/accelerator.hpp; an unparsable
// one fails with "invalid accelerator `{}`: {why}", a combination the server
// refuses (taken here or held by another application) with the server's text.
//
// When the window server has a display attached (desktop_display.hpp), the
// combinations are grabbed there instead, "CommandOrControl" meaning Control,
// and a grab another client holds fails with the display's text.
//
// Threads: any. The server registration runs on the main thread; from another
// thread the call is posted there and waits at most main_call_limit (a step
// that did not start by then never runs, so nothing is registered late). The
// table lock is never held while waiting or while a handler runs, so a handler
// may call the facility. Handlers run on the thread that delivers the key
// event.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/windowing/accelerator.hpp"
#include "platform/windowing/desktop_display.hpp"
#include "platform/windowing/hotkeys.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell {

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const AppHandle&, const windowing::Accelerator&, ShortcutState)>;

class GlobalShortcutPlugin final : public Plugin {
public:
    // How long a call off the main thread waits for the main thread.
    static constexpr std::chrono::milliseconds main_call_limit{2000};

    std::string_view name() const override { return "global-shortcut"; }
    Result<void> setup(const AppHandle& app) override;

    // The application's facility, or null when the plugin was not added.
    static GlobalShortcutPlugin* of(const AppHandle& app);

    Result<void> register_shortcut(std::string_view accelerator, ShortcutHandler handler);
    // Every combination registered through the facility, with its handler.
    // When the main thread does not answer in time nothing is unregistered
    // and the combinations stay in the table.
    Result<void> unregister_all();

    std::size_t registered_count() const;

private:
    Result<void> register_on_display(const std::shared_ptr<windowing::DesktopDisplay>& display,
                                     const windowing::Accelerator& combination, windowing::HotKeyHandler deliver);
    Result<void> on_main(const AppHandle& app, std::function<void()> step) const;

    WeakAppHandle m_app;
    mutable std::mutex m_mutex;
    // Guarded by m_mutex: the server's ids of our registrations, and the
    // display's (with the display that holds them).
    std::map<windowing::HotKeyId, windowing::Accelerator> m_registered;
    std::map<windowing::DisplayGrabId, std::shared_ptr<windowing::DesktopDisplay>> m_display_grabs;
};

std::unique_ptr<Plugin> global_shortcut_plugin();

}  // namespace bc::platform::shell
