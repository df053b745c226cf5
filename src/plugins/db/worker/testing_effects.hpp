#pragma once

// For tests: write effects that do nothing, for a test to replace the ones it
// watches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/db/worker/mutation_frame.hpp"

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

}  // namespace bc::plugins::db::worker::testing
