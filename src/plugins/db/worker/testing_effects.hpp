#pragma once

// For tests: write effects that do nothing, for a test to replace the ones it
// watches, and the pool changes of live events as lines to compare.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/types/live/pool_events.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::worker::testing {

inline WriteEffects silent_write_effects() {
    WriteEffects e;
    e.apply_profile_binding_updates = [](std::vector<active_context::ProfileBinding>) {};
    e.update_consent = [](const platform::shell::AppHandle&, std::uint8_t) {};
    e.emit_live_events = [](const platform::shell::AppHandle&, live::MutationLiveEvents) {};
    e.spawn_embedding_jobs = [](platform::shell::AppHandle, auto) {};
    e.cancel_embedding_jobs = [](platform::shell::AppHandle, auto) {};
    e.switch_file_watcher = [](const platform::shell::AppHandle&, std::optional<std::string>) {};
    e.switch_active_context = [](const std::optional<std::string>&) { return true; };
    e.deliver_deferred = [](const platform::shell::AppHandle&) {};
    e.retain_active_context = [](const platform::shell::AppHandle&) {};
    e.invalidate_notifications = [](const platform::shell::AppHandle&) {};
    return e;
}

// One "{pool} {op} {id} {source}" line per pool change that `events` carries.
inline std::vector<std::string> pool_change_lines(const live::MutationLiveEvents& events) {
    std::vector<std::string> out;
    if (!events.changes) return out;
    for (const auto& set : events.changes->sets) {
        for (const auto& change : set.changes) {
            auto row = bc::json::parse(types::live::to_json_text(change));
            if (!row) continue;
            out.push_back(fmt::format("{} {} {} {}", set.name, row->value("__op__", ""), row->value("id", ""),
                                      row->value("__source__", "")));
        }
    }
    return out;
}

}  // namespace bc::plugins::db::worker::testing
