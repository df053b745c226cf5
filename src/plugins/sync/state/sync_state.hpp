#pragma once

// SyncState: server sync's application-wide state beside the database's.
// It owns the scheduler with its two lanes, the sync transport, the backend
// URL and the session's side effects, and reaches the database through its
// state's database thread and user. Made after DbState: it sets that state's
// hooks, so that a write of synced rows wakes the write lane, shutdown stops
// the scheduler and a mutation command re-evaluates the session.
//
// Threads: any thread may use any copy at once; copies share the scheduler.
// A tick blocks its runtime task until it ends; no lock is held meanwhile.
// Locks, each short: scheduler, effects; the database's own are taken after
// the scheduler's only by the status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/shell/app_handle.hpp"
#include "plugins/auth/finalize.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/scheduler.hpp"
#include "plugins/sync/state/status.hpp"
#include "plugins/sync/sync_status.hpp"
#include "plugins/sync/transport.hpp"
#include "util/failure.hpp"

namespace bc::runtime {
class Runtime;
}
namespace bc::plugins::db::worker {
struct WriteEffects;
}  // namespace bc::plugins::db::worker

namespace bc::plugins::db::sync::state {

// For the restart tests only: sees the write tick's transport points
// (step_after_write_post, step_after_write_reply); null in production,
// where the POST runs on the tick's own thread.
inline SyncStepHook sync_write_step_hook = nullptr;

struct SyncStateOptions {
    // Settings of the sync HTTP client besides its time-out (tests add their
    // certificate authority here).
    net::http::ClientOptions sync_http = {};
    // The sync HTTP client's time-out (fault tests shorten it).
    std::chrono::milliseconds sync_http_timeout = sync_request_timeout;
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
    std::function<Result<DbSyncTickOutput>(SyncLane lane, DbSyncRunInput input, std::uint64_t generation)> sync_tick =
        {};
    // The effects after a shape response's commit (null: the application's
    // own; tests give silent ones).
    std::shared_ptr<const worker::WriteEffects> sync_read_effects = nullptr;
};

// What a tick gets from the sign-in state: a token to send, or the output
// that ends the tick at once.
using SyncAuthSnapshot = std::variant<auth::AuthAccessTokenSnapshot, DbSyncTickOutput>;

// The input with a usable URL: trimmed, trailing "/" removed; when nothing
// is left, the backend URL of `configured_api_url` as it stands.
Result<DbSyncRunInput> normalize_sync_run_input(DbSyncRunInput input,
                                                const std::function<Result<std::string>()>& configured_api_url);

// What a tick has once it may talk to the backend: the settings in force,
// the database's user, the token for that user and the transport with it.
struct SyncTickStart {
    SyncTickSettings settings;
    std::string user_id;
    auth::AuthAccessTokenSnapshot snapshot;
    SyncHttpTransport transport;
};

// The status of a database without server sync: its own values, the
// scheduler off and both lanes idle. Never starts the thread.
DbEmbeddedStatus database_status(const db::state::DbState& db);

class SyncState {
public:
    // Builds the transport and checks the synced-table contract (a failure
    // of either is logged, and every tick ends with its text), then sets
    // `db`'s hooks to this state. Never fails.
    static SyncState create(const platform::shell::AppHandle& app, const db::state::DbState& db,
                            SyncStateOptions options = {});

    SyncState clone() const { return *this; }

    const db::state::DbState& database() const;

    // Never starts the database thread: none without one. Not remembered.
    Result<std::optional<DbSyncBlockedMutationsStatus>> blocked_mutations_status() const;
    // The database's status with the lanes'; never starts the thread and
    // never fails.
    DbEmbeddedStatus status() const;
    // The status a person sees (reply of "get_sync_status"); never fails.
    SyncStatus sync_status() const;

    // ---- scheduling -----------------------------------------------------------------
    // Both lanes tick at once, unless the scheduler runs (halted or not).
    void start_sync_scheduler() const;
    // Both lanes stop; every outstanding timer and tick becomes stale.
    void stop_sync_scheduler() const;
    // Arms the lane's timer for `delay_ms` under `generation`; nothing when
    // that is no longer possible (another generation, halted, a timer armed
    // or a tick in flight).
    void schedule_sync_tick(SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation) const;
    // A local change asks for an early write tick (in 5 s).
    void request_sync_write_wake() const;
    // The timer task's body once its deadline has passed: runs the lane's
    // tick unless the timer is stale, then records it. Blocks for the tick.
    void run_scheduled_sync_tick(SyncLane lane, std::uint64_t generation, std::uint64_t timer_token) const;
    // Records a tick's output and arms the lane's next timer after `delay_ms`;
    // an output of an earlier generation is dropped.
    void finish_scheduled_sync_tick(SyncLane lane, std::uint64_t generation, DbSyncTickOutput output,
                                    std::uint64_t delay_ms) const;
    // Runs the scheduler only while the session is authenticated for the
    // database's user; cannot fail.
    void sync_auth_session_changed(const auth::AuthSession& session) const;
    // The side effects of a session change with the claim through the
    // database and the sync re-evaluation of this state; `effects` brings
    // the others.
    Result<auth::AuthSession> finalize_auth_transition(auth::AuthState& auth, auth::SessionSideEffects effects,
                                                       auth::AuthSessionTransition transition) const;

    // The side effects of a session change that the application adds (canvas
    // clipboard, cloud file sync, analytics, the event); the claim and the
    // sync decision are this state's. Set once at start-up; unset, they do
    // nothing.
    void set_session_side_effects(std::function<auth::SessionSideEffects()> make) const;
    auth::SessionSideEffects session_side_effects() const;

    // ---- ticks (each blocks its runtime task until it ends) -------------------------
    // The token for a tick of `db_user_id`, refreshed first when it expires
    // within 30 s; or the output that ends the tick.
    SyncAuthSnapshot sync_auth_snapshot(auth::AuthState& auth, const std::string& db_user_id) const;
    // Whether a tick that took `snapshot` under `generation` may still apply.
    Result<bool> is_sync_auth_current(const auth::AuthState& auth, const auth::AuthAccessTokenSnapshot& snapshot,
                                      const std::string& user_id, std::uint64_t generation) const;
    // The output for a failure of the sign-in state seen under token
    // generation `token_generation`, after the session change it calls for.
    DbSyncTickOutput handle_sync_auth_error(auth::AuthState& auth, std::uint64_t token_generation,
                                            const auth::AuthError& failure) const;
    // One tick of the read lane and of the write lane.
    Result<DbSyncTickOutput> sync_read_once(DbSyncRunInput input, auth::AuthState& auth,
                                            std::uint64_t generation) const;
    Result<DbSyncTickOutput> sync_write_drain_once(DbSyncRunInput input, auth::AuthState& auth,
                                                   std::uint64_t generation) const;
    // The run input for a tick: the overrides in force and the backend URL.
    Result<SyncTickSettings> scheduler_sync_input() const;

    // ---- observation ----------------------------------------------------------------
    // Hold scheduler().mutex() while reading its state(), or take a snapshot().
    const SyncScheduler& scheduler() const;
    // The sync HTTP client, or the text of the failure to build it.
    const std::variant<SyncHttpClient, std::shared_ptr<const std::string>>& sync_transport() const;

private:
    // What every copy shares (sync_state_shared.hpp).
    struct Shared;

    SyncState(platform::shell::AppHandle app, std::shared_ptr<Shared> shared)
        : m_app(app.downgrade()), m_shared(std::move(shared)) {}
    SyncState(platform::shell::WeakAppHandle app, std::shared_ptr<Shared> shared)
        : m_app(std::move(app)), m_shared(std::move(shared)) {}

    // The common start of a tick of `lane`, or the output that ends it there
    // (no user, the sign-in state's own output, no transport).
    Result<std::variant<DbSyncTickOutput, SyncTickStart>> begin_sync_tick(SyncLane lane, DbSyncRunInput input,
                                                                          auth::AuthState& auth) const;
    // A failed shape GET of a read tick: the shape's mark (none for a
    // retryable failure) and the tick's output; a failed mark fails.
    Result<DbSyncTickOutput> handle_shape_transport_error(worker::DbWorkerSender& sender, const std::string& user_id,
                                                          const std::string& table_key, const SyncTransportError& error,
                                                          std::uint64_t backoff_ms) const;
    runtime::Runtime& sync_runtime() const;
    void start_sync_timer(const ArmedTimer& timer) const;
    // "sync-status-event" to every window when the scheduler's status changed.
    void publish_sync_status() const;
    std::chrono::system_clock::time_point sync_wall_now() const;
    // The lane's tick (sync_tick, or the real one with the managed sign-in state).
    Result<DbSyncTickOutput> run_sync_lane_tick(SyncLane lane, DbSyncRunInput input, std::uint64_t generation) const;
    // The database's hooks, each reaching this state while one copy lives.
    db::state::DbStateHooks database_hooks() const;

    // Weak: the shell owns this state, so a strong handle would keep both alive.
    platform::shell::WeakAppHandle m_app;
    std::shared_ptr<Shared> m_shared;
};

// Creates SyncState over the managed DbState and registers it as managed
// state; nothing without a DbState. Never fails.
void init_sync_state(const platform::shell::AppHandle& app, SyncStateOptions options = {});

}  // namespace bc::plugins::db::sync::state
