// One tick of the sync write lane: at most one stored outbox batch posted to
// the backend, its reply applied or its failure recorded on the batch.

#include <future>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/state/sync_state_shared.hpp"
#include "plugins/sync/db.hpp"
#include "plugins/sync/db_thread.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::sync::state {

namespace {

using sync::DbSyncTickOutput;
using sync::DbSyncTickStatus;
using sync::SyncTransportError;
using sync::SyncTransportErrorKind;

constexpr std::string_view write_tick_path = "/sync/writes";

DbSyncTickOutput write_tick_output(DbSyncTickStatus status, std::uint64_t delay_ms,
                                   std::optional<std::string> message = std::nullopt) {
    return {status, delay_ms, std::move(message)};
}

std::expected<Json, SyncTransportError> post_write_batch(SyncHttpTransport& transport, const Json& request) {
    auto post = [&] { return transport.post_json(write_tick_path, request); };
    std::expected<sync::SyncJsonReply, sync::SyncTransportError> reply;
    if (const sync::SyncStepHook hook = sync_write_step_hook; hook == nullptr) {
        reply = post();
    } else {
        // The POST on a thread of its own, so the hook runs while it is out.
        auto pending = std::async(std::launch::async, post);
        hook(sync::step_after_write_post);
        reply = pending.get();
        hook(sync::step_after_write_reply);
    }
    if (!reply) return std::unexpected(std::move(reply).error());
    if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
    return std::unexpected(
        sync::classify_status(reply->status, reply->body, sync::retry_after_header_ms(reply->headers)));
}

Result<void> mark_write_batch_failed(worker::DbWorkerSender& sender, const std::string& batch_id, bool retryable,
                                     std::string message, std::optional<std::uint64_t> delay = {}) {
    sync::MarkWriteFailureInput failure{batch_id, std::move(message), delay};
    if (retryable) {
        BC_TRY(sync::request_mark_write_retryable(sender, std::move(failure)));
    } else {
        BC_TRY(sync::request_mark_write_terminal(sender, std::move(failure)));
    }
    return {};
}

// The backend's answer to the batch applied on the database thread; a
// failure to apply it ends the batch.
Result<DbSyncTickOutput> write_reply_output(worker::DbWorkerSender& sender, const std::string& user_id,
                                            const std::string& batch_id, Json response,
                                            const SyncTickSettings& settings) {
    auto counts = sync::request_apply_write_response(
        sender, {.user_id = user_id, .client_batch_id = batch_id, .response = std::move(response)});
    if (counts) {
        const auto [accepted, rejected] = *counts;
        if (rejected == 0) {
            sync::log_sync_debug(fmt::format("write batch accepted: clientBatchId={}, accepted={}, rejected={}",
                                             batch_id, accepted, rejected));
        } else {
            log::warn(sync_log_target,
                      "[db-sync] write batch accepted with rejected mutations: clientBatchId={}, "
                      "accepted={}, rejected={}",
                      batch_id, accepted, rejected);
        }
        return write_tick_output(DbSyncTickStatus::Sent, 100,
                                 fmt::format("accepted={}, rejected={}", accepted, rejected));
    }
    const std::string text = counts.error().to_string();
    if (counts.error().code() == sync::sync_user_changed_code) {
        log::warn(sync_log_target, "[db-sync] write tick aborted: sync user changed before apply");
        return DbSyncTickOutput::aborted();
    }
    log::warn(sync_log_target, "[db-sync] write response apply failed: clientBatchId={}, message={}", batch_id,
              util::text::log_excerpt(text, 512));
    BC_TRY(mark_write_batch_failed(sender, batch_id, false, text));
    return write_tick_output(DbSyncTickStatus::TerminalFailure, settings.idle_write_interval_ms, text);
}

// A post that failed: recorded on the batch as retryable or terminal by its
// kind, unless the sign-in changed meanwhile (`current` false).
Result<DbSyncTickOutput> write_failure_output(worker::DbWorkerSender& sender, const std::string& batch_id,
                                              const SyncTransportError& error, const SyncTickSettings& settings,
                                              bool current) {
    const std::string& message = error.message;
    switch (error.kind) {
        case SyncTransportErrorKind::Unauthorized:
            if (current) {
                BC_TRY(mark_write_batch_failed(sender, batch_id, true, message, settings.backoff_ms));
                return write_tick_output(DbSyncTickStatus::TerminalFailure, settings.backoff_ms, message);
            }
            BC_TRY(mark_write_batch_failed(sender, batch_id, true, "Sync auth changed", settings.backoff_ms));
            log::warn(sync_log_target, "[db-sync] write tick aborted: sync auth changed after unauthorized response");
            return DbSyncTickOutput::aborted();
        case SyncTransportErrorKind::Retryable: {
            if (!current) {
                log::warn(sync_log_target, "[db-sync] write tick aborted: sync auth changed after retryable failure");
                return DbSyncTickOutput::aborted();
            }
            const std::uint64_t delay = sync::clamp_backoff_ms(error.retry_after_ms.value_or(settings.backoff_ms));
            log::warn(sync_log_target,
                      "[db-sync] write transport retryable failure: clientBatchId={}, retryAfterMs={}, message={}",
                      batch_id, delay, util::text::log_excerpt(message, 512));
            BC_TRY(mark_write_batch_failed(sender, batch_id, true, message, delay));
            return write_tick_output(DbSyncTickStatus::RetryableFailure, delay, message);
        }
        case SyncTransportErrorKind::Terminal:
        case SyncTransportErrorKind::MustRefetch: break;
    }
    if (!current) {
        log::warn(sync_log_target, "[db-sync] write tick aborted: sync auth changed after terminal failure");
        return DbSyncTickOutput::aborted();
    }
    log::warn(sync_log_target, "[db-sync] write transport terminal failure: clientBatchId={}, kind={}, message={}",
              batch_id, sync::transport_error_kind(error), util::text::log_excerpt(message, 512));
    BC_TRY(mark_write_batch_failed(sender, batch_id, false, message));
    return write_tick_output(DbSyncTickStatus::TerminalFailure, settings.idle_write_interval_ms, message);
}

}  // namespace

Result<DbSyncTickOutput> SyncState::sync_write_drain_once(sync::DbSyncRunInput input, auth::AuthState& auth,
                                                          std::uint64_t generation) const {
    auto tick = [&]() -> Result<DbSyncTickOutput> {
        auto started = BC_TRY(begin_sync_tick(sync::SyncLane::Write, std::move(input), auth));
        if (auto* done = std::get_if<DbSyncTickOutput>(&started)) return std::move(*done);
        auto& [settings, user_id, snapshot, transport] = std::get<SyncTickStart>(started);

        auto sender = BC_TRY(m_shared->db.database_thread());
        auto prepared = BC_TRY(sync::request_prepare_write(sender, user_id, settings.batch_limit));
        if (!prepared) return write_tick_output(DbSyncTickStatus::Idle, settings.idle_write_interval_ms);
        const sync::PreparedSyncWrite batch = std::move(*prepared);
        const std::string& batch_id = batch.client_batch_id;
        const auto mutations = batch.request.find("mutations");
        const std::size_t mutation_count =
            mutations != batch.request.end() && mutations->is_array() ? mutations->size() : 0;
        sync::log_sync_debug(
            fmt::format("write batch prepared: clientBatchId={}, mutationCount={}", batch_id, mutation_count));

        // No auth check between the preparation and the post: the batch is
        // stored and "sending", and a stale reply is dropped below.
        auto exchange = post_write_batch(transport, batch.request);

        const bool current = BC_TRY(is_sync_auth_current(auth, snapshot, user_id, generation));
        if (exchange) {
            if (!current) {
                log::warn(sync_log_target, "[db-sync] write tick aborted: sync auth changed before apply");
                return DbSyncTickOutput::aborted();
            }
            return write_reply_output(sender, user_id, batch_id, std::move(*exchange), settings);
        }
        return write_failure_output(sender, batch_id, exchange.error(), settings, current);
    };
    auto output = tick();
    if (output) sync::log_sync_tick_output(sync::lane_name(sync::SyncLane::Write), *output);
    return output;
}

}  // namespace bc::plugins::db::sync::state
