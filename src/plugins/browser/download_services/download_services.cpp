#include "plugins/browser/download_services/download_services.hpp"

#include <atomic>

#include "platform/cef/engine.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/tab_core/records.hpp"

namespace bc::plugins::browser::download_services {
namespace {

std::atomic<bool> g_installed{false};

}  // namespace

void install(Settings settings) {
    g_installed = true;
    namespace state = downloads::state;
    state::Services s;
    s.blocks_new_work = std::move(settings.blocks_new_work);
    s.store_package_host = std::move(settings.store_package_host);
    s.tab_owner = [](std::string_view id) -> std::optional<state::TabOwnerAnswer> {
        auto owner = store::tab_owner(id);
        if (!owner) return std::nullopt;
        return state::TabOwnerAnswer{owner->profile_id, owner->context_id};
    };
    s.is_agent_read = [](std::string_view id) { return store::is_agent_read(id); };
    s.register_tab_download = [](std::string_view id, std::string key) {
        store::register_tab_download(id, std::move(key));
    };
    s.remove_tab_download = [](std::string_view id, std::string_view key) { store::remove_tab_download(id, key); };
    s.should_report_download_only = [](std::string_view id) { return store::should_report_download_only(id); };
    s.active_context = [] { return active_context::get_active_context(); };
    s.notify_browser_gone = [] { store::notify_browser_gone(); };
    // Stock Chromium installs no extension-store package.
    s.extension_manager_present = [] { return platform::cef::cef_extension_manager_get_global() != nullptr; };
    state::install(std::move(s));
}

void install_defaults_once() {
    if (g_installed.exchange(true)) return;
    install({});
}

}  // namespace bc::plugins::browser::download_services
