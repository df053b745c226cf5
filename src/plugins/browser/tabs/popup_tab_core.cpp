/*
 * Answers the pop-up code's questions about tabs through a table of callbacks bound to one tab
 * registry. Each callback locks a weak reference when it is called and holds the registry only for
 * that call. Once the registry is gone, lookups come back empty, yes-or-no questions get false and
 * commands do nothing. Most callbacks forward to the registry or the tab store; configuring a
 * window also needs the application's window server.
 */
#include "plugins/browser/tabs/popup_tab_core.hpp"

#include <memory>
#include <optional>
#include <string>

#include "platform/shell/app_handle.hpp"
#include "plugins/browser/popups/tab_core.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/window_decoration/window_decoration.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser::popup_tab_core {
namespace {

namespace cef = platform::cef;

// In the window server of the application of the pop-up's tab registry.
void configure_window(const store::TabRegistry& tabs, const cef::RefPtr<cef::Window>& window) {
    const auto app = tabs.application()->get();
    if (!app || !window) return;
    platform::shell::NativeHandle handle;
    // A handle of 0 is not passed on: the native handle then keeps its default value, and the
    // window is still given to configure_window.
    if (const auto number = window->window_handle(); number != 0) handle.window = number;
    window_decoration::configure_window(app->window_server(), &handle);
}

}  // namespace

void install(const store::RegistryRef& tabs) {
    // Not owning, as the extensions' lookups: a replaced registry is kept
    // (emptied) while an engine callback may still ask it.
    const std::weak_ptr<store::TabRegistry> weak = tabs;
    popups::tab_core::install(popups::tab_core::TabCore{
        .tab_id_by_cef = [weak](std::int32_t id) -> std::optional<std::string> {
            const auto registry = weak.lock();
            return registry ? registry->tab_id_by_cef(id) : std::nullopt;
        },
        .tab_window = [weak](std::string_view id) -> cef::RefPtr<cef::Window> {
            const auto registry = weak.lock();
            return registry ? registry->tab_window(id) : nullptr;
        },
        .is_tab_tearing_down =
            [weak](std::string_view id) {
                // With the registry gone a tab counts neither as tearing down nor as showable, so
                // callers must not take one answer as the opposite of the other.
                const auto registry = weak.lock();
                return registry && registry->is_tab_tearing_down(id);
            },
        .is_tab_showable =
            [weak](std::string_view id) {
                const auto registry = weak.lock();
                return registry && registry->is_tab_showable(id);
            },
        .send_nav_state =
            [weak](std::string_view id) {
                if (const auto registry = weak.lock()) registry->send_nav_state(id);
            },
        .emit_tab_address =
            [weak](std::string_view id) {
                if (const auto registry = weak.lock()) store::emit_tab_address(*registry, id);
            },
        .remove_if_torn_down =
            [weak](std::string_view id) {
                if (const auto registry = weak.lock()) store::remove_if_torn_down(*registry, id);
            },
        .notify_browser_gone =
            [weak] {
                if (const auto registry = weak.lock()) registry->notify_browser_gone();
            },
        .configure_window =
            [weak](const cef::RefPtr<cef::Window>& window) {
                if (const auto registry = weak.lock()) configure_window(*registry, window);
            },
        .application = [weak]() -> events::Application {
            const auto registry = weak.lock();
            // The application is read from the registry at each call and not kept. Pop-up events
            // therefore stop when the registry's application goes and resume when one is set
            // again, without another install.
            return registry ? registry->application()->get() : std::nullopt;
        },
    });
}

}  // namespace bc::plugins::browser::popup_tab_core
