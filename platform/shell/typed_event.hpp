#pragma once

// Sending a typed event by its payload type: the event's name is the one the
// registry holds for the type's own name (its record table's name, or
// `json_type_name` for a type with JSON of its own), and its payload is the
// type's JSON. A type the registry does not know is not sent and fails with
// "event type {} is not registered".

#include <string_view>
#include <utility>

#include "platform/shell/app_handle.hpp"
#include "util/json_record.hpp"

namespace bc::platform::shell {

template <class T>
concept NamedJsonType = requires {
    { json_type_name(json::Tag<T>{}) } -> std::convertible_to<std::string_view>;
};

// The name under which a payload type is registered.
template <class T>
constexpr std::string_view event_type_name() {
    if constexpr (NamedJsonType<T>) {
        return json_type_name(json::Tag<T>{});
    } else if constexpr (json::HasRecord<T>) {
        return json_record(json::Tag<T>{}).name;
    } else {
        static_assert(sizeof(T) == 0, "an event payload type needs a record table or a json_type_name");
    }
}

// To every web view; any thread.
template <class T>
Result<void> emit_record(const AppHandle& app, const T& event) {
    return app.emit_type(event_type_name<T>(), json::write(event));
}

// To the web views labelled (or in a window labelled) `label`; any thread.
template <class T>
Result<void> emit_record_to(const AppHandle& app, std::string_view label, const T& event) {
    const auto name = app.event_registry().event_name(event_type_name<T>());
    if (!name) return fail("event type {} is not registered", event_type_name<T>());
    return app.emit_to(label, *name, json::write(event));
}

}  // namespace bc::platform::shell
