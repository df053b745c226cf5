#pragma once

// The two read-only questions a sync cycle asks about a remote folder: the
// recursive listing of a whole root through a filter file, and the probe of
// one path. Both run as rclone async jobs on the caller's thread and observe
// its cancel slot; a cancelled question answers none and sends nothing more.
// Nothing here logs (job outputs and errors may echo request bodies).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rclone/cancel.hpp"
#include "plugins/rclone/client.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::file_sync {

inline constexpr std::string_view listing_too_large = "rclone recursive listing is too large";
inline constexpr std::string_view listing_attention = "rclone recursive listing requires attention";
inline constexpr std::string_view probe_attention = "rclone path probe requires attention";

struct ListEntry {
    std::string path;
    bool is_dir = false;
    friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

struct ListOutput {
    std::vector<ListEntry> list;
};

// A listing is held whole, so it is bounded: entries and the bytes of each
// `Path`. Tests lower them. The job's output is decoded as it is parsed, so
// no tree of the whole listing is ever built.
struct ListingLimits {
    std::size_t max_entries = 1'000'000;
    std::size_t max_path_bytes = 4096;
};

// A completed job's output that is not a listing is "failed to decode rclone
// recursive listing" (with the cause); past `limits`, the too-large text.
// `retry_clean` decides how a failure without counted errors is reported:
// RetryableJob when true, the attention text when false.
Result<std::optional<ListOutput>> list(client::RcloneClient& rc, CancelSlot& cancel, const client::Body& fs,
                                       const std::filesystem::path& filter_file, bool retry_clean,
                                       const ListingLimits& limits = {});

// Some(none) when the path does not exist.
Result<std::optional<std::optional<ListEntry>>> stat(client::RcloneClient& rc, CancelSlot& cancel,
                                                     const client::Body& fs, const std::string& remote);

}  // namespace bc::plugins::rclone::file_sync
