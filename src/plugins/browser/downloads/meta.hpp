#pragma once

// What the download registry keeps of a download and tells the front end.
// Plain values.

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

}  // namespace bc::plugins::browser::downloads::meta
