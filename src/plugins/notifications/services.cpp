/*
 * Keeps one route and two callbacks behind locks and passes the application's services to the
 * shell's service state. The callbacks are held by shared pointer, so a caller copies the pointer
 * under the lock and calls after letting it go.
 */
#include "plugins/notifications/services.hpp"

#include "platform/shell/service_state.hpp"

namespace bc::plugins::notifications {

std::optional<route::NotificationRoute> LaunchRoute::offer(route::NotificationRoute route) {
    std::lock_guard lock(m_mutex);
    // The flag is tested under the lock that take() sets it under, so a route is either returned
    // here or found by take(), never lost between the two.
    if (m_listening) return route;
    m_route = std::move(route);
    return std::nullopt;
}

std::optional<route::NotificationRoute> LaunchRoute::take() {
    std::lock_guard lock(m_mutex);
    m_listening = true;
    std::optional<route::NotificationRoute> taken;
    taken.swap(m_route);
    return taken;
}

void CenterHooks::set_dismissal_listener(DismissalListener listener) {
    // An empty function becomes a null pointer, so users test only the pointer.
    auto next = listener ? std::make_shared<const DismissalListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(m_mutex);
    m_listener = std::move(next);
}

std::shared_ptr<const DismissalListener> CenterHooks::dismissal_listener() const {
    std::lock_guard lock(m_mutex);
    return m_listener;
}

void CenterHooks::set_after_classify(std::function<void()> hook) {
    auto next = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(m_mutex);
    m_after_classify = std::move(next);
}

void CenterHooks::after_classify() const {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(m_mutex);
        // This copy keeps the hook alive while it runs, even when another thread replaces it.
        hook = m_after_classify;
    }
    if (hook) (*hook)();
}

void install(platform::shell::Builder& builder, std::shared_ptr<NotificationServices> services) {
    platform::shell::give_service(builder, std::move(services));
}

NotificationServices& services_of(const platform::shell::AppHandle& app) {
    return platform::shell::service_of<NotificationServices>(app);
}

}  // namespace bc::plugins::notifications
