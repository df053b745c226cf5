#pragma once

// DbState: the one application-wide handle to the local database. It owns
// the database folder's location, the database thread (started by the first
// request, released by shutdown), the last error and the hooks that a plugin
// above it sets (server sync: synced rows changed, before shutdown, after a
// mutation command). Every request: a sender to the thread, one request of a
// kind with its label, the reply awaited, the outcome remembered.
//
// Threads: any thread may use any copy at once; copies share the worker
// slot, the last error and the hooks. Requests block the calling thread (a
// runtime task) until the reply comes; no lock is held meanwhile. Locks, each
// short and never two at once: worker slot, last error, hooks. The
// worker-slot lock is held while the exit phase is read and while the thread
// starts, so two first requests start one thread.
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

#include "platform/shell/app_handle.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/db/connection/executor.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/queries/context/context_inventory.hpp"
#include "plugins/db/types/canvas_app/canvas_app_previews.hpp"
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"
#include "plugins/db/types/mutation/db_mutation_input_fwd.hpp"
#include "plugins/db/types/file_browser/sort_preference_record.hpp"
#include "plugins/db/types/pool/pool_records.hpp"
#include "plugins/db/types/search/search_history_entry.hpp"
#include "plugins/db/types/search/search_output.hpp"
#include "plugins/db/worker/sender.hpp"
#include "util/failure.hpp"
#include "util/json_text.hpp"

namespace bc::runtime {
class Runtime;
}

// Only named here: a unit that names the state need not parse the mutation
// records or the worker's handlers (handle.hpp, envelope.hpp).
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

struct DbStateOptions {
    // Where APP_DATA_DIR and the user's folders are read.
    browser::paths::Environment environment = browser::paths::process_environment();
    // Whether the process runs as root (the data root then defaults to /var/lib).
    std::optional<bool> is_root;
    // Unset: production_worker_options.
    WorkerFactory worker = {};
    // When a request that has not been answered logs its one warning.
    std::chrono::milliseconds slow_request_warning_after = worker::slow_request_warning_after;
};

// The data root: APP_DATA_DIR when set and not empty, otherwise the
// application's local data folder ("failed to resolve app local data dir").
Result<std::filesystem::path> db_storage_root(const browser::paths::Environment& environment, bool is_root);

// What a plugin above the database adds to its state's work; each unset
// does nothing. Each runs on the thread of the call that fires it, after the
// database has answered, with no lock held.
struct DbStateHooks {
    // A write changed synced rows (mutations, the claim, the clipboard's paste).
    std::function<void()> synced_rows_changed;
    // First in shutdown, before the database thread ends.
    std::function<void()> before_shutdown;
    // After the front end's mutation command succeeded.
    std::function<void()> after_mutation_command;
};

class DbState {
public:
    // Runs the initialisation (data root, `db` folder). Never fails: a
    // failure gives a failed handle and an error record "[db] failed to initialize embedded DB state: {}".
    static DbState create(const platform::shell::AppHandle& app, DbStateOptions options = {});
    // A failed handle answering every request with `error_text`.
    static DbState failed(const platform::shell::AppHandle& app, std::string error_text);

    DbState clone() const { return *this; }

    // Runs the before-shutdown hook, then ends and joins the database thread.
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
    // then calls synced_rows_changed.
    Result<types::clipboard::CanvasClipboardSnapshot> canvas_clipboard_snapshot(
        std::vector<types::clipboard::CanvasGroupMemberRef> members) const;
    Result<std::pair<types::clipboard::CanvasClipboardApplyOutcome, bool>> canvas_clipboard_paste(
        types::clipboard::CanvasClipboardDbPaste paste) const;
    // The front end's write; synced_rows_changed when synced rows changed.
    Result<void> execute_mutation(types::mutation::ExecuteMutationInput input) const;
    Result<void> set_context_cef_profile(std::string context_id, std::string profile_id) const;
    Result<void> remove_cef_profile(std::string profile_id) const;
    // Hands every anonymous row to `user_id` (ClaimLocalDataForUser);
    // synced_rows_changed when synced rows changed. Only sign-in may call it,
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
    // The same read's reply as ready JSON text, written on the database thread
    // (queries::live::subscribe_pool_changes_text), for callers that send it on.
    Result<JsonText> subscribe_pool_changes_text(types::SubscribePoolChangesInput input) const;
    // The database thread's queue for the work of a plugin above the database
    // (worker::run_on_database_thread); starts the thread as any request does.
    Result<worker::DbWorkerSender> database_thread() const;
    // The queue only while the thread runs: never starts it.
    std::optional<worker::DbWorkerSender> running_database_thread() const;

    // ---- hooks ----------------------------------------------------------------------
    // Replaces the hooks of every copy (server sync sets them once at start-up).
    void set_hooks(DbStateHooks hooks) const;
    void synced_rows_changed() const;
    void after_mutation_command() const;

    // ---- observation ----------------------------------------------------------------
    const std::optional<std::filesystem::path>& storage_path() const { return m_storage_path; }
    std::optional<std::string> last_error() const;
    bool worker_running() const;

private:
    // What every copy shares (db_state_shared.hpp).
    struct Shared;

    DbState(platform::shell::AppHandle app, std::optional<std::filesystem::path> storage_path,
            std::shared_ptr<Shared> shared)
        : m_app(app.downgrade()), m_storage_path(std::move(storage_path)), m_shared(std::move(shared)) {}

    // The database thread's queue, or the reader thread's.
    Result<worker::DbWorkerSender> worker_sender(bool reader = false) const;
    void remember_failure(const std::optional<Failure>& failure) const;
    template <class T>
    void remember_result(const Result<T>& result) const {
        remember_failure(result ? std::nullopt : std::optional<Failure>(result.error()));
    }
    Result<void> run_mutation(types::mutation::DbMutationInput mutation) const;
    DbStateHooks hooks() const;

    // Weak: the shell owns this state, so a strong handle would keep both alive.
    platform::shell::WeakAppHandle m_app;
    std::optional<std::filesystem::path> m_storage_path;
    std::shared_ptr<Shared> m_shared;
};

// Creates DbState and registers it as managed state. Never fails.
void init_db_state(const platform::shell::AppHandle& app, DbStateOptions options = {});

}  // namespace bc::plugins::db::state
