#pragma once

// The frame of the two writing request kinds: one transaction around the
// mutation with its live batch, the reads the follow-up effects need, COMMIT,
// then those effects in a fixed order, all before the reply.
//
// Threads: every function here runs on the database thread, one request at a
// time. Effects that leave the thread (profile-binding tasks, events, the
// consent notification, notification calls) are handed off, never awaited.
//
// Errors: a failure before or at COMMIT is the reply (after a ROLLBACK whose
// own failure wins); nothing after it runs and no event is emitted. After
// COMMIT nothing can change the reply but the visit record's synced flag.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/active_context/active_context.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/live/live_events.hpp"
#include "plugins/db/mutations/agent_resource_embedding.hpp"
#include "plugins/db/types/mutation/db_mutation_input_fwd.hpp"
#include "plugins/db/worker/worker.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::worker {

// The calls the frame makes after COMMIT that leave the database, in the
// order it makes them. standard() gives the real ones; tests record them.
struct WriteEffects {
    using EmbeddingJobs = mutations::agent_resource_embedding::EmbeddingJobs;

    std::function<void(std::vector<active_context::ProfileBinding>)> apply_profile_binding_updates;
    std::function<void(const platform::shell::AppHandle&, std::uint8_t)> update_consent;
    std::function<void(const platform::shell::AppHandle&, live::MutationLiveEvents)> emit_live_events;
    std::function<void(platform::shell::AppHandle,
                       std::vector<mutations::agent_resource_embedding::PendingEmbeddingJob>)>
        spawn_embedding_jobs;
    std::function<void(platform::shell::AppHandle,
                       std::vector<mutations::agent_resource_embedding::EmbeddingJobIdentity>)>
        cancel_embedding_jobs;
    // FileResourceWatcherState::switch_context on the application's state.
    std::function<void(const platform::shell::AppHandle&, std::optional<std::string>)> switch_file_watcher;
    // active_context::switch_to: true when nothing changed.
    std::function<bool(const std::optional<std::string>&)> switch_active_context;
    std::function<void(const platform::shell::AppHandle&)> deliver_deferred;
    std::function<void(const platform::shell::AppHandle&)> retain_active_context;
    std::function<void(const platform::shell::AppHandle&)> invalidate_notifications;

    static WriteEffects standard();
};

// What differs between the writing kinds: the write itself, the mutation it
// stands for (null for a paste: then only the touched rows decide the synced
// flag, no visit is recorded and the profile bindings always apply) and the
// rows it changes only in geometry.
struct WriteFrame {
    const types::mutation::DbMutationInput* mutation = nullptr;
    mutations::agent_resource_embedding::GeometryOnlyRows geometry_only;
    std::function<Result<void>(connection::DbExecutor&)> write;
};

// The frame around any write: the synced flag, or the failure.
Result<bool> run_write_frame(const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn,
                             const WriteFrame& frame, const WriteEffects& effects = WriteEffects::standard());

// Sets the ExecuteMutation and CanvasClipboardPaste slots to the frame below,
// and CaptureCanvasClipboard to its read-only transaction.
void install_write_handlers(DbWorkerHandlers& handlers, platform::shell::AppHandle app);

// The CaptureCanvasClipboard handler: the capture inside BEGIN / COMMIT
// (rolled back on error); it writes nothing.
Result<types::clipboard::CanvasClipboardSnapshot> capture_canvas_clipboard_frame(
    connection::EmbeddedDbConnection& conn, const std::vector<types::clipboard::CanvasGroupMemberRef>& members);

// The CanvasClipboardPaste handler: run_write_frame over the paste, without a
// named mutation. "stale" and "needsCopyPlan" commit with nothing written.
Result<std::pair<types::clipboard::CanvasClipboardApplyOutcome, bool>> canvas_clipboard_paste_frame(
    const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn,
    const types::clipboard::CanvasClipboardDbPaste& paste, const WriteEffects& effects = WriteEffects::standard());

// The ExecuteMutation handler: run_write_frame over execute_mutation.
Result<bool> execute_mutation_frame(const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn,
                                    const types::mutation::DbMutationInput& mutation,
                                    const WriteEffects& effects = WriteEffects::standard());

// Whether the server sync has something to send: true for
// "canvasAppUsage.record" and "searchHistory.record" whatever they touched,
// otherwise whether a touched row belongs to one of the ten synced tables.
bool mutation_has_sync_changes(const types::mutation::DbMutationInput* mutation,
                               const std::vector<live::DirtyIdentity>& touched);

// The ten tables the server sync reads and writes.
bool is_synced_table(std::string_view table_name);

// Deletes pool change log rows older than an hour (batches whose collection
// never finished), outside any transaction. Failures are logged, never
// returned.
void cleanup_stale_live_batches(connection::EmbeddedDbConnection& conn);

// Records that the context was opened (one usage_event row) in its own
// transaction. True when that transaction committed; a failure is logged as
// "[contextUsage] failed to record context entry {}: {}".
bool record_context_visit(connection::EmbeddedDbConnection& conn, std::string_view context_id);

}  // namespace bc::plugins::db::worker
