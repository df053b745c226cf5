#include "plugins/db/sync/outbox.hpp"

#include <functional>

#include <fmt/format.h>

#include "plugins/db/sync/json.hpp"

namespace bc::plugins::db::sync {

std::size_t MutationSignatureHash::operator()(const MutationSignature& signature) const {
    std::size_t seed = std::hash<std::string>{}(signature.table_key);
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(signature.op));
    mix(std::hash<std::string>{}(signature.pk_hash));
    mix(signature.values_hash ? std::hash<std::string>{}(*signature.values_hash) : 0x51ed270b27ULL);
    mix(signature.values_hash.has_value());
    return seed;
}

Result<MutationSignature> mutation_signature(const Json& mutation) {
    if (!mutation.is_object()) return fail("sync mutation must be an object");
    auto pk = mutation.find("pk");
    if (pk == mutation.end()) return fail("sync mutation is missing pk");
    MutationSignature signature;
    signature.table_key = BC_TRY(string_field(mutation, "table"));
    signature.op = BC_TRY(string_field(mutation, "op"));
    signature.pk_hash = canonical_json_hash(*pk);
    if (auto values = mutation.find("values"); values != mutation.end())
        signature.values_hash = canonical_json_hash(*values);
    return signature;
}

Result<BlockedPayloadSet> load_blocked_payload_signatures(DbExecutor& executor, std::string_view user_id) {
    auto rows = BC_TRY(query_rows(executor,
                                  "SELECT table_key, op, pk_hash, values_hash FROM sync_outbox_mutation "
                                  "WHERE user_id = $1::uuid AND status IN ('rejected', 'failed_terminal')",
                                  {std::string(user_id)}));
    BlockedPayloadSet blocked;
    for (const auto& row : rows) {
        if (!row.is_object()) return fail("blocked outbox mutation row must be object");
        MutationSignature signature;
        auto values = row.find("values_hash");
        if (values == row.end() || !(values->is_null() || values->is_string()))
            return fail("blocked outbox mutation has invalid values_hash");
        if (values->is_string()) signature.values_hash = values->get<std::string>();
        signature.table_key = BC_TRY(string_field(row, "table_key"));
        signature.op = BC_TRY(string_field(row, "op"));
        signature.pk_hash = BC_TRY(string_field(row, "pk_hash"));
        blocked.insert(std::move(signature));
    }
    return blocked;
}

std::string owner_condition(const SyncTable& table, std::string_view alias, int user_param) {
    if (!table.context_scoped) return fmt::format("{}.user_id = ${}::uuid", alias, user_param);
    return fmt::format(
        "EXISTS (SELECT 1 FROM context WHERE context.id = {}.context_id AND context.user_id = ${}::uuid)", alias,
        user_param);
}

Result<void> mark_rows_sent(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                            std::string_view row_id, bool clear_new, std::string_view sent_at) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    const std::string owner = owner_condition(table, "target", 2);
    BC_TRY(exec(executor,
                fmt::format("UPDATE {} AS target SET sent_to_server = true WHERE target.id = $1::uuid AND {} "
                            "AND target.updated_at <= $3::timestamptz",
                            local, owner),
                {std::string(row_id), std::string(user_id), std::string(sent_at)}));
    if (clear_new) {
        BC_TRY(exec(executor,
                    fmt::format("UPDATE {} AS target SET \"new\" = false WHERE target.id = $1::uuid AND {}", local, owner),
                    {std::string(row_id), std::string(user_id)}));
    }
    return {};
}

}  // namespace bc::plugins::db::sync
