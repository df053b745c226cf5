/*
 * Runs a database write inside one transaction and, once it is committed, carries out what follows
 * from it: live events, embedding jobs, the file watcher and the active context. The write is a
 * callback in a WriteFrame, so single mutations and clipboard pastes go through the same steps.
 * What the follow-up needs is read before COMMIT, and a failed write or commit returns before the
 * follow-up starts. The bool that comes back says whether the write has changes to sync. Handlers
 * installed here connect the worker's requests to these frames.
 */
#include "plugins/db/worker/mutation_frame.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/embedding_hook/embedding_hook.hpp"
#include "plugins/db/file_resource_watch/file_resource_watch.hpp"
#include "plugins/db/hooks/hooks.hpp"
#include "plugins/db/mutations/canvas_clipboard/canvas_clipboard.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/execute_mutation.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace tm = types::mutation;
namespace are = mutations::agent_resource_embedding;

// Positions that the frame treats specially.
constexpr std::size_t frame_set_active_position = 0;       // "appState.setActive"
// These numbers are compared with DbMutationInput::position(), so they must change together with
// it; a shifted number would give the special treatment to another mutation and nothing here would
// report it.
constexpr std::size_t frame_switch_active_position = 11;   // "context.switchActive"
constexpr std::size_t frame_usage_record_position = 12;    // "canvasAppUsage.record"
constexpr std::size_t frame_search_record_position = 76;   // "searchHistory.record"
constexpr std::size_t frame_remove_profile_position = 78;  // RemoveCefProfile
constexpr std::size_t frame_set_profile_position = 79;     // SetContextCefProfile

// Names are matched exactly. A size larger than the list would leave empty names at the end, and
// an empty table name would then count as synced.
constexpr std::array<std::string_view, 10> frame_synced_tables = {
    "context",     "canvas_app",   "cef_profile",  "canvas_note",          "canvas_file",
    "usage_event", "canvas_group", "canvas_split", "messenger_added_chat", "search_query_history",
};

constexpr std::string_view frame_visit_sql =
    "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
    "VALUES ($1::uuid, $2::uuid, 'context', $2::uuid, 'open', now())";

constexpr std::string_view frame_stale_batches_sql =
    "DELETE FROM meta.pool_change_log WHERE created_at < now() - interval '1 hour'";

// Everything the effects after COMMIT need, read inside the transaction.
struct FrameReads {
    live::MutationLiveEvents events;
    are::EmbeddingJobs embedding_jobs;
    std::optional<std::string> active_context_id;
    std::vector<active_context::ProfileBinding> bindings;
    std::uint8_t consent = 0;
};

// A call of the notifications above the database, when they installed one.
std::function<void(const platform::shell::AppHandle&)> frame_notifications_call(
    std::function<void(const platform::shell::AppHandle&)> hooks::Notifications::*member) {
    // The notifications are looked up at each call and not when the effects are built, so calls
    // installed later are found and a call that is not installed is skipped.
    return [member](const platform::shell::AppHandle& app) {
        const auto notifications = hooks::notifications();
        if (const auto& call = (*notifications).*member) call(app);
    };
}

void frame_switch_file_watcher(const platform::shell::AppHandle& app, std::optional<std::string> context_id) {
    if (auto* state = app.try_state<file_resource_watch::FileResourceWatcherState>()) {
        state->switch_context(context_id);
    }
}

}  // namespace

WriteEffects WriteEffects::standard() {
    WriteEffects effects;
    effects.apply_profile_binding_updates = active_context::apply_profile_binding_updates;
    effects.update_consent = active_context::update_consent;
    effects.emit_live_events = live::emit_live_events;
    effects.spawn_embedding_jobs = embedding_hook::spawn_embedding_jobs;
    effects.cancel_embedding_jobs = embedding_hook::cancel_embedding_jobs;
    effects.switch_file_watcher = frame_switch_file_watcher;
    effects.switch_active_context = active_context::switch_to;
    effects.deliver_deferred = frame_notifications_call(&hooks::Notifications::deliver_deferred);
    effects.retain_active_context = frame_notifications_call(&hooks::Notifications::retain_active_context);
    effects.invalidate_notifications = frame_notifications_call(&hooks::Notifications::invalidate);
    return effects;
}

bool is_synced_table(std::string_view table_name) {
    for (std::string_view synced : frame_synced_tables) {
        if (synced == table_name) return true;
    }
    return false;
}

// `mutation` may be null, as it is for a paste, and then the touched tables alone decide. The two
// record kinds count as changes whatever was touched. For the others one synced table is enough: a
// touched row in "canvas_note" gives true.
bool mutation_has_sync_changes(const tm::DbMutationInput* mutation, const std::vector<live::DirtyIdentity>& touched) {
    if (mutation != nullptr) {
        const std::size_t position = mutation->position();
        if (position == frame_usage_record_position || position == frame_search_record_position) return true;
    }
    for (const auto& identity : touched) {
        if (is_synced_table(identity.table_name)) return true;
    }
    return false;
}

namespace {
void frame_warn_cleanup(Failure failure) {
    failure.context("failed to cleanup stale embedded DB pool change batches");
    log::warn(log_target, "[db] failed to cleanup stale live batches: {}", failure.to_string());
}
}  // namespace

void cleanup_stale_live_batches(connection::EmbeddedDbConnection& conn) {
    if (auto deleted = conn.execute_statement(frame_stale_batches_sql); !deleted) {
        frame_warn_cleanup(std::move(deleted).error());
    }
}

// Runs in a transaction of its own after the main write is committed, so a failure here is logged
// and answered with false but cannot undo that write.
bool record_context_visit(connection::EmbeddedDbConnection& conn, std::string_view context_id) {
    auto recorded = conn.transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        return mutations::common::execute_sql(tx, frame_visit_sql, {Json(uuid::new_v4()), Json(context_id)});
    });
    if (!recorded) {
        log::warn(log_target, "[contextUsage] failed to record context entry {}: {}",
                  util::text::log_excerpt(context_id), recorded.error().to_string());
        return false;
    }
    return true;
}

Result<bool> run_write_frame(const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn,
                             const WriteFrame& frame, const WriteEffects& effects) {
    // BEGIN (its failure needs no rollback), then ROLLBACK on any failure with
    // the rollback's error winning, and COMMIT's error as is. The live batch
    // id goes with BEGIN, and the stale-batch cleanup with COMMIT.
    auto batch = live::MutationLiveBatch::prepare(live::LiveSource::Local);
    const std::pair<std::string_view, std::string_view> settings[] = {batch.local_setting()};
    auto tx = BC_TRY(conn.begin(settings));
    // A lambda, so that the early return in each BC_TRY leaves only this block and every such
    // failure reaches the rollback below.
    auto read_all = [&]() -> Result<FrameReads> {
        // Must come first: the statements after it read the changes and the active context as the
        // write left them.
        BC_TRY(frame.write(tx));
        FrameReads read;
        // The change log, the active context and the consent in one round trip.
        const connection::Statement sent[] = {batch.collect_statement(),
                                              active_context::active_context_and_consent_statement()};
        // Outcomes are read in the order of `sent`: index 0 is the change log, index 1 the active
        // context with the consent. Swapping the statements means swapping the indexes.
        auto outcomes = tx.query_rows_together(sent);
        read.events = BC_TRY(std::move(batch).collected(std::move(outcomes[0])));
        read.embedding_jobs = BC_TRY(are::detect_embedding_jobs(tx, read.events.touched, frame.geometry_only));
        auto context_and_consent = BC_TRY(active_context::active_context_and_consent_of(std::move(outcomes[1])));
        read.active_context_id = std::move(context_and_consent.active_context_id);
        // The profile bindings read nothing unless a context row was touched.
        read.bindings = BC_TRY(active_context::read_profile_binding_updates(tx, read.events.touched));
        read.consent = context_and_consent.consent;
        return read;
    };
    auto read = read_all();
    if (!read) {
        if (!tx.is_finished()) {
            BC_TRY(tx.rollback());
        }
        return std::unexpected(std::move(read).error());
    }
    FrameReads reads = std::move(*read);
    // If the transaction has already ended there is no COMMIT to carry the cleanup, so it runs as
    // a statement of its own.
    if (tx.is_finished()) {
        cleanup_stale_live_batches(conn);
    } else {
        // Two outcomes are kept apart: a failed COMMIT returns from here before the effects below,
        // while a failed cleanup fills `cleaned` and costs one warning.
        Result<void> cleaned;
        BC_TRY(tx.commit_then(frame_stale_batches_sql, cleaned));
        if (!cleaned) frame_warn_cleanup(std::move(cleaned).error());
    }

    // Has to be worked out before the events are moved into emit_live_events, because the touched
    // rows are part of them.
    bool synced = mutation_has_sync_changes(frame.mutation, reads.events.touched);

    // Stays empty for a frame without a mutation. An empty optional equals no position, so a paste
    // records no visit below, yet it passes the != tests and its profile bindings are applied.
    const std::optional<std::size_t> position =
        frame.mutation ? std::optional<std::size_t>(frame.mutation->position()) : std::nullopt;
    // The visit is for the context that is active after the write, and nothing is recorded when
    // none is. A recorded visit adds a row to usage_event, a synced table, so it sets `synced`
    // even if the mutation touched no such table.
    if ((position == frame_set_active_position || position == frame_switch_active_position) &&
        reads.active_context_id) {
        if (record_context_visit(conn, *reads.active_context_id)) synced = true;
    }

    // Their callers close the affected tabs themselves.
    if (position != frame_remove_profile_position && position != frame_set_profile_position) {
        effects.apply_profile_binding_updates(std::move(reads.bindings));
    }
    effects.update_consent(app, reads.consent);
    effects.emit_live_events(app, std::move(reads.events));
    effects.spawn_embedding_jobs(app, std::move(reads.embedding_jobs.start));
    effects.cancel_embedding_jobs(app, std::move(reads.embedding_jobs.cancel));
    effects.switch_file_watcher(app, reads.active_context_id);
    if (!effects.switch_active_context(reads.active_context_id)) {
        effects.deliver_deferred(app);
        effects.retain_active_context(app);
        effects.invalidate_notifications(app);
    }
    return synced;
}

Result<bool> execute_mutation_frame(const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn,
                                    const tm::DbMutationInput& mutation, const WriteEffects& effects) {
    // The frame points at `mutation` and its callback captures it by reference, so neither may
    // outlive this call.
    WriteFrame frame;
    frame.mutation = &mutation;
    frame.geometry_only = are::geometry_only_rows(mutation);
    frame.write = [&mutation](connection::DbExecutor& tx) { return mutations::execute_mutation(tx, mutation); };
    return run_write_frame(app, conn, frame, effects);
}

Result<types::clipboard::CanvasClipboardSnapshot> capture_canvas_clipboard_frame(
    connection::EmbeddedDbConnection& conn, const std::vector<types::clipboard::CanvasGroupMemberRef>& members) {
    // Runs in a plain transaction and not in the write frame, so a capture goes through none of
    // the frame's live events, jobs or context switch.
    return conn.transaction([&members](connection::EmbeddedDbTransaction& tx) {
        return mutations::canvas_clipboard::capture_canvas_clipboard(tx, members);
    });
}

Result<std::pair<types::clipboard::CanvasClipboardApplyOutcome, bool>> canvas_clipboard_paste_frame(
    const platform::shell::AppHandle& app, connection::EmbeddedDbConnection& conn,
    const types::clipboard::CanvasClipboardDbPaste& paste, const WriteEffects& effects) {
    // A starting value that the callback overwrites. It is returned only after the frame has
    // succeeded, so a failed paste comes back as an error and not as Stale.
    auto outcome = types::clipboard::CanvasClipboardApplyOutcome::Stale;
    WriteFrame frame;
    frame.write = [&paste, &outcome](connection::DbExecutor& tx) -> Result<void> {
        outcome = BC_TRY(mutations::canvas_clipboard::paste_canvas_clipboard(tx, paste));
        return {};
    };
    const bool synced = BC_TRY(run_write_frame(app, conn, frame, effects));
    return std::pair{outcome, synced};
}

void install_write_handlers(DbWorkerHandlers& handlers, platform::shell::AppHandle app) {
    handlers.set<ExecuteMutation>([app](DbWorkerContext& context, ExecuteMutation& request) -> Result<bool> {
        return execute_mutation_frame(app, context.connection, *request.input);
    });
    handlers.set<CaptureCanvasClipboard>([](DbWorkerContext& context, CaptureCanvasClipboard& request) {
        return capture_canvas_clipboard_frame(context.connection, request.members);
    });
    // The last use of `app` moves it; a handler added below this one would need its own copy taken
    // before.
    handlers.set<CanvasClipboardPaste>([app = std::move(app)](DbWorkerContext& context, CanvasClipboardPaste& request) {
        return canvas_clipboard_paste_frame(app, context.connection, request.input);
    });
}

}  // namespace bc::plugins::db::worker
