#pragma once

// Web notifications raised by pages (and their service workers): one
// observer, registered with the engine's notification manager once the run
// loop is ready, turns each into a record for the notification centre after
// finding which part of the workspace it belongs to: a context (and the tab
// when known), the messenger tab, or nobody.
//
// Threads: the engine's UI thread. No lock of its own; the tab registry is
// read through the store's copies and the active context as a snapshot.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "plugins/notifications/kinds/cef/types.hpp"

namespace bc::plugins::browser::notifications {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::notifications";

namespace cef = platform::cef;
using plugins::notifications::kinds::cef::types::CefNotificationOwner;

// Registers the observer (declared with the Ready services in
// engine_services.hpp). A second call keeps the first registration.
void init_notification_observer();

// The engine's callback; null when the engine gave no notification.
void on_notification_received(const cef::WebNotification* notification);
// The page closed one it raised: its entry leaves the centre.
void on_notification_closed(const cef::WebNotification& notification);

// The scope the service-worker search matches tabs under: the trimmed
// service-worker scope, else the origin as given.
std::string_view scope_url(const cef::WebNotification& notification);

// Who the notification belongs to: the tab holding the engine browser (a
// pop-up's parent), else the live tabs under the scope.
std::optional<CefNotificationOwner> find_owner(std::int32_t browser_id, std::string_view scope);

namespace testing {
// UI thread: drops the registration and the manager, so the next init
// registers anew.
void reset();
}  // namespace testing

}  // namespace bc::plugins::browser::notifications
