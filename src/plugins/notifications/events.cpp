/*
 * Turns the journal's events into JSON payloads and passes them to one helper, which maps a record
 * type's name to its registered event name and emits the payload under it. The emitters only shape
 * the payload: a record for a published notification, the bare envelope for an updated one, an
 * array of ids for a removal, null for an invalidation. A type must be in the application's
 * registry before its first send, or the process aborts.
 */
#include "plugins/notifications/events.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/shell/typed_event.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::events {
namespace {

void send(const platform::shell::AppHandle& app, std::string_view type_name, std::string_view tag,
          const Json& payload) {
    const auto name = app.event_registry().event_name(type_name);
    if (!name) {
        // Start-up registers every type; a missing one is a wiring bug.
        std::fputs(fmt::format("event type {} is not registered\n", type_name).c_str(), stderr);
        std::abort();
    }
    if (auto sent = app.emit(*name, payload); !sent) {
        log::warn(log_target, "[{}] failed to emit: {}", tag, sent.error().to_string());
    }
}

}  // namespace

void emit_published(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope,
                    envelope::SystemDelivery delivery) {
    send(app, published_type, "emit_published", json::write(NotificationPublishedEvent{std::move(envelope), delivery}));
}

void emit_updated(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope) {
    // Before :: the compiler looks up only namespaces and types, so the parameter named envelope
    // does not hide the namespace here.
    send(app, updated_type, "emit_updated", envelope::write_json(envelope));
}

void emit_removed(const platform::shell::AppHandle& app, std::vector<envelope::NotificationId> ids) {
    // Returning before the lookup means an empty list cannot abort, even when the type is
    // unregistered.
    if (ids.empty()) return;
    Json payload = Json::array();
    for (auto& id : ids) payload.push_back(std::move(id));
    send(app, removed_type, "emit_removed", payload);
}

Json write_json(const NotificationsInvalidatedEvent&) { return Json(nullptr); }

Json write_json(const NotificationActivatedEvent& event) { return json::write(event.route); }

std::vector<NotificationActivatedEvent> json_samples(json::Tag<NotificationActivatedEvent>) {
    std::vector<NotificationActivatedEvent> out;
    for (auto& route : json_samples(json::Tag<route::NotificationRoute>{})) out.push_back({std::move(route)});
    return out;
}

// Describes the event as an alias of the route because write_json sends the route unwrapped; the
// two must change together.
json::NamedDefinition describe_json(json::Tag<NotificationActivatedEvent>, json::TypeCollection& types) {
    return json::alias_of(json::describe<route::NotificationRoute>(types));
}

json::NamedDefinition describe_json(json::Tag<NotificationsInvalidatedEvent>, json::TypeCollection&) {
    return json::alias_of(json::TypeDesc::unit());
}

void invalidate(const platform::shell::AppHandle& app) {
    send(app, invalidated_type, "invalidate", json::write(NotificationsInvalidatedEvent{}));
}

}  // namespace bc::plugins::notifications::events
