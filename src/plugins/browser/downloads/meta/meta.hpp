#pragma once

// What the download registry keeps of a download and tells the front end.
// Plain values; DownloadMeta's callback is the engine's, shared (each copy
// holds its own reference).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::downloads::meta {

enum class DownloadState { Pending, InProgress, Cancel, Pause, Finished, Error };

// Written as the variant name.
constexpr auto json_enum(bc::json::Tag<DownloadState>) {
    using S = DownloadState;
    return bc::json::enumeration<S>("DownloadState", {{S::Pending, "Pending"},
                                                      {S::InProgress, "InProgress"},
                                                      {S::Cancel, "Cancel"},
                                                      {S::Pause, "Pause"},
                                                      {S::Finished, "Finished"},
                                                      {S::Error, "Error"}});
}

// The debug text of log lines: the variant name.
std::string_view state_name(DownloadState state);

struct DownloadMeta {
    platform::cef::RefPtr<platform::cef::DownloadItemCallback> callback;
    std::string id;  // a random UUID: the front end's id of the download
    std::string profile_id;
    std::string context_id;
    std::string file_name;
    std::uint32_t internal_id = 0;  // the engine's; unique within one profile
    DownloadState state = DownloadState::Pending;

    // A fresh id and no callback.
    static DownloadMeta make(std::uint32_t internal_id, std::string profile_id, std::string context_id,
                             DownloadState state, std::string file_name);
};

// The state an engine item shows, given the one derived before (none: as if
// neither Pending nor Pause). Warns for an item in no known condition.
DownloadState download_state(const platform::cef::DownloadItem& item, std::optional<DownloadState> previous);

}  // namespace bc::plugins::browser::downloads::meta
