/*
 * Builds the set of per-tab browser services around one tab registry and keeps one such set
 * installed for the process. make_services creates the services and hooks them to the registry's
 * release, view and move events, so that tab state is dropped or moved along with the tab. install
 * puts a ready record in the slot and points the registry store and the popup tab core at the same
 * registry. installed returns the current record, building one on first use if none was put there.
 * The slot's mutex guards each read and replacement of the record.
 */
#include "plugins/browser/tabs/services.hpp"

#include <mutex>

#include "plugins/browser/download_services/download_services.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/tabs/popup_tab_core.hpp"

namespace bc::plugins::browser::services {
namespace {

// The one slot of the record; what it holds is made by whoever installs it.
struct InstalledServices {
    std::mutex mutex;
    ServicesRef services;
};

InstalledServices& installed_services() {
    static auto* slot = new InstalledServices();  // left for the process: tabs may be built during exit
    return *slot;
}

}  // namespace

ServicesRef make_services(store::RegistryRef tabs) {
    // What the record's services send goes to the application of its registry.
    const events::ApplicationSource application = [slot = tabs->application()] { return slot->get(); };
    auto passwords = std::make_shared<password_manager::PasswordManager>();
    auto offers = std::make_shared<password_manager::offers::Offers>(passwords, application);
    auto audio = std::make_shared<extensions::audio_state::AudioStates>(application);
    auto menus = std::make_shared<menu_budgets::MenuBudgets>();
    // The listeners hold weak pointers, so the registry does not keep these services alive; an
    // event that comes after a service is gone skips it, and a successful lock keeps it alive for
    // the call.
    const auto listener = tabs->add_release_listener(
        [offers = std::weak_ptr<const password_manager::offers::Offers>(offers),
         audio = std::weak_ptr<const extensions::audio_state::AudioStates>(audio),
         menus = std::weak_ptr<const menu_budgets::MenuBudgets>(menus)](std::string_view id) {
            if (const auto live = audio.lock()) live->forget_tab(id);
            if (const auto live = offers.lock()) live->forget_tab(id);
            if (const auto live = menus.lock()) live->forget_tab(id);
            // Not tied to a service of this record, so it runs even when all three weak pointers
            // have expired.
            agent_read::load_wait::forget(id);
        });
    auto streams = std::make_shared<stream::TabStreams>(tabs);
    const auto view_listener = tabs->add_view_listener(store::ViewListener{
        .left =
            [weak = std::weak_ptr<stream::TabStreams>(streams)](std::string_view id, std::string_view reason) {
                if (const auto live = weak.lock()) live->tab_left_view(id, reason);
            },
        .resized =
            [weak = std::weak_ptr<stream::TabStreams>(streams)](std::string_view id) {
                if (const auto live = weak.lock()) live->viewport_changed(id);
            },
    });
    auto downloads = std::make_shared<downloads::state::Registries>();
    download_services::install(*downloads, tabs);
    const auto move_listener = tabs->add_move_listener(
        [weak = std::weak_ptr<downloads::state::Registries>(downloads)](std::string_view from, std::string_view to) {
            if (const auto live = weak.lock()) downloads::controller::reassign_tab(*live, from, to);
        });
    // The custom deleter ties the three listeners to the record's lifetime. It holds its own
    // reference to the registry, which therefore outlives the removal calls, and it unhooks the
    // listeners before the record's members are released.
    std::shared_ptr<BrowserServices> services(new BrowserServices(),
                                              [listener, view_listener, move_listener, tabs](BrowserServices* gone) {
                                                  tabs->remove_release_listener(listener);
                                                  tabs->remove_view_listener(view_listener);
                                                  tabs->remove_move_listener(move_listener);
                                                  delete gone;
                                              });
    services->favicons = std::make_shared<favicon::Favicons>(application);
    services->permission_prompts = std::make_shared<permission_prompts::PermissionPrompts>(tabs);
    services->site_permissions = std::make_shared<site_permissions::SitePermissions>(tabs);
    services->request_contexts = std::make_shared<request_context::RequestContexts>();
    services->passwords = std::move(passwords);
    services->password_offers = std::move(offers);
    services->extension_cache = std::make_shared<extensions::cache::ExtensionCache>();
    services->audio_states = std::move(audio);
    services->menu_budgets = std::move(menus);
    services->streams = std::move(streams);
    services->downloads = std::move(downloads);
    // Must come before the next line, which moves from tabs and leaves it null.
    services->application = tabs->application();
    services->tabs = std::move(tabs);
    return services;
}

// A null record is ignored and leaves the installed one in place.
void install(ServicesRef services) {
    if (!services) return;
    auto tabs = services->tabs;
    {
        auto& slot = installed_services();
        std::lock_guard lock(slot.mutex);
        // If the slot held the last reference to the earlier record, its deleter runs here with
        // the mutex held, so removing listeners must not lead back into installed().
        slot.services = std::move(services);
    }
    store::install_registry(tabs);
    popup_tab_core::install(tabs);
}

ServicesRef installed() {
    auto& slot = installed_services();
    // Held through the build so that simultaneous first callers share one record. The mutex is not
    // recursive, so nothing called from here may call install() or installed().
    std::lock_guard lock(slot.mutex);
    // Over the registry the tab core already uses, so that both agree.
    if (!slot.services) {
        slot.services = make_services(store::installed_registry());
        popup_tab_core::install(slot.services->tabs);
    }
    return slot.services;
}

}  // namespace bc::plugins::browser::services
