#pragma once

// DbState: the one application-wide handle to the local database. It owns
// the database folder's location, the database thread (started by the first
// request, released by shutdown), the last error and the sync scheduler with
// the sync transport. Every request: a sender to the thread, one request of
// a kind with its label, the reply awaited, the outcome remembered.
//
// Threads: any thread may use any copy at once; copies share the worker
// slot, the last error and the scheduler. Requests block the calling thread
// (a runtime task) until the reply comes; no lock is held meanwhile. Locks,
// each short: scheduler, worker slot, last error; only the status takes more
// than one, in that order. The worker-slot lock is held while the exit phase
// is read and while the thread starts, so two first requests start one
// thread.
//
// Errors: a handle whose initialisation failed answers every request with
// that text for the whole run. Otherwise the texts, in the order they can
// arise: "Application is shutting down" (exit phase Ready), the thread's
// start failure, the queue's "embedded DB worker queue is unavailable for
// {label}" and "embedded DB worker stopped before {label} response", and the
// worker's own text. Failures before the request is sent are not remembered.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/shell/app.hpp"
#include "plugins/auth/finalize.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/db/connection/executor.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/queries/context/context_inventory.hpp"
#include "plugins/db/state/status.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/scheduler.hpp"
#include "plugins/sync/sync_status.hpp"
#include "plugins/sync/transport.hpp"
#include "plugins/db/types/canvas_app/canvas_app_previews.hpp"
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"
#include "plugins/db/types/file_browser/sort_preference_record.hpp"
#include "plugins/db/types/pool/pool_records.hpp"
#include "plugins/db/types/search/search_history_entry.hpp"
#include "plugins/db/types/search/search_output.hpp"
#include "plugins/db/worker/sender.hpp"
#include "util/failure.hpp"

namespace bc::runtime {
class Runtime;
}

// Only named here: a unit that names the state need not parse the mutation
// records or the worker's handlers (handle.hpp, envelope.hpp).
namespace bc::plugins::db::types::mutation {
class DbMutationInput;
class ExecuteMutationInput;
}  // namespace bc::plugins::db::types::mutation
namespace bc::plugins::db::worker {
struct DbWorkerOptions;
struct WriteEffects;
}  // namespace bc::plugins::db::worker

namespace bc::plugins::db::state {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::db::state";

// What the database thread starts with, for a storage path: the opener and
// the request handlers.
using WorkerFactory =
    std::function<worker::DbWorkerOptions(const platform::shell::AppHandle& app, const std::filesystem::path& storage)>;

// The folder of the vector module for the executable at `exe`: the installed
// layout's <prefix>/lib/brindlecourt beside <prefix>/bin when the module is
// there; the build's module folder only for an executable inside the build
// folder; otherwise the installed place, so that a missing module is named
// where it belongs.
std::filesystem::path vector_module_dir_for(const std::filesystem::path& exe);
// The same for this process (/proc/self/exe).
std::filesystem::path vector_module_dir();

// The application's opener (engine, schema, the active context's and the
// consent's opening hooks) and write handlers.
// Set to "1" only for throwaway data roots (the test suite sets it for every
// test): the database server then runs without fsync and full-page writes.
inline constexpr const char* relaxed_durability_variable = "BRINDLECOURT_DB_RELAXED_DURABILITY";
// Relaxed when that variable is "1" (with a warning), else Full.
engine::Durability durability_from_environment();
// Also only for throwaway data roots: a shut-down cluster (the folder holding
// PG_VERSION, made by engine::prepare_cluster_template) that a first open
// copies instead of running initdb. The browser scenarios start the whole
// application dozens of times, and initdb was a third of each start.
inline constexpr const char* cluster_template_variable = "BRINDLECOURT_DB_CLUSTER_TEMPLATE";
// That variable's path when it is set and not empty (with a note in the
// log), else empty: initdb as always.
std::filesystem::path cluster_template_from_environment();

worker::DbWorkerOptions production_worker_options(const platform::shell::AppHandle& app,
                                                  const std::filesystem::path& storage_path);

// For the restart tests only: sees the write tick's transport points
// (sync::step_after_write_post, sync::step_after_write_reply); null in
// production, where the POST runs on the tick's own thread.
inline sync::SyncStepHook sync_write_step_hook = nullptr;

struct DbStateOptions {
    // Where APP_DATA_DIR and the user's folders are read.
    browser::paths::Environment environment = browser::paths::process_environment();
    // Whether the process runs as root (the data root then defaults to /var/lib).
    std::optional<bool> is_root;
    // Unset: production_worker_options.
    WorkerFactory worker = {};
    // When a request that has not been answered logs its one warning.
    std::chrono::milliseconds slow_request_warning_after = worker::slow_request_warning_after;
    // Settings of the sync HTTP client besides its time-out (tests add their
    // certificate authority here).
    net::http::ClientOptions sync_http = {};
    // The sync HTTP client's time-out (fault tests shorten it).
    std::chrono::milliseconds sync_http_timeout = sync::sync_request_timeout;
    // The backend API URL of the application's configuration; unset, sync
    // ticks end with "backend API URL is not configured".
    std::function<Result<std::string>()> backend_api_url = {};
    // Where the sync timers and ticks run, and whose clock they follow (null:
    // the process-wide runtime; tests give one with a manual clock).
    runtime::Runtime* sync_runtime = nullptr;
    // The wall clock of the lanes' nextRunAt and lastRunAt (unset: the system's).
    std::function<std::chrono::system_clock::time_point()> sync_wall_clock = {};
    // Runs one tick of a lane in place of sync_read_once and
    // sync_write_drain_once with the managed sign-in state (tests give fake
    // ticks).
    std::function<Result<sync::DbSyncTickOutput>(sync::SyncLane lane, sync::DbSyncRunInput input,
                                                 std::uint64_t generation)>
        sync_tick = {};
    // The effects after a shape response's commit (null: the application's
    // own; tests give silent ones).
    std::shared_ptr<const worker::WriteEffects> sync_read_effects = nullptr;
};

// What a tick gets from the sign-in state: a token to send, or the output
// that ends the tick at once.
using SyncAuthSnapshot = std::variant<auth::AuthAccessTokenSnapshot, sync::DbSyncTickOutput>;

// The input with a usable URL: trimmed, trailing "/" removed; when nothing
// is left, the backend URL of `configured_api_url` as it stands.
Result<sync::DbSyncRunInput> normalize_sync_run_input(sync::DbSyncRunInput input,
                                                      const std::function<Result<std::string>()>& configured_api_url);

// The data root: APP_DATA_DIR when set and not empty, otherwise the
// application's local data folder ("failed to resolve app local data dir").
Result<std::filesystem::path> db_storage_root(const browser::paths::Environment& environment, bool is_root);

// What a tick has once it may talk to the backend: the settings in force,
// the database's user, the token for that user and the transport with it.
struct SyncTickStart {
    sync::SyncTickSettings settings;
    std::string user_id;
    auth::AuthAccessTokenSnapshot snapshot;
    sync::SyncHttpTransport transport;
};

class DbState {
public:
    // Runs the initialisation (sync transport, synced-table contract, data
    // root, `db` folder). Never fails: a failure gives a failed handle and an
    // error record "[db] failed to initialize embedded DB state: {}".
    static DbState create(const platform::shell::AppHandle& app, DbStateOptions options = {});
    // A failed handle answering every request with `error_text`.
    static DbState failed(const platform::shell::AppHandle& app, std::string error_text);

    DbState clone() const { return *this; }

    // Stops the sync scheduler, then ends and joins the database thread.
    // Called once at exit, after the event loop; a later request starts a new
    // thread unless the exit has reached Ready.
    void shutdown() const;

    // ---- requests -------------------------------------------------------------------
    Result<worker::DbEmbeddedProbe> probe() const;
    // One statement that only reads, whoever wrote it: it runs as the reader
    // role on the reader thread, read-only, with a time limit and a row cap,
    // and is rolled back (worker::run_readonly_query).
    Result<connection::Rows> readonly_query(std::string sql, connection::Params params) const;
    // The same for a statement of our own, never text from outside: as the
    // reader role on the reader thread, prepared once and answered in one
    // round trip, without the sandbox's transaction and cursor.
    Result<connection::Rows> readonly_statement(std::string sql, connection::Params params) const;
    // The same query answered with the text `write` makes from its fetched
    // result in place on the reader thread (no row is built); the same
    // failures, and `write` is not called on any of them.
    Result<std::string> readonly_query_text(std::string sql, connection::Params params,
                                            std::function<std::string(const connection::ResultCells&)> write) const;
    // The active context's id (none without one), on the reader thread as
    // the reader role, in one round trip of a statement prepared once.
    Result<std::optional<std::string>> active_context_id() const;
    // For tests whose worker answers ReadonlyQuery itself: the request on the
    // database thread instead of the reader's.
    Result<connection::Rows> readonly_query_on_database_thread_for_testing(std::string sql) const;
    // The live contexts that `user_id` owns, each flagged when it is the
    // active one; a read-only query ("failed to decode context inventory
    // row" when a row does not read). No order.
    Result<std::vector<queries::context::ContextInventoryRow>> context_inventory(const std::string& user_id) const;
    Result<std::optional<std::string>> current_user_id() const;
    // The canvas clipboard's capture and paste on the database thread
    // (requests "canvas clipboard snapshot" and "canvas clipboard paste"). The
    // paste answers the outcome and whether synced rows changed; the caller
    // wakes the sync write lane.
    Result<types::clipboard::CanvasClipboardSnapshot> canvas_clipboard_snapshot(
        std::vector<types::clipboard::CanvasGroupMemberRef> members) const;
    Result<std::pair<types::clipboard::CanvasClipboardApplyOutcome, bool>> canvas_clipboard_paste(
        types::clipboard::CanvasClipboardDbPaste paste) const;
    // The front end's write; wakes the sync write lane when synced rows changed.
    Result<void> execute_mutation(types::mutation::ExecuteMutationInput input) const;
    Result<void> set_context_cef_profile(std::string context_id, std::string profile_id) const;
    Result<void> remove_cef_profile(std::string profile_id) const;
    // Hands every anonymous row to `user_id` (ClaimLocalDataForUser); wakes
    // the sync write lane when synced rows changed. Only sign-in may call it,
    // with the validated subject of its tokens: after a sign-in the session's
    // side effects call it with the session's user id. No command reaches it.
    Result<void> claim_local_data_for_user(std::string user_id) const;
    // The global search and the latest search history of one context.
    Result<types::search::DbGlobalSearchOutput> global_search(types::search::DbGlobalSearchInput input) const;
    Result<std::vector<queries::search_history::SearchHistoryEntry>> last_search_history_entries(
        std::string context_id) const;
    // The canvas app reads of one context: previews and usage statistics.
    Result<types::CanvasAppPreviewsByContextOutput> canvas_app_previews_by_context(
        types::CanvasAppPreviewsByContextInput input) const;
    Result<types::canvas_usage::CanvasAppUsageStatsResult> canvas_app_usage_stats(std::string context_id) const;
    // Every sort preference of the file browser that the current owner may see.
    Result<std::vector<queries::file_browser::FileBrowserSortPreference>> file_browser_sort_preferences() const;
    // The live-pool subscription reads (one query each on the database thread).
    Result<types::SubscribePoolSnapshotOutput> subscribe_pool_snapshot(types::SubscribePoolSnapshotInput input) const;
    Result<types::SubscribePoolChangesOutput> subscribe_pool_changes(types::SubscribePoolChangesInput input) const;
    // Never starts the thread: none without one. Not remembered.
    Result<std::optional<DbSyncBlockedMutationsStatus>> sync_blocked_mutations_status() const;

    // Never starts the thread and never fails.
    DbEmbeddedStatus status() const;
    // The status a person sees (reply of "get_sync_status"); never fails.
    sync::SyncStatus sync_status() const;

    // ---- sync scheduling ------------------------------------------------------------
    // Both lanes tick at once, unless the scheduler runs (halted or not).
    void start_sync_scheduler() const;
    // Both lanes stop; every outstanding timer and tick becomes stale.
    void stop_sync_scheduler() const;
    // Arms the lane's timer for `delay_ms` under `generation`; nothing when
    // that is no longer possible (another generation, halted, a timer armed
    // or a tick in flight).
    void schedule_sync_tick(sync::SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation) const;
    // A local change asks for an early write tick (in 5 s).
    void request_sync_write_wake() const;
    // The timer task's body once its deadline has passed: runs the lane's
    // tick unless the timer is stale, then records it. Blocks for the tick.
    void run_scheduled_sync_tick(sync::SyncLane lane, std::uint64_t generation, std::uint64_t timer_token) const;
    // Records a tick's output and arms the lane's next timer after `delay_ms`;
    // an output of an earlier generation is dropped.
    void finish_scheduled_sync_tick(sync::SyncLane lane, std::uint64_t generation, sync::DbSyncTickOutput output,
                                    std::uint64_t delay_ms) const;
    // Runs the scheduler only while the session is authenticated for the
    // database's user; cannot fail.
    void sync_auth_session_changed(const auth::AuthSession& session) const;
    // The side effects of a session change with the claim through the worker
    // and the sync re-evaluation of this state; `effects` brings the others.
    Result<auth::AuthSession> finalize_auth_transition(auth::AuthState& auth, auth::SessionSideEffects effects,
                                                       auth::AuthSessionTransition transition) const;

    // The side effects of a session change that the application adds (canvas
    // clipboard, cloud file sync, analytics, the event); the claim and the
    // sync decision are this state's. Set once at start-up; unset, they do
    // nothing.
    void set_session_side_effects(std::function<auth::SessionSideEffects()> make) const;
    auth::SessionSideEffects session_side_effects() const;

    // ---- sync ticks (each blocks its runtime task until it ends) ----------------------
    // The token for a tick of `db_user_id`, refreshed first when it expires
    // within 30 s; or the output that ends the tick.
    SyncAuthSnapshot sync_auth_snapshot(auth::AuthState& auth, const std::string& db_user_id) const;
    // Whether a tick that took `snapshot` under `generation` may still apply.
    Result<bool> is_sync_auth_current(const auth::AuthState& auth, const auth::AuthAccessTokenSnapshot& snapshot,
                                      const std::string& user_id, std::uint64_t generation) const;
    // The output for a failure of the sign-in state seen under token
    // generation `token_generation`, after the session change it calls for.
    sync::DbSyncTickOutput handle_sync_auth_error(auth::AuthState& auth, std::uint64_t token_generation,
                                                  const auth::AuthError& failure) const;
    // One tick of the read lane and of the write lane.
    Result<sync::DbSyncTickOutput> sync_read_once(sync::DbSyncRunInput input, auth::AuthState& auth,
                                                  std::uint64_t generation) const;
    Result<sync::DbSyncTickOutput> sync_write_drain_once(sync::DbSyncRunInput input, auth::AuthState& auth,
                                                         std::uint64_t generation) const;
    // The run input for a tick: the overrides in force and the backend URL.
    Result<sync::SyncTickSettings> scheduler_sync_input() const;

    // ---- observation ----------------------------------------------------------------
    // Hold scheduler().mutex() while reading its state(), or take a snapshot().
    const sync::SyncScheduler& scheduler() const;
    const std::optional<std::filesystem::path>& storage_path() const { return m_storage_path; }
    std::optional<std::string> last_error() const;
    bool worker_running() const;
    // The sync HTTP client, or the text of the failure to build it.
    const std::variant<sync::SyncHttpClient, std::shared_ptr<const std::string>>& sync_transport() const;

private:
    // What every copy shares (db_state_shared.hpp).
    struct Shared;

    DbState(platform::shell::AppHandle app, std::optional<std::filesystem::path> storage_path,
            std::shared_ptr<Shared> shared)
        : m_app(app.downgrade()), m_storage_path(std::move(storage_path)), m_shared(std::move(shared)) {}

    // The database thread's queue, or the reader thread's.
    Result<worker::DbWorkerSender> worker_sender(bool reader = false) const;
    // The common start of a tick of `lane`, or the output that ends it there
    // (no user, the sign-in state's own output, no transport).
    Result<std::variant<sync::DbSyncTickOutput, SyncTickStart>> begin_sync_tick(sync::SyncLane lane,
                                                                                sync::DbSyncRunInput input,
                                                                                auth::AuthState& auth) const;
    // A failed shape GET of a read tick: the shape's mark (none for a
    // retryable failure) and the tick's output; a failed mark fails.
    Result<sync::DbSyncTickOutput> handle_shape_transport_error(worker::DbWorkerSender& sender,
                                                                const std::string& user_id,
                                                                const std::string& table_key,
                                                                const sync::SyncTransportError& error,
                                                                std::uint64_t backoff_ms) const;
    void remember_failure(const std::optional<Failure>& failure) const;
    template <class T>
    void remember_result(const Result<T>& result) const {
        remember_failure(result ? std::nullopt : std::optional<Failure>(result.error()));
    }
    Result<void> run_mutation(types::mutation::DbMutationInput mutation) const;
    runtime::Runtime& sync_runtime() const;
    void start_sync_timer(const sync::ArmedTimer& timer) const;
    // "sync-status-event" to every window when the scheduler's status changed.
    void publish_sync_status() const;
    std::chrono::system_clock::time_point sync_wall_now() const;
    // The lane's tick (sync_tick, or the real one with the managed sign-in state).
    Result<sync::DbSyncTickOutput> run_sync_lane_tick(sync::SyncLane lane, sync::DbSyncRunInput input,
                                                      std::uint64_t generation) const;

    // Weak: the shell owns this state, so a strong handle would keep both alive.
    platform::shell::WeakAppHandle m_app;
    std::optional<std::filesystem::path> m_storage_path;
    std::shared_ptr<Shared> m_shared;
};

// Creates DbState and registers it as managed state. Never fails.
void init_db_state(const platform::shell::AppHandle& app, DbStateOptions options = {});

}  // namespace bc::plugins::db::state
