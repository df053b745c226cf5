#include "plugins/browser/tab_core/application_slot.hpp"

#include <memory>

#include "plugins/browser/tab_core/registry.hpp"

namespace bc::plugins::browser::store {

void ApplicationSlot::set(const platform::shell::AppHandle& app) {
    std::lock_guard lock(m_mutex);
    m_app = app.downgrade();
}

std::optional<platform::shell::AppHandle> ApplicationSlot::get() const {
    std::lock_guard lock(m_mutex);
    return m_app.lock();
}

std::shared_ptr<ApplicationSlot> make_application_slot() { return std::make_shared<ApplicationSlot>(); }

}  // namespace bc::plugins::browser::store
