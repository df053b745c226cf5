#include "plugins/browser/tabs/services.hpp"

#include <mutex>

#include "plugins/browser/tab_core/records.hpp"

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

ServicesRef make_services() {
    auto passwords = std::make_shared<password_manager::PasswordManager>();
    auto offers = std::make_shared<password_manager::offers::Offers>(passwords);
    auto audio = std::make_shared<extensions::audio_state::AudioStates>();
    auto menus = std::make_shared<menu_budgets::MenuBudgets>();
    const auto listener = store::add_release_listener(
        [offers = std::weak_ptr<const password_manager::offers::Offers>(offers),
         audio = std::weak_ptr<const extensions::audio_state::AudioStates>(audio),
         menus = std::weak_ptr<const menu_budgets::MenuBudgets>(menus)](std::string_view id) {
            if (const auto live = audio.lock()) live->forget_tab(id);
            if (const auto live = offers.lock()) live->forget_tab(id);
            if (const auto live = menus.lock()) live->forget_tab(id);
        });
    std::shared_ptr<BrowserServices> services(new BrowserServices(), [listener](BrowserServices* gone) {
        store::remove_release_listener(listener);
        delete gone;
    });
    services->favicons = std::make_shared<favicon::Favicons>();
    services->permission_prompts = std::make_shared<permission_prompts::PermissionPrompts>();
    services->site_permissions = std::make_shared<site_permissions::SitePermissions>();
    services->request_contexts = std::make_shared<request_context::RequestContexts>();
    services->passwords = std::move(passwords);
    services->password_offers = std::move(offers);
    services->extension_cache = std::make_shared<extensions::cache::ExtensionCache>();
    services->audio_states = std::move(audio);
    services->menu_budgets = std::move(menus);
    return services;
}

void install(ServicesRef services) {
    auto& slot = installed_services();
    std::lock_guard lock(slot.mutex);
    slot.services = std::move(services);
}

ServicesRef installed() {
    auto& slot = installed_services();
    std::lock_guard lock(slot.mutex);
    if (!slot.services) slot.services = make_services();
    return slot.services;
}

}  // namespace bc::plugins::browser::services
