#pragma once

// One search history row as the front end receives it (the reply of
// db_query_last_search_history_entries). A plain value; header only, so the
// worker's request list can carry it.

#include <string>

#include "util/json_record.hpp"

namespace bc::plugins::db::queries::search_history {

struct SearchHistoryEntry {
    std::string id;
    std::string query;
    // The creation time in the executor's text form, passed on unchanged.
    std::string created_at;

    friend bool operator==(const SearchHistoryEntry&, const SearchHistoryEntry&) = default;
};

constexpr auto json_record(bc::json::Tag<SearchHistoryEntry>) {
    using namespace bc::json;
    using E = SearchHistoryEntry;
    return record<E>("SearchHistoryEntry", Unknown::Ignore, field("id", &E::id), field("query", &E::query),
                     field("createdAt", &E::created_at));
}

}  // namespace bc::plugins::db::queries::search_history
