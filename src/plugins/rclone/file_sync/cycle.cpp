/*
 * Takes a root from its prepared phase through at most two bisync paths to a committed record.
 * run_root_cycle makes the local folder and branches on prepared.phase: New goes to bootstrap, the
 * rest to sync_existing_root, which hands a filter change to apply_filter_change. These share
 * run_bisync, which starts a job and waits for it. An empty or false step result means cancelled
 * and becomes a quiet success, while an error passes up through BC_TRY. Where a record is
 * committed, verify_synced_root comes first and reports a cancel as an error, so no commit can
 * follow it.
 */
#include "plugins/rclone/file_sync/cycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/os/fs/fs.hpp"
#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/file_sync/access.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::rclone::file_sync {

namespace {

using client::Body;
using root::Phase;
using root::PreparedSyncRoot;

constexpr std::string_view marker_dir = ".brindlecourt-sync";

bool should_stop(const RootCycle& c) { return session_should_stop(c.state, c.auth, c.user_id, c.snapshot, c.cancel); }

Result<std::string> local_text(const PreparedSyncRoot& prepared) { return root::path_string(prepared.local_root); }

// A folder at the marker's path does not count, and the path has to match exactly.
bool has_marker_file(const ListOutput& listing) {
    return std::any_of(listing.list.begin(), listing.list.end(),
                       [](const ListEntry& e) { return !e.is_dir && e.path == root::access_marker_path; });
}

// filters.txt as the next run will use it (at most 64 KiB).
Result<std::string> read_filters(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO, and O_CLOEXEC keeps the
    // descriptor out of processes started meanwhile.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return fail(platform::os::fs::OsError::from_errno(errno).message);
    // Asks for one byte more than the limit, so that a file of exactly 65536 bytes passes and a
    // read of 65537 shows that it is too long, without reading the rest.
    auto bytes = platform::os::fs::read_up_to(fd.get(), root::max_state_file_bytes + 1);
    if (!bytes) return fail(bytes.error().message);
    if (bytes->size() > root::max_state_file_bytes) return fail("failed to read rclone sync filters");
    return std::move(*bytes);
}

// Ok(false): cancelled, the cycle ends quietly.
Result<bool> seed_access_marker(const RootCycle& c, const PreparedSyncRoot& prepared, const std::string& remote) {
    // The order matters: the copy below needs the local marker as its source. A cancel between the
    // steps leaves the earlier ones in place.
    if (!BC_TRY(write_local_access_marker(prepared.local_root, c.cancel))) return false;
    if (!BC_TRY(c.rc.mkdir(c.cancel, Body(remote), std::string(marker_dir)))) return false;
    auto source = root::path_string(prepared.local_root);
    if (!source) return fail("rclone sync source path is not valid UTF-8");
    const std::string marker(root::access_marker_path);
    return c.rc.copy_file(c.cancel, *source, marker, Body(remote), marker);
}

// Until seed_access_marker runs, this only reads, so a refusal by the checks or the decision
// leaves the files of both sides as they were.
Result<void> bootstrap(const RootCycle& c, PreparedSyncRoot& prepared, const std::string& local,
                       const std::string& remote, const std::string& library, const std::string& root_key) {
    if (root::workdir_has_error_listing(prepared.work_dir)) {
        return fail("rclone bootstrap state requires user attention");
    }
    auto local_listing = BC_TRY(list(c.rc, c.cancel, Body(local), prepared.filter_file, true, c.limits));
    if (!local_listing) return {};
    // The outer result is empty when cancelled, the inner one when nothing exists at the path. A
    // missing remote root is no error: remote_listing stays empty and the decision treats that
    // side as having no files.
    auto probe = BC_TRY(stat(c.rc, c.cancel, Body(library), prepared.remote_root));
    if (!probe) return {};
    ListOutput remote_listing;
    if (*probe) {
        if (!(*probe)->is_dir) return fail("rclone remote root is not a directory");
        auto listed = BC_TRY(list(c.rc, c.cancel, Body(remote), prepared.filter_file, true, c.limits));
        if (!listed) return {};
        remote_listing = std::move(*listed);
    }
    // Last look before the first write, since the listings above can take long.
    if (should_stop(c)) return {};
    // Only the two resync answers go on; whatever else the decision returns is left to a person.
    const auto decision = root::bootstrap_decision(local_listing->list, remote_listing.list);
    if (decision != root::BootstrapDecision::ResyncPreferPath1 &&
        decision != root::BootstrapDecision::ResyncPreferPath2) {
        return fail("rclone bootstrap requires user attention due to path collision");
    }
    const bool prefer_path2 = decision == root::BootstrapDecision::ResyncPreferPath2;
    if (!BC_TRY(seed_access_marker(c, prepared, remote))) return {};
    // Without a real dry run (1.60 would copy) the resync runs alone: the
    // decision admits no file on both sides, so the union needs no preference.
    if (c.capabilities.bisync_dry_run) {
        // The rehearsal gets the same preference as the real resync and runs with the markers
        // already on both sides. If it fails, the resync is never started.
        if (!BC_TRY(run_bisync(c, root::DryRunResync{prefer_path2}, remote, prepared))) return {};
    }
    if (!BC_TRY(run_bisync(c, root::Resync{prefer_path2}, remote, prepared))) return {};
    // Verify, then commit: a failure or a cancel in the verification leaves no record of a
    // bootstrap, so the next cycle takes this path from the start.
    BC_TRY(verify_synced_root(c, prepared, local, remote));
    BC_TRY(prepared.commit_bootstrap());
    log::info(sync_log_target, "[rclone] root bootstrap completed: {}", root_key);
    return {};
}

// Expects the change to be pending already, either found so by this cycle or begun by it just
// before the call.
Result<void> apply_filter_change(const RootCycle& c, PreparedSyncRoot& prepared, const std::string& local,
                                 const std::string& remote) {
    if (c.cancel.cancellation_requested()) return {};
    log::info(sync_log_target, "[rclone] applying changed filters: {}", prepared.remote_root);
    // Names one backup folder for each side, and the resync takes both over by move.
    auto backups = BC_TRY(root::filter_resync_mode(prepared, c.context_id));
    if (!BC_TRY(
            run_bisync(c, root::FilterResync{std::move(backups.local), std::move(backups.remote)}, remote, prepared))) {
        return {};
    }
    // Only after a completed resync, and ahead of the verification, whose health check looks at
    // the work folder.
    BC_TRY(prepared.clear_filter_resync_errors());
    BC_TRY(verify_synced_root(c, prepared, local, remote));
    // Committed last, so an earlier return leaves the change pending and a later cycle in
    // FilterTransition can take it up again.
    BC_TRY(prepared.commit_filter_resync());
    log::info(sync_log_target, "[rclone] filter transition completed: {}", prepared.remote_root);
    return {};
}

Result<void> sync_existing_root(const RootCycle& c, PreparedSyncRoot& prepared, const std::string& remote,
                                const std::string& library) {
    const auto local = BC_TRY(local_text(prepared));
    // Asked of a Ready root only. One in FilterTransition goes on to a resync, and its errors are
    // cleared once that has completed.
    if (prepared.phase == Phase::Ready && !root::normal_run_is_allowed(prepared.work_dir, prepared.filter_file)) {
        return fail("rclone sync state requires user attention");
    }
    const std::string marker(root::access_marker_path);
    // The local probe is relative to the root, the remote one to the library, as in
    // "brindlecourt/v1/contexts/<id>/.brindlecourt-sync/RCLONE_TEST". A side that came up empty
    // lacks its marker and stops here, before a bisync could carry the emptiness over as
    // deletions.
    for (const auto& [fs, path] : {std::pair(local, marker), std::pair(library, prepared.remote_root + "/" + marker)}) {
        auto probe = BC_TRY(stat(c.rc, c.cancel, Body(fs), path));
        if (!probe) return {};
        if (!*probe || (*probe)->is_dir) return fail("rclone access marker is missing or is not a file");
    }
    // Without backup folders a filter change would delete and overwrite with
    // nothing kept: a person decides.
    if (prepared.phase == Phase::FilterTransition) {
        if (!c.capabilities.bisync_backup_dirs) return fail(std::string(bisync_attention));
        return apply_filter_change(c, prepared, local, remote);
    }
    if (!BC_TRY(run_bisync(c, root::Normal{}, remote, prepared))) return {};
    // Compared only after the normal run has completed, so the sides have been synced under the
    // old filters before new ones are begun.
    const auto filters = BC_TRY(read_filters(prepared.filter_file));
    if (filters == root::context_filters()) {
        log::info(sync_log_target, "[rclone] root sync cycle completed: {}", prepared.remote_root);
        return {};
    }
    if (c.cancel.cancellation_requested()) return {};
    // Has to come before begin_filter_resync, so that a release without backup folders is not left
    // with a change pending.
    if (!c.capabilities.bisync_backup_dirs) return fail(std::string(bisync_attention));
    BC_TRY(prepared.begin_filter_resync(root::context_filters()));
    return apply_filter_change(c, prepared, local, remote);
}

}  // namespace

Result<void> run_root_cycle(const RootCycle& c) {
    if (should_stop(c)) return {};
    // Built before any folder: an id such as "../../etc" is refused here and never becomes part of
    // a path.
    const auto identity = BC_TRY(
        root::SyncRootIdentity::context(c.user_id, c.connection.library_id, c.connection.library_name, c.context_id));
    const auto root_key = "context:" + identity.context_id;
    auto base = c.state.local_data_dir();
    if (!base) return fail("failed to resolve app local data directory for rclone sync");
    auto prepared = BC_TRY(root::prepare_sync_root(*base, identity));
    std::error_code ec;
    platform::os::fs::before_mutation("mkdir", prepared.local_root.native());
    // A folder that already exists is no error, so this runs on every cycle that gets here.
    std::filesystem::create_directories(prepared.local_root, ec);
    if (ec) return fail(Failure(ec.message()).context("failed to create local sync directory"));
    const auto local = BC_TRY(local_text(prepared));
    const auto remote = connection::library_fs(identity.remote_root);
    const auto library = connection::library_fs("");
    if (prepared.phase == Phase::New) return bootstrap(c, prepared, local, remote, library, root_key);
    return sync_existing_root(c, prepared, remote, library);
}

// The caller's phase decides how a failure is read, so prepared has to be the root's current
// state.
Result<bool> run_bisync(const RootCycle& c, const root::BisyncMode& mode, const std::string& path2,
                        const PreparedSyncRoot& prepared) {
    const root::BisyncRequest request{prepared.local_root, prepared.work_dir, prepared.filter_file, mode, path2};
    const auto payload = BC_TRY(root::bisync_payload(request, c.capabilities));
    auto job = BC_TRY(c.rc.start_bisync(c.cancel, payload));
    if (!job) return false;
    const auto phase = prepared.phase;
    auto outcome = c.rc.wait_for_long_job(*job, c.cancel);
    using Kind = client::LongJobOutcome::Kind;
    using Class = client::JobFailureClass;
    switch (outcome.kind) {
        case Kind::Completed: return true;
        case Kind::Cancelled: return false;
        // Not a plain failure: the marker lets the session tell a job with an unclean end from one
        // that can be retried.
        case Kind::Unclean: return fail(client::marker(client::unclean_job_marker));
        case Kind::Failed: break;
    }
    const auto retryable = [] { return fail(client::marker(client::retryable_job_marker)); };
    // The order of these checks is the rule. Attention wins in every phase; any other failure of a
    // filter transition is a retry, even with an error listing in the work folder.
    if (outcome.failure == Class::Attention) return fail(std::string(bisync_attention));
    if (phase == Phase::FilterTransition) return retryable();
    // A retryable failure that left an error listing still needs a person, as the next cycle would
    // be refused because of that listing.
    if (outcome.failure == Class::Retryable && !root::workdir_has_error_listing(prepared.work_dir)) return retryable();
    return fail(std::string(bisync_attention));
}

Result<void> verify_synced_root(const RootCycle& c, const PreparedSyncRoot& prepared, const std::string& local,
                                const std::string& remote) {
    if (c.before_step) c.before_step("verification");
    auto local_listing = BC_TRY(list(c.rc, c.cancel, Body(local), prepared.filter_file, false, c.limits));
    // An error, not a quiet return: the callers commit right after a success and could not tell
    // that the check was cut short.
    if (!local_listing) return fail("rclone bootstrap verification cancelled");
    auto remote_listing = BC_TRY(list(c.rc, c.cancel, Body(remote), prepared.filter_file, false, c.limits));
    if (!remote_listing) return fail("rclone bootstrap verification cancelled");
    // A completed job is not enough: the marker has to be listed on both sides and the work folder
    // has to be healthy.
    if (!has_marker_file(*local_listing) || !has_marker_file(*remote_listing) ||
        !root::workdir_is_healthy(prepared.work_dir, prepared.filter_file)) {
        return fail("rclone bootstrap verification failed");
    }
    return {};
}

}  // namespace bc::plugins::rclone::file_sync
