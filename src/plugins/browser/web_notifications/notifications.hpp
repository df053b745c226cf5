#pragma once

// Web notifications raised by pages (and their service workers): one
// observer, registered with the engine's notification manager once the run
// loop is ready, turns each into a record for the notification centre after
// finding which part of the workspace it belongs to: a context (and the tab
// when known), the messenger tab, or nobody.
//
// Threads: the engine's UI thread (see WebNotifications); the tab registry
// is read through the store's copies and the active context as a snapshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/notifications/kinds/cef/types.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::notifications {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::notifications";

namespace cef = platform::cef;
using plugins::notifications::kinds::cef::types::CefNotificationOwner;

// The pages' notifications of one application: the observer's registration
// with the engine's notification manager and the centre's ids of what pages
// raised. Made once by the composition root (and left alive at exit: engine
// objects are released on the UI thread only); tests make their own. UI
// thread; the raised table has a lock of its own (the centre's dismissals
// come from any thread).
class WebNotifications {
public:
    // The owners of what pages raise are looked up among `tabs`.
    WebNotifications(platform::shell::WeakAppHandle app, std::shared_ptr<store::TabRegistry> tabs);
    // Drops the registration and the centre's dismissal listener. UI thread.
    ~WebNotifications();
    WebNotifications(const WebNotifications&) = delete;
    WebNotifications& operator=(const WebNotifications&) = delete;

    // Registers the observer (one of the Ready services of
    // engine_services.hpp). A second call keeps the first registration.
    void init_observer();

    // The engine's callback; null when the engine gave no notification.
    void on_received(const cef::WebNotification* notification);
    // The page closed one it raised: its entry leaves the centre.
    void on_closed(const cef::WebNotification& notification);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The scope the service-worker search matches tabs under: the trimmed
// service-worker scope, else the origin as given.
std::string_view scope_url(const cef::WebNotification& notification);

// Who the notification belongs to: the tab holding the engine browser (a
// pop-up's parent), else the live tabs under the scope.
std::optional<CefNotificationOwner> find_owner(store::TabRegistry& tabs, std::int32_t browser_id,
                                               std::string_view scope);

}  // namespace bc::plugins::browser::notifications
