/*
 * Reads the search request by its record description, handing back the reader's result unchanged.
 */
#include "plugins/db/types/search/search_input.hpp"

namespace bc::plugins::db::types::search {

Result<DbGlobalSearchInput> read_global_search_input(const Json& value) {
    return bc::json::read<DbGlobalSearchInput>(value);
}

}  // namespace bc::plugins::db::types::search
