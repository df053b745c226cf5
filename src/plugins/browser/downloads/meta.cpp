/*
 * Creates the record of a new download and derives a download's state from what the engine item
 * reports. The derivation keeps nothing itself: the state derived before comes in as `previous`,
 * and without it neither Pending nor Pause can result.
 */
#include "plugins/browser/downloads/meta/meta.hpp"

#include "plugins/browser/downloads/state.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::browser::downloads::meta {

std::string_view state_name(DownloadState state) {
    switch (state) {
        case DownloadState::Pending: return "Pending";
        case DownloadState::InProgress: return "InProgress";
        case DownloadState::Cancel: return "Cancel";
        case DownloadState::Pause: return "Pause";
        case DownloadState::Finished: return "Finished";
        case DownloadState::Error: return "Error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn about an enumerator without a case.
    return "InProgress";
}

DownloadMeta DownloadMeta::make(std::uint32_t internal_id, std::string profile_id, std::string context_id,
                                DownloadState state, std::string file_name) {
    DownloadMeta m;
    m.id = uuid::new_v4();
    m.profile_id = std::move(profile_id);
    m.context_id = std::move(context_id);
    m.file_name = std::move(file_name);
    m.internal_id = internal_id;
    m.state = state;
    return m;
}

DownloadState download_state(const platform::cef::DownloadItem& item, std::optional<DownloadState> previous) {
    // From Pending the only way out here is a cancel: even a complete item stays Pending until the
    // caller passes another previous state.
    if (previous == DownloadState::Pending) {
        return item.is_canceled() ? DownloadState::Cancel : DownloadState::Pending;
    }
    // The order decides when an item reports several conditions: one both complete and canceled is
    // Finished.
    if (item.is_complete()) return DownloadState::Finished;
    if (item.is_interrupted()) return DownloadState::Error;
    if (item.is_canceled()) return DownloadState::Cancel;
    if (item.is_in_progress()) {
        // Zero speed alone may be a stalled transfer, so it keeps a Pause but never starts one.
        return item.current_speed() == 0 && previous == DownloadState::Pause ? DownloadState::Pause
                                                                             : DownloadState::InProgress;
    }
    log::warn(state::log_target_meta, "download_state: unable to determine state for download item {}", item.id());
    return DownloadState::InProgress;
}

}  // namespace bc::plugins::browser::downloads::meta
