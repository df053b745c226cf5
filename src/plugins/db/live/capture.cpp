#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/live/live_events.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::live {

namespace {

// Reads the batch's rows in log order and deletes them, in one round trip.
constexpr std::string_view capture_take_sql =
    "WITH taken AS (DELETE FROM meta.pool_change_log WHERE batch_id = $1 "
    "RETURNING id, table_name, pool_name, snapshot, op, row_id, context_id, row_json) "
    "SELECT table_name, pool_name, snapshot, op, row_id, context_id, row_json FROM taken ORDER BY id";

const Json* capture_member(const Json& row, std::string_view key) {
    auto it = row.find(key);
    return it == row.end() ? nullptr : &*it;
}

Result<std::string> capture_required_string(const Json& row, std::string_view key) {
    const Json* value = capture_member(row, key);
    if (value == nullptr || !value->is_string()) return fail("embedded DB pool change log is missing {}", key);
    return value->get<std::string>();
}

}  // namespace

std::string_view source_text(LiveSource source) {
    switch (source) {
        case LiveSource::Local: return "local";
        case LiveSource::ServerEcho: return "server-echo";
    }
    return "local";
}

Result<MutationLiveBatch> MutationLiveBatch::begin_with_source(connection::DbExecutor& tx, LiveSource source) {
    std::string batch_id = uuid::new_v4();
    BC_TRY(tx.set_local(batch_id_setting, batch_id).context("failed to begin embedded DB live batch"));
    return MutationLiveBatch(std::move(batch_id), source);
}

MutationLiveBatch MutationLiveBatch::prepare(LiveSource source) { return MutationLiveBatch(uuid::new_v4(), source); }

Result<MutationLiveEvents> MutationLiveBatch::collect(connection::DbExecutor& tx) && {
    auto statement = collect_statement();
    return std::move(*this).collected(tx.query_rows(statement.sql, statement.params));
}

connection::Statement MutationLiveBatch::collect_statement() const {
    return connection::Statement{capture_take_sql, connection::Params{Json(m_batch_id)}};
}

Result<MutationLiveEvents> MutationLiveBatch::collected(Result<connection::Rows> taken) && {
    auto rows = BC_TRY(std::move(taken).context("failed to read embedded DB pool change log"));
    std::vector<PoolLogRow> parsed;
    parsed.reserve(rows.size());
    for (const auto& row : rows) parsed.push_back(BC_TRY(parse_log_row(row)));
    return build_events(std::move(parsed), m_source);
}

Result<PoolLogRow> parse_log_row(const Json& row) {
    if (!row.is_object()) return fail("embedded DB pool change log row must be an object");
    PoolLogRow out;

    if (const Json* context = capture_member(row, "context_id"); context != nullptr && !context->is_null()) {
        if (!context->is_string()) return fail("embedded DB pool change log has invalid context_id");
        out.context_id = context->get<std::string>();
    }

    if (const Json* image = capture_member(row, "row_json"); image != nullptr && !image->is_null()) {
        Json object;
        if (image->is_string()) {
            object = BC_TRY(json::parse(image->get_ref<const std::string&>())
                                .context("failed to parse embedded DB pool change row_json"));
        } else {
            object = *image;
        }
        if (!object.is_object()) return fail("embedded DB pool change row_json must be an object");
        out.row_json = std::move(object);
    }

    out.op = BC_TRY(capture_required_string(row, "op"));
    if (out.op != "INSERT" && out.op != "UPDATE" && out.op != "DELETE") {
        return fail("embedded DB pool change log has unsupported op {}", out.op);
    }
    if (out.op != "DELETE" && !out.row_json) return fail("embedded DB pool change log {} is missing row_json", out.op);

    out.table_name = BC_TRY(capture_required_string(row, "table_name"));
    out.pool_name = BC_TRY(capture_required_string(row, "pool_name"));
    const Json* snapshot = capture_member(row, "snapshot");
    if (snapshot == nullptr || !snapshot->is_boolean()) return fail("embedded DB pool change log is missing snapshot");
    out.snapshot = snapshot->get<bool>();
    out.row_id = BC_TRY(capture_required_string(row, "row_id"));
    return out;
}

MutationLiveEvents build_events(std::vector<PoolLogRow> rows, LiveSource source) {
    using ScopeKey = std::pair<std::string, std::optional<std::string>>;
    using IdentityKey = std::tuple<std::string, std::string, std::optional<std::string>>;
    // std::string compares bytes as unsigned, and an empty optional sorts
    // first: the orders the front end expects.
    std::map<std::string, types::live::DbLiveRow> snapshots;
    std::map<IdentityKey, DirtyIdentity> identities;
    std::map<ScopeKey, std::vector<types::live::DbLiveRow>> changes;
    const std::string source_value(source_text(source));

    for (auto& row : rows) {
        if (row.snapshot) {
            // A snapshot pool's DELETE has no image to show.
            if (row.row_json) snapshots[row.pool_name] = types::live::row_to_live_row(std::move(*row.row_json));
            continue;
        }
        const bool deleted = row.op == "DELETE";
        identities[IdentityKey{row.table_name, row.row_id, row.context_id}] =
            DirtyIdentity{row.table_name, row.row_id, row.context_id, deleted};

        types::live::DbLiveRow entry;
        if (deleted) {
            entry = types::live::DbLiveRow::from_pairs({
                {"id", types::live::DbLiveValue(row.row_id)},
                {std::string(types::live::live_op_key), types::live::DbLiveValue("DELETE")},
                {std::string(types::live::live_source_key), types::live::DbLiveValue(source_value)},
            });
        } else {
            // An UPDATE, which the triggers never write, is delivered as an INSERT.
            entry = types::live::row_to_live_row(std::move(*row.row_json));
            entry.insert(std::string(types::live::live_op_key), types::live::DbLiveValue("INSERT"));
            entry.insert(std::string(types::live::live_source_key), types::live::DbLiveValue(source_value));
        }
        changes[ScopeKey{std::move(row.pool_name), std::move(row.context_id)}].push_back(std::move(entry));
    }

    MutationLiveEvents events;
    for (auto& [name, image] : snapshots) {
        types::live::DbPoolSnapshotPayload payload{name, {}};
        payload.rows.push_back(std::move(image));
        events.snapshots.push_back(std::move(payload));
    }
    for (auto& [key, identity] : identities) events.touched.push_back(std::move(identity));
    types::live::DbPoolChangesPayload payload;
    for (auto& [key, entries] : changes) {
        if (entries.empty()) continue;
        payload.sets.push_back({key.first, key.second, std::move(entries)});
    }
    if (!payload.sets.empty()) events.changes = std::move(payload);
    return events;
}

}  // namespace bc::plugins::db::live
