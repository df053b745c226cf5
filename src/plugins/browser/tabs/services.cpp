#include "plugins/browser/tabs/services.hpp"

#include <mutex>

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
    auto services = std::make_shared<BrowserServices>();
    services->favicons = std::make_shared<favicon::Favicons>();
    services->permission_prompts = std::make_shared<permission_prompts::PermissionPrompts>();
    services->site_permissions = std::make_shared<site_permissions::SitePermissions>();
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
