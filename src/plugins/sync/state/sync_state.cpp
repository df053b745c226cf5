/*
 * Runs server sync as a loop of timers and ticks on two lanes, one reading and one writing. The
 * scheduler arms a timer; when it fires, run_scheduled_sync_tick claims it, builds the input, runs
 * the lane's tick and hands the output to finish_scheduled_sync_tick, which may arm the next
 * timer. Copies of the state share one block through a shared pointer, so timers and database
 * hooks can work on their own copies. Session changes decide whether the loop runs, and the
 * generation number handed along makes work from an earlier run recognisable as stale.
 */
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/state/sync_state_shared.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/shell/typed_event.hpp"
#include "plugins/sync/db_thread.hpp"
#include "plugins/sync/tables.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::sync::state {

// Set-up failures are kept as text in the shared block instead of being returned, so the state
// exists even when sync cannot work and its status can still be read.
SyncState SyncState::create(const platform::shell::AppHandle& app, const db::state::DbState& db,
                            SyncStateOptions options) {
    auto shared = std::make_shared<Shared>(db.clone());
    shared->backend_api_url = std::move(options.backend_api_url);
    shared->sync_runtime = options.sync_runtime;
    shared->sync_wall_clock = std::move(options.sync_wall_clock);
    shared->sync_tick = std::move(options.sync_tick);
    // A null option leaves the standard effects that the shared block starts with.
    if (options.sync_read_effects) shared->sync_read_effects = *options.sync_read_effects;
    if (auto transport = build_sync_http_client(options.sync_http, options.sync_http_timeout); transport) {
        shared->transport = *transport;
    } else {
        Failure failure = std::move(transport).error();
        failure.context("failed to build sync HTTP client");
        auto text = std::make_shared<const std::string>(failure.to_string());
        log::error(sync_log_target, "[db-sync] failed to initialize HTTP transport: {}", *text);
        // The variant now holds the error text in place of a client. The log line above must come
        // first, because this move empties the pointer.
        shared->transport = std::move(text);
    }
    if (auto contract = validate_sync_table_contract(); !contract) {
        Failure failure = std::move(contract).error();
        failure.context("invalid sync table contract");
        shared->contract_error = failure.to_string();
        log::error(sync_log_target, "[db-sync] {}", *shared->contract_error);
    }
    SyncState out(app, std::move(shared));
    // Hooks go in last: once set, a database write or shutdown may call them, and they need the
    // shared block filled.
    db.set_hooks(out.database_hooks());
    return out;
}

db::state::DbStateHooks SyncState::database_hooks() const {
    // Weak: the database's state outlives no copy of this one on purpose, and
    // a strong handle there would keep both alive.
    const std::weak_ptr<Shared> weak = m_shared;
    // Wraps an action as a hook. Each call locks the weak pointer and builds a short-lived
    // SyncState around it; once the last copy is gone, the lock yields null and the hook does
    // nothing.
    const auto with_sync = [weak, app = m_app](auto act) {
        return [weak, app, act] {
            if (auto shared = weak.lock()) act(SyncState(app, std::move(shared)));
        };
    };
    db::state::DbStateHooks hooks;
    hooks.synced_rows_changed = with_sync([](const SyncState& sync) { sync.request_sync_write_wake(); });
    hooks.before_shutdown = with_sync([](const SyncState& sync) { sync.stop_sync_scheduler(); });
    // Gives a deferred start another chance: if the session's user did not match the database's
    // user earlier, the comparison is repeated after a mutation command.
    hooks.after_mutation_command = with_sync([](const SyncState& sync) {
        const auto app = sync.m_app.lock();
        if (!app) return;
        if (const auto* auth = app->try_state<auth::AuthState>()) sync.sync_auth_session_changed(auth->session());
    });
    return hooks;
}

const db::state::DbState& SyncState::database() const { return m_shared->db; }

Result<std::optional<DbSyncBlockedMutationsStatus>> SyncState::blocked_mutations_status() const {
    auto sender = m_shared->db.running_database_thread();
    // No running thread is a success with an empty value, which callers must tell apart from a
    // failed request.
    if (!sender) return std::optional<DbSyncBlockedMutationsStatus>();
    auto answer = BC_TRY(request_blocked_mutations_status(*sender));
    return read_blocked_mutations(answer);
}

DbEmbeddedStatus database_status(const db::state::DbState& db) {
    DbEmbeddedStatus status;
    if (const auto& path = db.storage_path()) status.storage_path = util::text::to_valid_utf8(path->string());
    status.worker_running = db.worker_running();
    status.startup_error = db.last_error();
    return status;
}

DbEmbeddedStatus SyncState::status() const {
    // Stays at its defaults both when the request fails and when there is no database thread. The
    // counts are fetched before the scheduler lock is taken, so waiting for the database thread
    // does not hold up the lanes.
    DbSyncBlockedMutationsStatus blocked;
    if (auto counts = blocked_mutations_status(); !counts) {
        log::warn(sync_log_target, "[db-sync] failed to read blocked mutation status: {}", counts.error().to_string());
    } else if (*counts) {
        blocked = **counts;
    }

    DbEmbeddedStatus status = database_status(m_shared->db);
    std::lock_guard scheduler_lock(m_shared->scheduler.mutex());
    const SyncSchedulerState& scheduler = m_shared->scheduler.state();
    // The two flags differ: a started scheduler whose lanes have neither a tick in flight nor a
    // next run gives auth_configured true but scheduler_running false.
    status.sync.auth_configured = scheduler.running;
    status.sync.scheduler_running = scheduler.running && (scheduler.read.in_flight || scheduler.read.next_run_at ||
                                                          scheduler.write.in_flight || scheduler.write.next_run_at);
    status.sync.blocked_mutations = blocked;
    status.sync.read = scheduler_tick_status(scheduler.read);
    status.sync.write = scheduler_tick_status(scheduler.write);
    return status;
}

// The pointer from the options is not owned, so a runtime passed in must outlive this state and
// its timers.
runtime::Runtime& SyncState::sync_runtime() const {
    return m_shared->sync_runtime != nullptr ? *m_shared->sync_runtime : runtime::Runtime::global();
}

std::chrono::system_clock::time_point SyncState::sync_wall_now() const {
    return m_shared->sync_wall_clock ? m_shared->sync_wall_clock() : std::chrono::system_clock::now();
}

void SyncState::start_sync_scheduler() const {
    const auto started = m_shared->scheduler.start();
    // Without a change there must be no new timers, or a repeated start would schedule the lanes
    // twice.
    if (!started.changed) return;
    log_sync_debug(fmt::format("scheduler started: generation={}", started.generation));
    publish_sync_status();
    // Passing on the generation from start() means a stop that slips in between makes these calls
    // arm nothing.
    schedule_sync_tick(SyncLane::Read, 0, started.generation);
    schedule_sync_tick(SyncLane::Write, 0, started.generation);
}

void SyncState::stop_sync_scheduler() const {
    const auto stopped = m_shared->scheduler.stop();
    if (!stopped.changed) return;
    log_sync_debug(fmt::format("scheduler stopped: generation={}", stopped.generation));
    publish_sync_status();
}

SyncStatus SyncState::sync_status() const { return derive_sync_status(m_shared->scheduler.snapshot()); }

// The publisher reads the scheduler itself, so callers change the scheduler first and publish
// afterwards.
void SyncState::publish_sync_status() const {
    m_shared->sync_status_publisher.publish(m_shared->scheduler, [this](const SyncStatus& status) {
        // An emit failure is dropped: the front end asks with get_sync_status.
        if (const auto app = m_app.lock()) (void)platform::shell::emit_record(*app, SyncStatusEvent{status});
    });
}

void SyncState::start_sync_timer(const ArmedTimer& timer) const {
    // The handle is dropped: a superseded timer is not cancelled, it finds
    // another token when it fires and ends.
    (void)sync_runtime().run_at(timer.due_at, [sync = clone(), timer] {
        // The closure owns a full copy of the state, so a pending timer keeps the shared block
        // alive until it fires; the application is still held weakly.
        sync.run_scheduled_sync_tick(timer.lane, timer.generation, timer.token);
    });
}

void SyncState::schedule_sync_tick(SyncLane lane, std::uint64_t delay_ms, std::uint64_t generation) const {
    // Arming comes before starting the timer, so the token is already recorded when a zero-delay
    // timer fires. Two clocks go in: the runtime's and the wall clock.
    const auto armed = m_shared->scheduler.arm(lane, delay_ms, generation, sync_runtime().now(), sync_wall_now());
    if (armed) start_sync_timer(*armed);
}

void SyncState::request_sync_write_wake() const {
    const auto armed = m_shared->scheduler.request_write_wake(sync_runtime().now(), sync_wall_now());
    if (armed) start_sync_timer(*armed);
}

Result<DbSyncTickOutput> SyncState::run_sync_lane_tick(SyncLane lane, DbSyncRunInput input,
                                                       std::uint64_t generation) const {
    // A replacement tick comes before the checks below, so it runs even with a broken table
    // contract or no sign-in state.
    if (m_shared->sync_tick) return m_shared->sync_tick(lane, std::move(input), generation);
    if (m_shared->contract_error) return fail(*m_shared->contract_error);
    // A copy of the sign-in state's handle, so the application is not held
    // for the length of the tick.
    std::optional<auth::AuthState> auth;
    if (const auto app = m_app.lock()) {
        if (const auto* managed = app->try_state<auth::AuthState>()) auth = *managed;
    }
    if (!auth) return fail("sync needs the sign-in state, which is not registered");
    return lane == SyncLane::Read ? sync_read_once(std::move(input), *auth, generation)
                                  : sync_write_drain_once(std::move(input), *auth, generation);
}

void SyncState::run_scheduled_sync_tick(SyncLane lane, std::uint64_t generation, std::uint64_t timer_token) const {
    // Once the claim succeeds, each path below has to end in finish_scheduled_sync_tick; otherwise
    // the lane stays in flight and cannot be armed again.
    if (m_shared->scheduler.claim(lane, generation, timer_token) != TimerClaim::Run) return;
    const auto failed_output = [](const Failure& failure, std::uint64_t backoff_ms) {
        return DbSyncTickOutput{DbSyncTickStatus::TerminalFailure, backoff_ms, failure.to_string()};
    };
    auto settings = scheduler_sync_input();
    if (!settings) {
        // With no settings to read a back-off from, it is derived from the overrides alone, with
        // an empty run input.
        const auto overrides = m_shared->scheduler.overrides().value_or(SyncSettingOverrides{});
        const std::uint64_t backoff_ms = sync_tick_settings({overrides, {}}).backoff_ms;
        finish_scheduled_sync_tick(lane, generation, failed_output(settings.error(), backoff_ms), backoff_ms);
        return;
    }
    auto ticked = run_sync_lane_tick(lane, settings->input, generation);
    DbSyncTickOutput output = ticked ? std::move(*ticked) : failed_output(ticked.error(), settings->backoff_ms);
    if (output.status == DbSyncTickStatus::Aborted || output.status == DbSyncTickStatus::RetryableFailure ||
        output.status == DbSyncTickStatus::TerminalFailure) {
        log::warn(sync_log_target, "[db-sync] {} tick {}: {}", lane_name(lane), tick_status_debug_name(output.status),
                  util::text::log_excerpt(output.message.value_or("without message"), 512));
    }
    // The lane's interval is only a fallback. If the read interval is 30000 and the tick asks for
    // 2000, the lane waits 2000 ms; a requested 0 also counts as given and wins over the interval.
    const std::uint64_t lane_interval =
        lane == SyncLane::Read ? settings->read_interval_ms : settings->idle_write_interval_ms;
    const std::uint64_t delay = output.next_delay_ms.value_or(lane_interval);
    finish_scheduled_sync_tick(lane, generation, std::move(output), delay);
}

void SyncState::finish_scheduled_sync_tick(SyncLane lane, std::uint64_t generation, DbSyncTickOutput output,
                                           std::uint64_t delay_ms) const {
    const auto finished =
        m_shared->scheduler.finish(lane, generation, output, delay_ms, sync_runtime().now(), sync_wall_now());
    // An output that was not recorded leaves the status alone. Publishing precedes the next timer,
    // so that timer's tick cannot overtake this report.
    if (finished.recorded) publish_sync_status();
    if (finished.next) start_sync_timer(*finished.next);
}

void SyncState::sync_auth_session_changed(const auth::AuthSession& session) const {
    // An authenticated session without a user id counts as signed out, since there is nothing to
    // compare with the database's user.
    if (session.status != auth::AuthSessionStatus::Authenticated || !session.user_id) {
        stop_sync_scheduler();
        return;
    }
    {
        // The lock covers just this check and is released before the database is asked. Two
        // threads may both get past it; start() then reports a change to one of them, so the lanes
        // are still started once.
        std::lock_guard lock(m_shared->scheduler.mutex());
        if (m_shared->scheduler.state().running) return;
    }
    // A failed read leaves the scheduler stopped; the next session change or mutation command
    // tries again.
    auto db_user = m_shared->db.current_user_id();
    if (!db_user) {
        log::warn(sync_log_target, "[db-sync] scheduler start deferred: failed to read current DB user: {}",
                  db_user.error().to_string());
        return;
    }
    // With session user "u1", a database user of none or "u2" defers the start, and "u1" lets it
    // go on. This keeps one account's token from syncing another account's rows.
    if (!*db_user || **db_user != *session.user_id) {
        log_sync_debug(fmt::format("scheduler start deferred: authUserId={}, dbUserId={}", *session.user_id,
                                   db_user->value_or("none")));
        return;
    }
    start_sync_scheduler();
}

Result<auth::AuthSession> SyncState::finalize_auth_transition(auth::AuthState& auth, auth::SessionSideEffects effects,
                                                              auth::AuthSessionTransition transition) const {
    // Both assignments replace whatever the caller put in these two fields. The lambdas capture
    // this, so they must not be called after this copy is gone.
    effects.claim_local_data = [this](const std::string& user_id) {
        return m_shared->db.claim_local_data_for_user(user_id);
    };
    effects.sync_session_changed = [this](const auth::AuthSession& session) { sync_auth_session_changed(session); };
    return auth::finalize_session(auth, effects, std::move(transition));
}

const SyncScheduler& SyncState::scheduler() const { return m_shared->scheduler; }

const std::variant<SyncHttpClient, std::shared_ptr<const std::string>>& SyncState::sync_transport() const {
    return m_shared->transport;
}

void init_sync_state(const platform::shell::AppHandle& app, SyncStateOptions options) {
    const auto* db = app.try_state<db::state::DbState>();
    // DbState must be managed before this call; otherwise no sync state is registered and nothing
    // is logged here.
    if (db == nullptr) return;
    // The managed copy keeps the shared block alive for the hooks, which hold it only weakly.
    app.manage(SyncState::create(app, *db, std::move(options)));
}

}  // namespace bc::plugins::db::sync::state
