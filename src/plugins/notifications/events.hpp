#pragma once

// The journal's events for the front end, sent to every window under the
// names registered for their record types. Each runs on the caller's thread,
// holds no lock of ours and never waits for the main thread; a failed send
// is one warning ("[emit_published] failed to emit: {}" and so on) and is
// forgotten. A record type missing from the registry is a start-up wiring
// fault: the process stops with "event type {} is not registered".

#include <string_view>
#include <vector>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/route.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::events {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::events";

// {"envelope": ..., "systemDelivery": ...}: what the center did with the
// notification on the system's side comes with it.
struct NotificationPublishedEvent {
    envelope::NotificationEnvelope envelope;
    envelope::SystemDelivery system_delivery = envelope::SystemDelivery::NotAddressed;
};

constexpr auto json_record(json::Tag<NotificationPublishedEvent>) {
    using namespace bc::json;
    using R = NotificationPublishedEvent;
    return record<R>("NotificationPublishedEvent", Unknown::Ignore, field("envelope", &R::envelope),
                     field("systemDelivery", &R::system_delivery));
}

// The payload of "notification-activated-event", sent to the window "main"
// only: written as the route itself.
struct NotificationActivatedEvent {
    route::NotificationRoute route;
};
Json write_json(const NotificationActivatedEvent& event);
constexpr std::string_view json_type_name(json::Tag<NotificationActivatedEvent>) {
    return "NotificationActivatedEvent";
}
json::NamedDefinition describe_json(json::Tag<NotificationActivatedEvent>, json::TypeCollection& types);
std::vector<NotificationActivatedEvent> json_samples(json::Tag<NotificationActivatedEvent>);

inline constexpr std::string_view published_type = json::type_name<NotificationPublishedEvent>();
inline constexpr std::string_view updated_type = "NotificationUpdatedEvent";
inline constexpr std::string_view removed_type = "NotificationRemovedEvent";

// The payload of "notifications-invalidated-event": written as null.
struct NotificationsInvalidatedEvent {};
Json write_json(const NotificationsInvalidatedEvent&);
constexpr std::string_view json_type_name(json::Tag<NotificationsInvalidatedEvent>) {
    return "NotificationsInvalidatedEvent";
}
json::NamedDefinition describe_json(json::Tag<NotificationsInvalidatedEvent>, json::TypeCollection&);
inline constexpr std::string_view invalidated_type = json_type_name(json::Tag<NotificationsInvalidatedEvent>{});

// {"envelope": ..., "systemDelivery": ...}.
void emit_published(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope,
                    envelope::SystemDelivery delivery);
// The envelope itself.
void emit_updated(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope);
// A bare array of ids; an empty list sends, looks up and logs nothing.
void emit_removed(const platform::shell::AppHandle& app, std::vector<envelope::NotificationId> ids);
// Null: the visible set changed as a whole.
void invalidate(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::notifications::events
