#include "plugins/db/migrations/embedded.hpp"

namespace bc::plugins::db::migrations {

std::span<const Migration> embedded_migrations() {
    // The schema migrations V1__baseline .. V25__canvas_usage_invalidation are
    // added to this table, in order, as they land.
    return {};
}

}  // namespace bc::plugins::db::migrations
