/*
 * Builds the JSON body of a bisync job from a request, and picks the paired backup locations for a
 * resync after a filter change. Options that the running release lacks are left out of the body,
 * so one request can give different bodies on different daemons. filter_resync_mode supplies the
 * two locations that a FilterResync request carries into bisync_payload. Both fail with a message
 * instead of returning a partial result.
 */
#include "plugins/rclone/file_sync/bisync.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "plugins/rclone/connection.hpp"

namespace bc::plugins::rclone::file_sync::root {

namespace {

// JSON text must be UTF-8, so a path that is not is refused here and not passed on to the
// serializer.
Result<std::string> text_of(const std::filesystem::path& path) {
    auto text = path_string(path);
    if (!text) return fail("rclone sync path is not valid UTF-8");
    return text;
}

Result<std::string> random_v4() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has until all 16 are filled.
        const auto n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("failed to read random bytes");
        got += static_cast<std::size_t>(n);
    }
    // Sets the version digit to 4 and the variant bits to binary 10: a byte 0xab becomes 0x4b
    // here, and 0xff becomes 0xbf in the next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

Result<nlohmann::json> bisync_payload(const BisyncRequest& request, const process::RcloneCapabilities& capabilities) {
    const auto full = capabilities.bisync_options;
    // With _async the daemon answers at once with a job id, and the outcome is polled later.
    // checkAccess makes the run depend on the marker file being present on both sides.
    nlohmann::json body = {
        {"path1", BC_TRY(text_of(request.local_root))},
        {"path2", request.path2},
        {"workdir", BC_TRY(text_of(request.work_dir))},
        {"filtersFile", BC_TRY(text_of(request.filter_file))},
        {"checkAccess", true},
        {"checkFilename", "RCLONE_TEST"},
        {"checkSync", "true"},
        {"maxDelete", max_delete_percent},
        {"force", false},
        {"_async", true},
    };
    body["_config"] = full ? nlohmann::json{{"Retries", 3}, {"RetriesInterval", "5s"}, {"LowLevelRetries", 10}}
                           : nlohmann::json{{"LowLevelRetries", 10}};
    if (full) {
        body["compare"] = "size";
        body["resilient"] = true;
        body["recover"] = true;
        body["maxLock"] = "2m";
        body["conflictResolve"] = "none";
        body["conflictLoser"] = "num";
        body["createEmptySrcDirs"] = true;
    }
    // Without the full option set the preferred side cannot be named, so prefer_path2 has no
    // effect on the body.
    const auto resync = [&](bool prefer_path2) {
        body["resync"] = true;
        if (full) body["resyncMode"] = prefer_path2 ? "path2" : "path1";
    };
    if (const auto* dry = std::get_if<DryRunResync>(&request.mode)) {
        resync(dry->prefer_path2);
        body["dryRun"] = true;
    } else if (const auto* real = std::get_if<Resync>(&request.mode)) {
        // dryRun is written out as false here, while a normal run and a filter resync carry no
        // dryRun key at all.
        resync(real->prefer_path2);
        body["dryRun"] = false;
    } else if (const auto* filter = std::get_if<FilterResync>(&request.mode)) {
        // A filter change always resyncs with path1, the local side, as the preferred one.
        resync(false);
        // Without this capability the filter resync still runs, just with no backup keys.
        if (capabilities.bisync_backup_dirs) {
            body["backupDir1"] = BC_TRY(text_of(filter->local_backup));
            body["backupDir2"] = filter->remote_backup;
        }
    }
    return body;
}

Result<FilterBackups> filter_resync_mode(const PreparedSyncRoot& root, std::string_view context_id) {
    // A bare name such as "bisync-work" has no parent, so there would be no state folder to put
    // the backups in.
    if (!root.work_dir.has_parent_path() || !root.work_dir.has_filename()) return fail("invalid rclone workdir");
    const auto id = BC_TRY(random_v4());
    // Both sides use the same id, so the local and remote halves of one backup can be matched by
    // name.
    return FilterBackups{root.work_dir.parent_path() / "backups" / id,
                         connection::library_fs(fmt::format("{}{}/{}", remote_backups_prefix, context_id, id))};
}

}  // namespace bc::plugins::rclone::file_sync::root
