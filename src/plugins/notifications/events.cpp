#include "plugins/notifications/events.hpp"

#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::events {

void invalidate(const platform::shell::AppHandle& app) {
    auto emitted = app.emit(invalidated_event, Json());
    if (!emitted) {
        log::warn("brindlecourt_lib::plugins::notifications::events", "[invalidate] failed to emit {}: {}",
                  invalidated_event, emitted.error().to_string());
    }
}

}  // namespace bc::plugins::notifications::events
