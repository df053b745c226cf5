#include "plugins/db/sync/read_loop/write_loop.hpp"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/sync/json.hpp"
#include "plugins/db/worker/sync_read_frame.hpp"

namespace bc::plugins::db::sync::testing {
namespace {

DbSyncTickOutput tick_output(DbSyncTickStatus status, std::uint64_t delay_ms, std::string message) {
    return DbSyncTickOutput{.status = status, .next_delay_ms = delay_ms, .message = std::move(message)};
}

}  // namespace

Result<DbSyncTickOutput> TestWriteLoop::once() {
    const std::uint64_t idle = m_settings.idle_write_interval_ms;
    auto prepared = BC_TRY(worker::request_kind(
        m_sender, worker::PrepareSyncWrite{.user_id = m_user_id, .batch_limit = m_settings.batch_limit, .reply = {}}));
    if (!prepared) return DbSyncTickOutput{.status = DbSyncTickStatus::Idle, .next_delay_ms = idle, .message = {}};
    const std::string batch_id = prepared->client_batch_id;
    // The stored body in its canonical form, so every send is the same bytes.
    const Json body = BC_TRY(json::parse(stable_json_string(prepared->request)));
    std::expected<SyncJsonReply, SyncTransportError> reply;
    if (m_hook == nullptr) {
        reply = m_transport.post_json("/sync/writes", body);
    } else {
        auto exchange = std::async(std::launch::async, [&] { return m_transport.post_json("/sync/writes", body); });
        step(step_after_write_post);
        reply = exchange.get();
    }
    step(step_after_write_reply);

    std::optional<SyncTransportError> failure;
    if (!reply) {
        failure = reply.error();
    } else if (reply->status < 200 || reply->status > 299) {
        failure = classify_status(reply->status, reply->body, retry_after_header_ms(reply->headers));
    }
    if (!failure) {
        auto applied = worker::request_kind(
            m_sender, worker::ApplySyncWriteResponse{
                          .input = {.user_id = m_user_id, .client_batch_id = batch_id, .response = reply->body},
                          .reply = {}});
        if (applied) {
            return tick_output(DbSyncTickStatus::Sent, 100,
                               fmt::format("accepted={}, rejected={}", applied->first, applied->second));
        }
        const std::string text = applied.error().to_string();
        if (text == worker::sync_user_changed_text) return DbSyncTickOutput::aborted();
        BC_TRY(worker::request_kind(m_sender,
                                    worker::MarkSyncWriteTerminal{.input = {batch_id, text, std::nullopt}, .reply = {}}));
        return tick_output(DbSyncTickStatus::TerminalFailure, idle, text);
    }
    const std::string& message = failure->message;
    switch (failure->kind) {
        case SyncTransportErrorKind::Unauthorized:
            BC_TRY(worker::request_kind(
                m_sender, worker::MarkSyncWriteRetryable{.input = {batch_id, message, m_settings.backoff_ms}, .reply = {}}));
            return tick_output(DbSyncTickStatus::TerminalFailure, m_settings.backoff_ms, message);
        case SyncTransportErrorKind::Retryable: {
            const std::uint64_t delay = clamp_backoff_ms(failure->retry_after_ms.value_or(m_settings.backoff_ms));
            BC_TRY(worker::request_kind(
                m_sender, worker::MarkSyncWriteRetryable{.input = {batch_id, message, delay}, .reply = {}}));
            return tick_output(DbSyncTickStatus::RetryableFailure, delay, message);
        }
        case SyncTransportErrorKind::MustRefetch:
        case SyncTransportErrorKind::Terminal:
            break;
    }
    BC_TRY(worker::request_kind(m_sender,
                                worker::MarkSyncWriteTerminal{.input = {batch_id, message, std::nullopt}, .reply = {}}));
    return tick_output(DbSyncTickStatus::TerminalFailure, idle, message);
}

}  // namespace bc::plugins::db::sync::testing
