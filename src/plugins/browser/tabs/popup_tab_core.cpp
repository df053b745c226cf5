#include "plugins/browser/tabs/popup_tab_core.hpp"

#include <mutex>

#include "platform/shell/app.hpp"
#include "plugins/browser/popups/tab_core.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/window_decoration/window_decoration.hpp"

namespace bc::plugins::browser::popup_tab_core {
namespace {

namespace cef = platform::cef;

void configure_window(const cef::RefPtr<cef::Window>& window) {
    const auto app = platform::shell::global_app_handle();
    if (!app || !window) return;
    platform::shell::NativeHandle handle;
    if (const auto number = window->window_handle(); number != 0) handle.window = number;
    window_decoration::configure_window(app->window_server(), &handle);
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        popups::tab_core::install(popups::tab_core::TabCore{
            .tab_id_by_cef = [](std::int32_t id) { return store::tab_id_by_cef(id); },
            .tab_window = [](std::string_view id) { return store::tab_window(id); },
            .is_tab_tearing_down = [](std::string_view id) { return store::is_tab_tearing_down(id); },
            .is_tab_showable = [](std::string_view id) { return store::is_tab_showable(id); },
            .send_nav_state = [](std::string_view id) { store::send_nav_state(id); },
            .emit_tab_address = [](std::string_view id) { store::emit_tab_address(id); },
            .remove_if_torn_down = [](std::string_view id) { store::remove_if_torn_down(id); },
            .notify_browser_gone = [] { store::notify_browser_gone(); },
            .configure_window = configure_window,
        });
    });
}

}  // namespace bc::plugins::browser::popup_tab_core
