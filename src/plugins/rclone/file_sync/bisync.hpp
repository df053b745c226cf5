#pragma once

// The parameters of one bisync job of a root, by mode and by what the
// running release offers, and the backup locations of a filter change. The
// remote sides are named remotes ("brindlecourt-library:..."), so no body
// carries a credential.

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "plugins/rclone/process.hpp"
#include "plugins/rclone/file_sync/root.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::file_sync::root {

inline constexpr std::string_view remote_backups_prefix = "brindlecourt/v1/sync-backups/";
inline constexpr std::int64_t max_delete_percent = 100;

struct DryRunResync {
    bool prefer_path2 = false;
};
struct Resync {
    bool prefer_path2 = false;
};
struct Normal {};
struct FilterResync {
    std::filesystem::path local_backup;
    std::string remote_backup;
};
using BisyncMode = std::variant<DryRunResync, Resync, Normal, FilterResync>;

struct BisyncRequest {
    std::filesystem::path local_root;
    std::filesystem::path work_dir;
    std::filesystem::path filter_file;
    BisyncMode mode;
    // The remote root's fs.
    std::string path2;
};

// "rclone sync path is not valid UTF-8" for a local path that is not.
Result<nlohmann::json> bisync_payload(const BisyncRequest& request, const process::RcloneCapabilities& capabilities);

struct FilterBackups {
    std::filesystem::path local;
    std::string remote;
};
// A fresh v4 UUID X: the state folder's backups/X and the library's
// sync-backups/<context>/X; "invalid rclone workdir" when the work folder has
// no parent.
Result<FilterBackups> filter_resync_mode(const PreparedSyncRoot& root, std::string_view context_id);

}  // namespace bc::plugins::rclone::file_sync::root
