#pragma once

// The context inventory: which live contexts a user owns, and which of them
// is the active one. Read by the cloud file sync through
// DbState::context_inventory, which runs the statement below as a read-only
// query and decodes its rows here.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::queries::context {

struct ContextInventoryRow {
    // The context's UUID, canonical (hyphenated, lower case).
    std::string id;
    // Whether app_state names this context as the active one.
    bool active = false;

    friend bool operator==(const ContextInventoryRow&, const ContextInventoryRow&) = default;
};

constexpr auto json_record(json::Tag<ContextInventoryRow>) {
    using namespace json;
    return record<ContextInventoryRow>("ContextInventoryRow", Unknown::Ignore, field("id", &ContextInventoryRow::id),
                                       field("active", &ContextInventoryRow::active));
}

// $1: the user id as text, cast to uuid by the server (a text that is no
// UUID fails there). Contexts without an owner, of other users, or deleted
// never appear; archived ones do. No order.
inline constexpr std::string_view context_inventory_sql =
    "SELECT context.id::text AS id, COALESCE(context.id = app_state.active_context_id, false) AS active "
    "FROM context JOIN app_state ON app_state.id = 1 "
    "WHERE context.deleted = false AND context.user_id = $1::uuid";

inline constexpr std::string_view context_inventory_row_error = "failed to decode context inventory row";

// One row by column name ("id" a UUID text, "active" a boolean; other
// columns ignored) or from an array of the two in that order.
Result<ContextInventoryRow> read_context_inventory_row(const Json& row);

// Every row in the order given; the first that does not read fails the whole
// list with context_inventory_row_error over the reader's error.
Result<std::vector<ContextInventoryRow>> decode_context_inventory(const connection::Rows& rows);

}  // namespace bc::plugins::db::queries::context
