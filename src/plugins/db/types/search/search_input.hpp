#pragma once

// The global search request as the front end sends it. The records are read
// as given and carried unchanged to the database thread; defaults, clamps and
// the context-id checks are applied there, when the search settings are built
// (queries/search_text/search_config.hpp).
//
// Reading: keys the records do not declare are ignored; every key but "query"
// may be left out, and null counts as left out. A record may also come as an
// array of its field values in declaration order, ending after any field
// from "query" on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::plugins::db::types::search {

// What kind of item a search may find. The order is the default search
// order and the kind a context hit reports.
enum class DbSearchKind : std::uint8_t { Context, CanvasApp, CanvasSplit, CanvasNote, MessengerChat };

constexpr auto json_enum(bc::json::Tag<DbSearchKind>) {
    return bc::json::enumeration<DbSearchKind>("DbSearchKind", {{DbSearchKind::Context, "context"},
                                                                {DbSearchKind::CanvasApp, "canvasApp"},
                                                                {DbSearchKind::CanvasSplit, "canvasSplit"},
                                                                {DbSearchKind::CanvasNote, "canvasNote"},
                                                                {DbSearchKind::MessengerChat, "messengerChat"}});
}

// All kinds, in declaration order.
inline constexpr DbSearchKind kAllSearchKinds[] = {DbSearchKind::Context, DbSearchKind::CanvasApp,
                                                   DbSearchKind::CanvasSplit, DbSearchKind::CanvasNote,
                                                   DbSearchKind::MessengerChat};

struct DbSearchFilters {
    // Context id texts as given (not checked here).
    std::optional<std::vector<std::string>> context_ids;
    std::optional<std::vector<DbSearchKind>> kinds;
    std::optional<bool> include_archived;

    friend bool operator==(const DbSearchFilters&, const DbSearchFilters&) = default;
};

constexpr auto json_record(bc::json::Tag<DbSearchFilters>) {
    using namespace bc::json;
    using F = DbSearchFilters;
    return record<F>("DbSearchFilters", Unknown::Ignore, field("contextIds", &F::context_ids).or_default(),
                     field("kinds", &F::kinds).or_default(),
                     field("includeArchived", &F::include_archived).or_default());
}

struct DbSearchLimits {
    std::optional<std::uint32_t> contexts;
    std::optional<std::uint32_t> entities;

    friend bool operator==(const DbSearchLimits&, const DbSearchLimits&) = default;
};

constexpr auto json_record(bc::json::Tag<DbSearchLimits>) {
    using namespace bc::json;
    using L = DbSearchLimits;
    return record<L>("DbSearchLimits", Unknown::Ignore, field("contexts", &L::contexts).or_default(),
                     field("entities", &L::entities).or_default());
}

// The argument "input" of db_query_global_search.
struct DbGlobalSearchInput {
    // What the user typed; only its tokens are used.
    std::string query;
    std::optional<DbSearchFilters> filters;
    std::optional<DbSearchLimits> limits;
    // Budget of each hit's text in UTF-16 units.
    std::optional<std::uint32_t> max_text_length;

    friend bool operator==(const DbGlobalSearchInput&, const DbGlobalSearchInput&) = default;
};

constexpr auto json_record(bc::json::Tag<DbGlobalSearchInput>) {
    using namespace bc::json;
    using I = DbGlobalSearchInput;
    return record<I>("DbGlobalSearchInput", Unknown::Ignore, field("query", &I::query),
                     field("filters", &I::filters).or_default(), field("limits", &I::limits).or_default(),
                     field("maxTextLength", &I::max_text_length).or_default());
}

// Reads the command's argument; the failure text is the reader's message
// ("missing field `query`", "invalid type: ..., expected struct
// DbGlobalSearchInput", "unknown variant `...`, expected one of ...").
Result<DbGlobalSearchInput> read_global_search_input(const Json& value);

}  // namespace bc::plugins::db::types::search
