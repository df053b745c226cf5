/*
 * Builds the set of callbacks through which the downloads ask about tabs, and hands it over in one
 * move. The callbacks that query the registry hold it by shared pointer, so it lives at least as
 * long as they do. Apart from fetching the application slot, nothing is asked at install time: the
 * answers are looked up at each call.
 */
#include "plugins/browser/download_services/download_services.hpp"

#include "platform/cef/engine.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/tab_core/registry.hpp"

namespace bc::plugins::browser::download_services {

void install(downloads::state::Registries& downloads, std::shared_ptr<store::TabRegistry> tabs, Settings settings) {
    namespace state = downloads::state;
    state::Services s;
    s.blocks_new_work = std::move(settings.blocks_new_work);
    s.store_package_host = std::move(settings.store_package_host);
    // Copies the two ids into the downloads' own answer type; a tab the registry has no owner for
    // gives nothing.
    s.tab_owner = [tabs](std::string_view id) -> std::optional<state::TabOwnerAnswer> {
        auto owner = tabs->tab_owner(id);
        if (!owner) return std::nullopt;
        return state::TabOwnerAnswer{owner->profile_id, owner->context_id};
    };
    s.is_agent_read = [tabs](std::string_view id) { return tabs->is_agent_read(id); };
    s.register_tab_download = [tabs](std::string_view id, std::string key) {
        tabs->register_tab_download(id, std::move(key));
    };
    s.remove_tab_download = [tabs](std::string_view id, std::string_view key) { tabs->remove_tab_download(id, key); };
    s.should_report_download_only = [tabs](std::string_view id) { return tabs->should_report_download_only(id); };
    s.active_context = [] { return active_context::get_active_context(); };
    s.notify_browser_gone = [tabs] { tabs->notify_browser_gone(); };
    // The slot is fetched once, but read at each call, so the answer follows what it holds then.
    s.application = [slot = tabs->application()] { return slot->get(); };
    // Stock Chromium installs no extension-store package.
    s.extension_manager_present = [] { return platform::cef::cef_extension_manager_get_global() != nullptr; };
    downloads.install(std::move(s));
}

}  // namespace bc::plugins::browser::download_services
