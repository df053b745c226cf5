#pragma once

// For tests: an application's event registry filled with the typed events as
// start-up fills it, so that events sent by type go out under their names.

#include "bindings/events.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::bindings::testing {

inline Result<void> register_typed_events(const platform::shell::AppHandle& app) {
    auto events = BC_TRY(build_event_registry());
    for (const auto& entry : events.entries()) {
        BC_TRY(app.event_registry().insert(entry.type_name, entry.event_name));
    }
    return {};
}

}  // namespace bc::bindings::testing
