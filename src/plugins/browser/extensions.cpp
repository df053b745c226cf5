/*
 * Asks the engine's global extension manager to close a browser's extension pop-ups and logs how
 * many it closed; without a manager it logs a warning and returns, so callers need no check of
 * their own.
 */
#include "plugins/browser/extensions.hpp"

#include "platform/cef/engine.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::extensions::manager {

void close_all_popups_for_tab(const platform::cef::RefPtr<platform::cef::Browser>& browser) {
    auto manager = platform::cef::cef_extension_manager_get_global();
    if (!manager) {
        log::warn(log_target, "[extensions] close_all_popups_for_tab: extension_manager_get_global returned None");
        return;
    }
    const int closed = manager->close_all_popups_for_browser(browser);
    log::debug(log_target, "[extensions] close_all_popups_for_tab: closed {} popup(s)", closed);
}

}  // namespace bc::plugins::browser::extensions::manager
