/*
 * Turns rows of the context inventory query into typed records. The list decoder runs the row
 * reader over the rows in order and gives up at the first failure.
 */
#include "plugins/db/queries/context/context_inventory.hpp"

#include <utility>

#include "util/uuid.hpp"

namespace bc::plugins::db::queries::context {

Result<ContextInventoryRow> read_context_inventory_row(const Json& row) {
    ContextInventoryRow read = BC_TRY(json::read<ContextInventoryRow>(row));
    // An id given in upper case is stored in lower case, so ids can be compared as plain text.
    read.id = BC_TRY(uuid::parse_canonical(read.id));
    return read;
}

Result<std::vector<ContextInventoryRow>> decode_context_inventory(const connection::Rows& rows) {
    std::vector<ContextInventoryRow> out;
    out.reserve(rows.size());
    for (const Json& row : rows) {
        auto read = read_context_inventory_row(row);
        if (!read) return std::unexpected(std::move(read).error().context(std::string(context_inventory_row_error)));
        out.push_back(std::move(*read));
    }
    return out;
}

}  // namespace bc::plugins::db::queries::context
