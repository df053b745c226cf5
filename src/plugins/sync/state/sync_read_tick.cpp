// One tick of the sync read lane: the shapes of one dependency level read
// together, then applied one after another in level order, parents first.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/state/sync_state_shared.hpp"
#include "plugins/sync/db.hpp"
#include "plugins/sync/db_thread.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::sync::state {

namespace {

using sync::DbSyncTickOutput;
using sync::DbSyncTickStatus;
using sync::SyncTransportError;
using sync::SyncTransportErrorKind;

using ShapeGetOutcome = std::expected<sync::ShapeResponse, SyncTransportError>;

// The GETs of one level at once, each on a blocking thread; their outcomes
// in the level's order whatever order they end in. Nothing is applied before
// the whole level has been read, so among long polls a change waits for the
// others' holds to end.
std::vector<ShapeGetOutcome> read_tick_level(const sync::SyncHttpTransport& transport,
                                             const std::vector<sync::PreparedShapeRead>& level) {
    // One receiver per request in the order of `level`, so outcomes[i] belongs to level[i];
    // sync_read_once relies on that index.
    std::vector<runtime::OneShotReceiver<ShapeGetOutcome>> pending;
    pending.reserve(level.size());
    for (const auto& request : level) {
        // Transport and request are copied into the job, so it does not depend on objects of the
        // calling thread.
        pending.push_back(runtime::spawn_blocking([transport, request] { return transport.get_shape(request); }));
    }
    std::vector<ShapeGetOutcome> outcomes;
    outcomes.reserve(level.size());
    // All jobs are already started, so waiting in order costs about as much as the slowest one:
    // three polls held 400 ms each take about 400 ms, not 1200, if enough blocking threads are
    // free.
    for (auto& receiver : pending) {
        auto got = receiver.wait();
        if (got) {
            outcomes.push_back(std::move(*got));
        } else {
            // Never run: the runtime is going down. Nothing was read.
            outcomes.push_back(std::unexpected(SyncTransportError{
                SyncTransportErrorKind::Retryable, "shape request was not run: the runtime is stopping"}));
        }
    }
    return outcomes;
}

// The delay is the time until the lane's next tick; the message is left out when nothing went
// wrong.
DbSyncTickOutput read_tick_output(DbSyncTickStatus status, std::uint64_t delay_ms,
                                  std::optional<std::string> message = std::nullopt) {
    return {status, delay_ms, std::move(message)};
}

}  // namespace

// Turns a failed GET into the tick's output and, for the kinds that need it, records the failure
// on the shape. If that record cannot be written, the caller gets the error instead of an output.
Result<DbSyncTickOutput> SyncState::handle_shape_transport_error(worker::DbWorkerSender& sender,
                                                                 const std::string& user_id,
                                                                 const std::string& table_key,
                                                                 const SyncTransportError& error,
                                                                 std::uint64_t backoff_ms) const {
    // A delay is honoured for retryable errors only, so for other kinds the log says "none" even
    // if one was sent.
    const bool has_delay = error.kind == SyncTransportErrorKind::Retryable && error.retry_after_ms;
    log::warn(sync_log_target, "[db-sync] shape transport failed: table={}, kind={}, retryAfterMs={}, message={}",
              table_key, sync::transport_error_kind(error),
              has_delay ? std::to_string(*error.retry_after_ms) : std::string("none"), error.message);
    // Stores the status with the error's text for this user and shape, by way of the database
    // worker.
    auto mark = [&](std::string_view status) -> Result<void> {
        BC_TRY(sync::request_mark_shape_state(
            sender,
            {.user_id = user_id, .shape_key = table_key, .status = std::string(status), .last_error = error.message}));
        return {};
    };
    switch (error.kind) {
        case SyncTransportErrorKind::MustRefetch:
            // Marked before returning, so that the shape's stored state already asks for a refetch
            // when the next tick prepares its reads.
            BC_TRY(mark("must_refetch"));
            return read_tick_output(DbSyncTickStatus::RetryableFailure, backoff_ms, error.message);
        case SyncTransportErrorKind::Retryable:
            // The server's own delay wins over the configured back-off, and the clamp applies to
            // either: with a delay of 3000 and a back-off of 1000, 3000 is clamped. The shape's
            // stored status is left as it was, since nothing is known to be wrong with it.
            return read_tick_output(DbSyncTickStatus::RetryableFailure,
                                    sync::clamp_backoff_ms(error.retry_after_ms.value_or(backoff_ms)), error.message);
        case SyncTransportErrorKind::Unauthorized:
        case SyncTransportErrorKind::Terminal: break;
    }
    // Reached by unauthorized and terminal errors alike: trying again unchanged would not help, so
    // the shape is marked and the tick ends as a terminal failure.
    BC_TRY(mark("error"));
    return read_tick_output(DbSyncTickStatus::TerminalFailure, backoff_ms, error.message);
}

// Runs one tick for the session that `generation` stands for. The work sits in a lambda so that
// its many early returns all pass the one logging step at the end.
Result<DbSyncTickOutput> SyncState::sync_read_once(sync::DbSyncRunInput input, auth::AuthState& auth,
                                                   std::uint64_t generation) const {
    auto tick = [&]() -> Result<DbSyncTickOutput> {
        auto started = BC_TRY(begin_sync_tick(sync::SyncLane::Read, std::move(input), auth));
        // The start may already settle the tick, in which case its output is the result and
        // nothing is read.
        if (auto* done = std::get_if<DbSyncTickOutput>(&started)) return std::move(*done);
        // These names refer into `started`, which therefore has to stay alive for the whole tick.
        auto& [settings, user_id, snapshot, transport] = std::get<SyncTickStart>(started);

        auto sender = BC_TRY(m_shared->db.database_thread());
        // The effects of an applied shape reach the application's windows.
        const auto app = m_app.lock();
        if (!app) return fail(std::string("sync read needs the application, which has gone"));
        const auto levels = BC_TRY(sync::request_prepare_read_groups(sender, user_id));

        bool applied_any = false;
        // A level is read only after the one before it has been applied, so children are not
        // requested ahead of their parents.
        for (const auto& level : levels) {
            auto outcomes = read_tick_level(transport, level);
            bool catching_up = false;
            for (std::size_t i = 0; i < level.size(); ++i) {
                const std::string& key = level[i].table_key;
                // Checked again before each shape and not once per level: the long polls and the
                // earlier applies take time in which the user may sign out. What was applied
                // before the change stays; the remaining answers are dropped.
                if (!BC_TRY(is_sync_auth_current(auth, snapshot, user_id, generation))) {
                    log::warn(sync_log_target, "[db-sync] read tick aborted: sync auth changed before apply");
                    return DbSyncTickOutput::aborted();
                }
                ShapeGetOutcome& outcome = outcomes[i];
                // The first failed read ends the tick, and later answers of the same level are
                // dropped even if they succeeded.
                if (!outcome) {
                    return handle_shape_transport_error(sender, user_id, key, outcome.error(), settings.backoff_ms);
                }
                auto reply = sync::request_apply_shape_response(
                    sender, *app, {.user_id = user_id, .table_key = key, .response = std::move(*outcome)},
                    m_shared->sync_read_effects);
                if (!reply) {
                    // The worker can also find that the user changed between the check above and
                    // its turn to apply. That is an abort like the other, not an error.
                    if (reply.error().code() == sync::sync_user_changed_code) {
                        log::warn(sync_log_target, "[db-sync] read tick aborted: sync user changed before apply");
                        return DbSyncTickOutput::aborted();
                    }
                    return std::unexpected(
                        std::move(reply).error().context(fmt::format("shape apply failed for table {}", key)));
                }
                if (const auto* done = std::get_if<sync::ShapeApplied>(&*reply)) {
                    const sync::ShapeApplyResult& r = done->result;
                    // Rows that merely confirm this client's own writes do not count as news: 3
                    // applied with 3 own echoes stays quiet, 3 applied with 2 does not. Any
                    // deleted or skipped row counts too.
                    if (r.applied > r.own_echoes || r.deleted != 0 || r.skipped != 0) {
                        sync::log_sync_debug(fmt::format(
                            "shape applied: table={}, applied={}, deleted={}, skipped={}, ownEchoes={}, status={}", key,
                            r.applied, r.deleted, r.skipped, r.own_echoes,
                            r.status == sync::ShapeApplyStatus::Live ? "Live" : "CatchingUp"));
                        applied_any = true;
                    }
                    if (r.status == sync::ShapeApplyStatus::CatchingUp) catching_up = true;
                } else if (const auto* refetch = std::get_if<sync::RefetchRequested>(&*reply)) {
                    log::warn(sync_log_target, "[db-sync] shape apply requested refetch: table={}, message={}", key,
                              util::text::log_excerpt(refetch->message, 512));
                    // Ends the tick as retryable, so the lane comes back after the back-off to
                    // read the shape afresh.
                    return read_tick_output(DbSyncTickStatus::RetryableFailure, settings.backoff_ms, refetch->message);
                } else {
                    const auto& failed = std::get<sync::RecoveryFailed>(*reply);
                    log::warn(sync_log_target, "[db-sync] shape recovery failed: table={}, message={}", key,
                              util::text::log_excerpt(failed.message, 512));
                    // Recovery itself failed, so the tick is terminal, unlike a requested refetch.
                    return read_tick_output(DbSyncTickStatus::TerminalFailure, settings.backoff_ms, failed.message);
                }
            }
            // Tested after the whole level is applied. Deeper levels are put off, as their rows
            // may refer to parents that have not arrived, and the next tick follows in 100 ms
            // instead of the full read interval.
            if (catching_up) {
                return read_tick_output(applied_any ? DbSyncTickStatus::Applied : DbSyncTickStatus::Idle, 100);
            }
        }
        // Reached when no level is still catching up. `applied_any` covers all levels, so one
        // change in the first is enough for Applied.
        return read_tick_output(applied_any ? DbSyncTickStatus::Applied : DbSyncTickStatus::Idle,
                                settings.read_interval_ms);
    };
    auto output = tick();
    // Only a finished output is logged here; an error goes to the caller as it is.
    if (output) sync::log_sync_tick_output(sync::lane_name(sync::SyncLane::Read), *output);
    return output;
}

}  // namespace bc::plugins::db::sync::state
