#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/live/live_events.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::live {

namespace {

constexpr std::string_view emit_log_target = "brindlecourt_lib::plugins::db::live_events";

}  // namespace

void emit_live_events(const platform::shell::AppHandle& app, MutationLiveEvents events) {
    std::vector<std::string> failures;
    for (auto& snapshot : events.snapshots) {
        types::live::DbPoolSnapshotEvent event{std::move(snapshot)};
        if (auto sent = event.emit(app); !sent) {
            failures.push_back(fmt::format("snapshot {}: {}", event.payload.name, sent.error().to_string()));
        }
    }
    if (events.changes) {
        types::live::DbPoolChangesEvent event{std::move(*events.changes)};
        if (auto sent = event.emit(app); !sent) {
            failures.push_back(fmt::format("changes: {}", sent.error().to_string()));
        }
    }
    if (failures.empty()) return;

    // The data is committed; all that is left is to tell the front end that
    // its pools may be stale so that it reads them again.
    types::live::DbProjectionInvalidatedEvent invalidated{
        {fmt::format("DB projection event delivery failed: {}", fmt::join(failures, "; "))}};
    log::error(emit_log_target, "[db] {}", invalidated.payload.reason);
    if (auto sent = invalidated.emit(app); !sent) {
        log::error(emit_log_target, "[db] failed to emit projection invalidation: {}", sent.error().to_string());
    }
}

}  // namespace bc::plugins::db::live
