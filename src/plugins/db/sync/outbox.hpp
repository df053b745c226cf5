#pragma once

// The identity of an outbox mutation's payload, the set of payloads the
// server refused for good, and the mark of a local row as delivered. Runs on
// the database worker's thread, on its executor.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "plugins/db/sync/db.hpp"
#include "plugins/db/sync/tables.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

struct MutationSignature {
    std::string table_key;
    std::string op;
    std::string pk_hash;
    // Absent only when the mutation has no "values" member (deletes).
    std::optional<std::string> values_hash;

    friend bool operator==(const MutationSignature&, const MutationSignature&) = default;
};

struct MutationSignatureHash {
    std::size_t operator()(const MutationSignature& signature) const;
};

using BlockedPayloadSet = std::unordered_set<MutationSignature, MutationSignatureHash>;

// The signature of a mutation object ("table", "op", "pk", optional
// "values"). Failures: "sync mutation must be an object", "sync mutation is
// missing pk" (checked first), the string_field errors of table and op.
Result<MutationSignature> mutation_signature(const Json& mutation);

// The payloads of `user_id`'s mutations that are rejected or failed for good.
// Failures: "blocked outbox mutation row must be object", "blocked outbox
// mutation has invalid values_hash", the string_field errors, or the query's.
Result<BlockedPayloadSet> load_blocked_payload_signatures(DbExecutor& executor, std::string_view user_id);

// Marks one of the user's local rows of `table` delivered: sent_to_server
// when the row has not changed since `sent_at`, and new cleared when
// `clear_new` (whatever its changes). Rows of other users are left alone.
Result<void> mark_rows_sent(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                            std::string_view row_id, bool clear_new, std::string_view sent_at);

// The owner condition of a row of `table` aliased `alias`, the user id being
// parameter `user_param` (a registry-fixed fragment of SQL).
std::string owner_condition(const SyncTable& table, std::string_view alias, int user_param);

}  // namespace bc::plugins::db::sync
