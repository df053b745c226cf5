#pragma once

// Server sync's work on the database thread, each one call over the
// worker's generic request: the read tick's shape requests, a shape
// response applied and a failed read recorded, the write tick's batch, its
// reply and its failures, and the counts of the mutations not sent again.
// Each waits for its answer; the names are the requests' labels in their
// texts ("embedded DB worker queue is unavailable for {name}", ...).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "plugins/db/worker/sender.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/shape.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

inline constexpr std::string_view read_preparation_name = "sync read preparation";
inline constexpr std::string_view shape_apply_name = "sync shape apply";
inline constexpr std::string_view shape_state_update_name = "sync shape state update";
inline constexpr std::string_view write_preparation_name = "sync write preparation";
inline constexpr std::string_view write_response_apply_name = "sync write response apply";
inline constexpr std::string_view retryable_write_update_name = "sync retryable write update";
inline constexpr std::string_view terminal_write_update_name = "terminal sync write update";
inline constexpr std::string_view blocked_mutations_query_name = "sync blocked mutations query";

// A pair of counts: accepted, rejected.
using SyncWriteCounts = std::pair<std::uint64_t, std::uint64_t>;

// The shape requests by level: one group of all ten when every shape is
// live, otherwise the dependency levels. Each table's statements commit on
// their own (no surrounding transaction), so a version reset or a recovery
// start made for one table stays even when a later step fails.
Result<std::vector<std::vector<PreparedShapeRead>>> request_prepare_read_groups(worker::DbWorkerSender& sender,
                                                                                std::string user_id);
// apply_sync_shape_response_frame with the application's handle and the
// effects after its commit.
Result<AppliedShapeResponse> request_apply_shape_response(
    worker::DbWorkerSender& sender, platform::shell::AppHandle app, ApplyShapeResponseInput input,
    worker::WriteEffects effects = worker::WriteEffects::standard());
Result<std::monostate> request_mark_shape_state(worker::DbWorkerSender& sender, MarkShapeStateInput input);
Result<PreparedSyncWriteResult> request_prepare_write(worker::DbWorkerSender& sender, std::string user_id,
                                                      std::int64_t batch_limit);
Result<SyncWriteCounts> request_apply_write_response(worker::DbWorkerSender& sender, ApplyWriteResponseInput input);
Result<std::monostate> request_mark_write_retryable(worker::DbWorkerSender& sender, MarkWriteFailureInput input);
Result<std::monostate> request_mark_write_terminal(worker::DbWorkerSender& sender, MarkWriteFailureInput input);
// {"rejected", "failedTerminal"}: the signed-in user's mutations that are
// not sent again, 0 and 0 when nobody is signed in.
Result<Json> request_blocked_mutations_status(worker::DbWorkerSender& sender);
Result<Json> blocked_mutations_status(connection::EmbeddedDbConnection& connection);

}  // namespace bc::plugins::db::sync
