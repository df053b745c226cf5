#pragma once

// The notification state of one application: the journal, the localized
// texts, the toast icons' files, the order and lane of its toasts, the
// launch route waiting for the front end and the listener of dismissals.
// The composition root (lib/run.cpp) makes it and hands it to the
// application as managed state; an application given none (the shell of a
// test or a tool) gets one of its own at its first use, so each test's shell
// starts empty.
//
// Threads: any; each part guards its own data.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/image_cache.hpp"
#include "plugins/notifications/route.hpp"
#include "plugins/notifications/store.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "plugins/notifications/templates.hpp"

namespace bc::platform::shell {
class AppHandle;
class Builder;
}  // namespace bc::platform::shell

namespace bc::plugins::notifications {

// How the person let an entry go: closed it, or opened it (clicked it).
enum class Dismissal : std::uint8_t { Closed, Activated };
using DismissalListener = std::function<void(std::span<const envelope::NotificationId>, Dismissal)>;

// The launch route until the front end listens; afterwards nothing waits.
class LaunchRoute {
public:
    // The route when the front end listens (to send now); otherwise it is
    // kept, in place of an earlier one, and nothing is returned.
    std::optional<route::NotificationRoute> offer(route::NotificationRoute route);
    // Marks the front end as listening and gives the kept route once.
    std::optional<route::NotificationRoute> take();

private:
    std::mutex m_mutex;
    std::optional<route::NotificationRoute> m_route;
    bool m_listening = false;
};

// The one listener of the centre's dismissals, and the test hook inside a
// publication; both called outside every lock.
class CenterHooks {
public:
    void set_dismissal_listener(DismissalListener listener);
    std::shared_ptr<const DismissalListener> dismissal_listener() const;
    void set_after_classify(std::function<void()> hook);
    void after_classify() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const DismissalListener> m_listener;
    std::shared_ptr<const std::function<void()>> m_after_classify;
};

struct NotificationServices {
    store::NotificationStore journal;
    templates::Templates templates;
    image_cache::ImageCache images;
    // Shared with the toast jobs under way, which may end after the rest.
    std::shared_ptr<system_toast::ToastWork> toasts = system_toast::make_toast_work();
    LaunchRoute launch_route;
    CenterHooks center_hooks;
};

// Gives the application being built its services (the composition root).
void install(platform::shell::Builder& builder, std::shared_ptr<NotificationServices> services);
// The application's services, made at the first call when none were given.
NotificationServices& services_of(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::notifications
