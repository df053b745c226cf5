/*
 * Sends each live-pool event by serialising its payload to JSON and passing it to the app handle
 * under the struct's own type name; the handle's result is returned unchanged.
 */
#include "plugins/db/types/live/pool_events.hpp"

#include "platform/shell/app_handle.hpp"

namespace bc::plugins::db::types::live {

Result<void> DbPoolChangesEvent::emit(const platform::shell::AppHandle& app) const {
    return app.emit_type(type_name, json::write(payload));
}

Result<void> DbPoolSnapshotEvent::emit(const platform::shell::AppHandle& app) const {
    return app.emit_type(type_name, json::write(payload));
}

Result<void> DbProjectionInvalidatedEvent::emit(const platform::shell::AppHandle& app) const {
    return app.emit_type(type_name, json::write(payload));
}

}  // namespace bc::plugins::db::types::live
