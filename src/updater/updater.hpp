#pragma once

// The self-updater of one run: its update state, the services table it was
// given and the running installation. The composition root makes it before
// the application and keeps it until after the application is gone, as the
// last step (finish_after_shutdown) runs then; the application holds it as a
// service for its commands and start-up steps. Always held by shared_ptr: a
// running download keeps it alive, a scheduled check ends with it.

#include <memory>
#include <mutex>

#include "updater/installation.hpp"
#include "updater/services.hpp"
#include "updater/state.hpp"

namespace bc::platform::shell {
class AppHandle;
class Builder;
}  // namespace bc::platform::shell

namespace bc::updater::common {

class Updater : public std::enable_shared_from_this<Updater> {
public:
    // No configuration entry: self-update stays off.
    Updater();
    explicit Updater(UpdaterServices services);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    UpdateStateCell state;

    std::shared_ptr<const UpdaterServices> services() const;
    // Only while no check or download runs (a test's second table).
    void set_services(UpdaterServices replacement);

    // The running installation, once init found it; null before.
    const installer::app::Installation* installation() const;
    // The first record stays; false when one was set already.
    bool set_installation(installer::app::Installation record);

private:
    mutable std::mutex m_services_mutex;
    std::shared_ptr<const UpdaterServices> m_services;
    mutable std::mutex m_installation_mutex;
    std::unique_ptr<const installer::app::Installation> m_installation;
};

// For the composition root, before the application is built.
void install(platform::shell::Builder& builder, std::shared_ptr<Updater> updater);
// The application's updater; one given none (a test's shell) makes its own,
// with self-update off.
Updater& updater_of(const platform::shell::AppHandle& app);

}  // namespace bc::updater::common
