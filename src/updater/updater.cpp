/*
 * Keeps the updater's services and installation record, each behind its own mutex, and ties the
 * updater to the shell. The services are an immutable table that is swapped whole, while the
 * record can be set once.
 */
#include "updater/updater.hpp"

#include "platform/shell/service_state.hpp"

namespace bc::updater::common {

Updater::Updater() : m_services(std::make_shared<const UpdaterServices>()) {}

Updater::Updater(UpdaterServices services) : m_services(std::make_shared<const UpdaterServices>(std::move(services))) {}

// The caller shares ownership, so its table stays alive and unchanged even if set_services swaps
// in another meanwhile.
std::shared_ptr<const UpdaterServices> Updater::services() const {
    std::lock_guard lock(m_services_mutex);
    return m_services;
}

void Updater::set_services(UpdaterServices replacement) {
    auto table = std::make_shared<const UpdaterServices>(std::move(replacement));
    std::lock_guard lock(m_services_mutex);
    m_services = std::move(table);
}

// Null until a record is set. The bare pointer stays good after the lock is released because
// set_installation refuses to replace a record.
const installer::app::Installation* Updater::installation() const {
    std::lock_guard lock(m_installation_mutex);
    return m_installation.get();
}

bool Updater::set_installation(installer::app::Installation record) {
    auto made = std::make_unique<const installer::app::Installation>(std::move(record));
    std::lock_guard lock(m_installation_mutex);
    if (m_installation) return false;
    m_installation = std::move(made);
    return true;
}

void install(platform::shell::Builder& builder, std::shared_ptr<Updater> updater) {
    platform::shell::give_service(builder, std::move(updater));
}

Updater& updater_of(const platform::shell::AppHandle& app) { return platform::shell::service_of<Updater>(app); }

}  // namespace bc::updater::common
