/*
 * Turns calls on a copyable handle into blocking requests to a database thread and keeps the
 * outcome of the latest one. Start-up only resolves and creates the storage folder; the thread
 * itself is started by worker_sender, the gate that requests pass first. A request takes a sender
 * from that gate, waits for the reply, and lets remember_result store or clear the last error.
 * Writes share run_mutation, which also fires the synced-rows hook. Shutdown runs its hook while
 * the worker slot is still filled, then empties the slot and joins.
 */
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/db_state_shared.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/active_context/active_context.hpp"
#include "plugins/db/open/open.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/queries/canvas_usage/canvas_usage.hpp"
#include "plugins/db/queries/file_browser/sort_preferences.hpp"
#include "plugins/db/queries/search/handlers.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::state {

namespace fs = std::filesystem;
using types::mutation::DbMutationInput;

// Works from the path alone: for /opt/x/bin/app the two parent_path steps give /opt/x, and the
// installed module folder is looked up under that.
fs::path vector_module_dir_for(const fs::path& exe) {
    const fs::path installed = exe.parent_path().parent_path() / BC_INSTALLED_MODULE_DIR;
    std::error_code ec;
    // The error_code overload makes a folder that cannot be read count as having no module,
    // instead of throwing.
    if (fs::is_regular_file(installed / "vector.so", ec)) return installed;
    const fs::path build = fs::path(BC_BUILD_DIR).lexically_normal();
    // Purely textual, with no disk access. With a build folder /src/build, the executable
    // /src/build/bin/app gives bin/app, and /usr/bin/app gives ../../usr/bin/app. The result is
    // empty when no relative path can be formed, for instance between an absolute and a relative
    // path.
    const fs::path relative = exe.lexically_normal().lexically_relative(build);
    // Comparing the first path component keeps a sibling such as /src/build2/app out (it gives
    // ../build2/app), which a string prefix test would let in. The empty check has to come first,
    // because begin() of an empty path must not be dereferenced.
    const bool in_build = !relative.empty() && *relative.begin() != "..";
    return in_build ? fs::path(BC_VECTOR_MODULE_DIR) : installed;
}

engine::Durability durability_from_environment() {
    const char* value = std::getenv(relaxed_durability_variable);
    // Only the exact text "1" relaxes durability; "true", "01" or an empty value stay Full. The
    // null check comes first because a string_view must not be built from a null pointer.
    if (value == nullptr || std::string_view(value) != "1") return engine::Durability::Full;
    log::warn(log_target, "[db] {}=1: the database skips fsync, so a machine crash may lose or corrupt it",
              relaxed_durability_variable);
    return engine::Durability::Relaxed;
}

fs::path cluster_template_from_environment() {
    const char* value = std::getenv(cluster_template_variable);
    if (value == nullptr || *value == '\0') return {};
    // The log gets a copy made valid UTF-8, while the returned path keeps the raw bytes, since a
    // Linux file name need not be UTF-8.
    log::info(log_target, "[db] {} is set: a new database copies the cluster at {} instead of running initdb",
              cluster_template_variable, util::text::to_valid_utf8(value));
    return value;
}

fs::path vector_module_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link there is no executable path to reason from, so the build's module
    // folder is the fallback.
    return ec ? fs::path(BC_VECTOR_MODULE_DIR) : vector_module_dir_for(exe);
}

// The default worker factory. worker_sender calls it with the worker-slot lock held, so nothing in
// here may call a DbState method that takes that lock. The environment variables are therefore
// read when a thread is about to start, not when the state is created, and are read again if a
// later request starts another thread.
worker::DbWorkerOptions production_worker_options(const platform::shell::AppHandle& app, const fs::path& storage_path) {
    open::DbOpenOptions open_options(storage_path, app);
    open_options.engine.module_dir = vector_module_dir();
    open_options.engine.durability = durability_from_environment();
    open_options.engine.cluster_template = cluster_template_from_environment();
    open_options.after_open = active_context::opening_hooks(app);
    worker::DbWorkerOptions options;
    // Moves open_options away, so every engine setting and the after_open hook must be in place
    // before this line.
    options.open = open::db_open_function(std::move(open_options));
    worker::install_write_handlers(options.handlers, app);
    queries::live::install_pool_handlers(options.handlers);
    queries::canvas_usage::install_canvas_app_read_handlers(options.handlers);
    queries::search::install_search_handlers(options.handlers, app);
    queries::file_browser::install_file_browser_handlers(options.handlers, app);
    return options;
}

Result<fs::path> db_storage_root(const browser::paths::Environment& environment, bool is_root) {
    return browser::paths::root_path(environment, is_root).context("failed to resolve app local data dir");
}

// Does the folder work once and keeps its result for good: a handle that starts without a storage
// path never gains one later. No database is opened here.
DbState DbState::create(const platform::shell::AppHandle& app, DbStateOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->worker_factory = options.worker ? std::move(options.worker) : WorkerFactory(&production_worker_options);
    shared->slow_request_warning_after = options.slow_request_warning_after;

    // An explicit is_root wins over the process's effective user id, so a caller can choose either
    // layout without changing user.
    const bool is_root = options.is_root.value_or(::geteuid() == 0);
    // A lambda called on the spot, so that BC_TRY and the early returns leave only this block.
    // Each failure then reaches the single check below, which turns it into a failed handle.
    auto storage = [&]() -> Result<fs::path> {
        const fs::path root = BC_TRY(db_storage_root(options.environment, is_root));
        fs::path path = root / "db";
        const auto failed = [&](std::string cause) {
            return std::unexpected(Failure(std::move(cause))
                                       .context(fmt::format("failed to create embedded DB data dir: {}",
                                                            util::text::to_valid_utf8(path.string()))));
        };
        // As root the server runs as the postgres account, which must pass
        // through the data root to its folder.
        using browser::paths::DataRootAccess;
        const auto access = is_root ? DataRootAccess::PassThrough : DataRootAccess::Private;
        // The root has to be made first, with its access mode. The create_directories call further
        // down would create a missing parent too, but without regard to `access`.
        if (auto made = browser::paths::create_data_root(root, access); !made) return failed(made.error().message());
        std::error_code ec;
        // A folder that already exists is not an error, so later starts pass through here as well.
        fs::create_directories(path, ec);
        if (ec) return failed(ec.message());
        return path;
    }();
    if (!storage) {
        std::string text = storage.error().to_string();
        log::error(log_target, "[db] failed to initialize embedded DB state: {}", text);
        // Written without the lock because no other thread can see `shared` until the handle is
        // returned.
        shared->last_error = std::move(text);
        return DbState(app, std::nullopt, std::move(shared));
    }
    return DbState(app, std::move(*storage), std::move(shared));
}

// Sets no worker factory: worker_sender returns at the missing storage path before it would use
// one. With an empty error_text, requests get the general "storage path is unavailable" message
// instead.
DbState DbState::failed(const platform::shell::AppHandle& app, std::string error_text) {
    auto shared = std::make_shared<Shared>();
    shared->last_error = std::move(error_text);
    return DbState(app, std::nullopt, std::move(shared));
}

void DbState::shutdown() const {
    // The exit order is a contract with the shell's entry code.
    startup_journal::record("plugins::db::state::DbState::shutdown");
    // The slot is still filled here, so a running thread can serve the hook's own requests as long
    // as the exit phase is not yet Ready.
    if (const auto before = hooks().before_shutdown) before();
    // Declared outside the locked block so that the handle outlives the lock. Joining under the
    // lock would make worker_sender, worker_running and running_database_thread wait for the
    // thread to end.
    std::optional<worker::DbWorkerHandle> released;
    {
        std::lock_guard lock(m_shared->worker_mutex);
        // Leaves the slot empty in one step. A second shutdown swaps an empty slot with an empty
        // optional and has nothing to join, though it runs the hook again.
        released.swap(m_shared->worker);
    }
    // Joins the thread, outside the lock.
    released.reset();
}

// Checks run in a fixed order: storage path, exit phase, then the slot. The sender is returned by
// value and used after the lock is released, so a shutdown may come in between; the request then
// fails with the queue's own text.
Result<worker::DbWorkerSender> DbState::worker_sender(bool reader) const {
    if (!m_storage_path) {
        std::lock_guard lock(m_shared->last_error_mutex);
        if (m_shared->last_error && !m_shared->last_error->empty()) return fail(*m_shared->last_error);
        return fail("embedded DB storage path is unavailable");
    }
    const fs::path storage_path = *m_storage_path;
    std::lock_guard lock(m_shared->worker_mutex);
    // Checked on every call, so nothing reaches the database once the exit is
    // in Ready, even while the thread still runs.
    if (runtime::exit_phase::current_phase() == runtime::exit_phase::ExitPhase::Ready) {
        return fail("Application is shutting down");
    }
    if (!m_shared->worker) {
        // The application is needed only to build the worker's options. A thread that already runs
        // is served without this lookup.
        const auto app = m_app.lock();
        if (!app) return fail("Application is shutting down");
        // A failed start returns before the slot is filled, so the next request tries to start
        // again.
        auto started = BC_TRY(worker::DbWorkerHandle::start(m_shared->worker_factory(*app, storage_path)));
        m_shared->worker.emplace(std::move(started));
    }
    return reader ? m_shared->worker->reader_sender() : m_shared->worker->sender();
}

// Success clears the stored text: if probe fails and a following query succeeds, last_error is
// empty again. With requests in parallel, the last one to get here decides. The text is built
// before the lock is taken, to keep the locked part short.
void DbState::remember_failure(const std::optional<Failure>& failure) const {
    std::optional<std::string> text;
    if (failure) text = failure->to_string();
    std::lock_guard lock(m_shared->last_error_mutex);
    m_shared->last_error = std::move(text);
}

// Shows the shape most requests below repeat. When no sender is available, BC_TRY returns before
// remember_result, which is also why a failed handle's initial text is never overwritten.
Result<worker::DbEmbeddedProbe> DbState::probe() const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = worker::request_probe(sender);
    remember_result(outcome);
    return outcome;
}

Result<connection::Rows> DbState::readonly_query(std::string sql, connection::Params params) const {
    auto sender = BC_TRY(worker_sender(true));
    auto outcome = worker::request_readonly_query(sender, std::move(sql), std::move(params));
    remember_result(outcome);
    return outcome;
}

Result<connection::Rows> DbState::readonly_statement(std::string sql, connection::Params params) const {
    auto sender = BC_TRY(worker_sender(true));
    auto outcome = worker::request_readonly_statement(sender, std::move(sql), std::move(params));
    remember_result(outcome);
    return outcome;
}

Result<std::string> DbState::readonly_query_text(
    std::string sql, connection::Params params,
    std::function<std::string(const connection::ResultCells&)> write) const {
    auto sender = BC_TRY(worker_sender(true));
    auto outcome = worker::request_readonly_query_text(sender, std::move(sql), std::move(params), std::move(write));
    remember_result(outcome);
    return outcome;
}

Result<std::optional<std::string>> DbState::active_context_id() const {
    auto sender = BC_TRY(worker_sender(true));
    auto outcome = worker::request_active_context_id(sender);
    remember_result(outcome);
    return outcome;
}

Result<connection::Rows> DbState::readonly_query_on_database_thread_for_testing(std::string sql) const {
    auto sender = BC_TRY(worker_sender());
    // Returned without remember_result, so this request leaves last_error as it was.
    return worker::request_readonly_query(sender, std::move(sql), {});
}

Result<std::vector<queries::context::ContextInventoryRow>> DbState::context_inventory(
    const std::string& user_id) const {
    // The user id travels as a bound parameter, not as part of the SQL text. readonly_query
    // remembers the outcome of the query; a decoding failure after it reaches the caller but not
    // last_error.
    auto rows = BC_TRY(readonly_query(std::string(queries::context::context_inventory_sql), {Json(user_id)}));
    return queries::context::decode_context_inventory(rows);
}

Result<std::optional<std::string>> DbState::current_user_id() const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = worker::request_current_user_id(sender);
    remember_result(outcome);
    return outcome;
}

Result<types::clipboard::CanvasClipboardSnapshot> DbState::canvas_clipboard_snapshot(
    std::vector<types::clipboard::CanvasGroupMemberRef> members) const {
    auto sender = BC_TRY(worker_sender());
    // Both clipboard requests pass the configured warning delay; the other request_kind calls in
    // this class leave that argument out.
    auto outcome =
        worker::request_kind(sender, worker::CaptureCanvasClipboard{.members = std::move(members), .reply = {}},
                             m_shared->slow_request_warning_after);
    remember_result(outcome);
    return outcome;
}

Result<std::pair<types::clipboard::CanvasClipboardApplyOutcome, bool>> DbState::canvas_clipboard_paste(
    types::clipboard::CanvasClipboardDbPaste paste) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = worker::request_kind(sender, worker::CanvasClipboardPaste{.input = std::move(paste), .reply = {}},
                                        m_shared->slow_request_warning_after);
    remember_result(outcome);
    return outcome;
}

Result<void> DbState::run_mutation(DbMutationInput mutation) const {
    auto sender = BC_TRY(worker_sender());
    auto synced = worker::request_execute_mutation(sender, std::move(mutation));
    // Must come before the next line, which moves the error out of `synced`.
    remember_result(synced);
    if (!synced) return std::unexpected(std::move(synced).error());
    // Two levels: `synced` says whether the write succeeded, `*synced` whether it changed synced
    // rows. A successful write that changed none returns success without firing the hook.
    if (*synced) synced_rows_changed();
    return {};
}

Result<void> DbState::execute_mutation(types::mutation::ExecuteMutationInput input) const {
    return run_mutation(DbMutationInput(std::move(input)));
}

Result<void> DbState::set_context_cef_profile(std::string context_id, std::string profile_id) const {
    return run_mutation(DbMutationInput::set_context_cef_profile(std::move(context_id), std::move(profile_id)));
}

Result<void> DbState::remove_cef_profile(std::string profile_id) const {
    return run_mutation(DbMutationInput(types::mutation::RemoveCefProfile{std::move(profile_id)}));
}

Result<void> DbState::claim_local_data_for_user(std::string user_id) const {
    return run_mutation(DbMutationInput(types::mutation::ClaimLocalDataForUser{std::move(user_id)}));
}

Result<types::search::DbGlobalSearchOutput> DbState::global_search(types::search::DbGlobalSearchInput input) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = queries::search::request_global_search(sender, std::move(input));
    remember_result(outcome);
    return outcome;
}

Result<std::vector<queries::search_history::SearchHistoryEntry>> DbState::last_search_history_entries(
    std::string context_id) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = queries::search::request_last_search_history_entries(sender, std::move(context_id));
    remember_result(outcome);
    return outcome;
}

Result<types::CanvasAppPreviewsByContextOutput> DbState::canvas_app_previews_by_context(
    types::CanvasAppPreviewsByContextInput input) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome =
        worker::request_kind(sender, worker::CanvasAppPreviewsByContext{.input = std::move(input), .reply = {}});
    remember_result(outcome);
    return outcome;
}

Result<types::canvas_usage::CanvasAppUsageStatsResult> DbState::canvas_app_usage_stats(std::string context_id) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome =
        worker::request_kind(sender, worker::CanvasAppUsageStats{.context_id = std::move(context_id), .reply = {}});
    remember_result(outcome);
    return outcome;
}

Result<std::vector<queries::file_browser::FileBrowserSortPreference>> DbState::file_browser_sort_preferences() const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = worker::request_kind(sender, worker::FileBrowserSortPreferences{});
    remember_result(outcome);
    return outcome;
}

Result<types::SubscribePoolSnapshotOutput> DbState::subscribe_pool_snapshot(
    types::SubscribePoolSnapshotInput input) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = worker::request_kind(sender, worker::SubscribePoolSnapshot{.input = std::move(input), .reply = {}});
    remember_result(outcome);
    return outcome;
}

Result<types::SubscribePoolChangesOutput> DbState::subscribe_pool_changes(
    types::SubscribePoolChangesInput input) const {
    auto sender = BC_TRY(worker_sender());
    auto outcome = worker::request_kind(sender, worker::SubscribePoolChanges{.input = std::move(input), .reply = {}});
    remember_result(outcome);
    return outcome;
}

Result<JsonText> DbState::subscribe_pool_changes_text(types::SubscribePoolChangesInput input) const {
    auto sender = BC_TRY(worker_sender());
    // Uses the label of the structured request, so both forms carry the same name. The lambda owns
    // its input and touches the connection only on the database thread.
    auto outcome = worker::run_on_database_thread<JsonText>(
        sender, worker::SubscribePoolChanges::label, [input = std::move(input)](worker::DbWorkerContext& context) {
            return queries::live::subscribe_pool_changes_text(context.connection, input);
        });
    remember_result(outcome);
    return outcome;
}

// Work a caller sends through this queue does not update last_error, because only the request
// methods of this class remember outcomes.
Result<worker::DbWorkerSender> DbState::database_thread() const { return worker_sender(); }

// Looks at the slot alone and, unlike worker_sender, does not check the exit phase: a thread that
// still runs in Ready is still returned.
std::optional<worker::DbWorkerSender> DbState::running_database_thread() const {
    std::lock_guard lock(m_shared->worker_mutex);
    if (!m_shared->worker) return std::nullopt;
    return m_shared->worker->sender();
}

// Replaces the whole set, so a field left unset in `hooks` removes the earlier hook. It can be
// const because it changes the shared object, not the handle.
void DbState::set_hooks(DbStateHooks hooks) const {
    std::lock_guard lock(m_shared->hooks_mutex);
    m_shared->hooks = std::move(hooks);
}

// Returns a copy so that hooks run after the lock is released and may themselves call set_hooks or
// send requests.
DbStateHooks DbState::hooks() const {
    std::lock_guard lock(m_shared->hooks_mutex);
    return m_shared->hooks;
}

void DbState::synced_rows_changed() const {
    if (const auto changed = hooks().synced_rows_changed) changed();
}

// execute_mutation does not fire this hook; its caller has to.
void DbState::after_mutation_command() const {
    if (const auto after = hooks().after_mutation_command) after();
}

std::optional<std::string> DbState::last_error() const {
    std::lock_guard lock(m_shared->last_error_mutex);
    return m_shared->last_error;
}

// True from a successful start until shutdown takes the handle out. The answer may be outdated as
// soon as the lock is released.
bool DbState::worker_running() const {
    std::lock_guard lock(m_shared->worker_mutex);
    return m_shared->worker.has_value();
}

void init_db_state(const platform::shell::AppHandle& app, DbStateOptions options) {
    // A handle whose initialisation failed is registered too, so requests made through it get the
    // stored error text.
    app.manage(DbState::create(app, std::move(options)));
    startup_journal::record("plugins::db::state::init_db_state");
}

}  // namespace bc::plugins::db::state
