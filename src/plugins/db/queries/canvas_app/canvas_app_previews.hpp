#pragma once

// The previews of a context: its most recently activated apps with their
// icons, read in one statement.
//
// Runs on the database thread, through the executor it is given, outside any
// transaction; keeps no state and never writes.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/canvas_app/canvas_app_previews.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::queries::canvas_app {

inline constexpr std::int64_t default_preview_limit = 5;
inline constexpr std::int64_t max_preview_limit = 50;

inline constexpr std::string_view previews_query_context = "failed to query canvas app previews";

// None gives the default; anything else is clamped to 1..=50.
std::int64_t effective_preview_limit(std::optional<std::int64_t> limit);

// The apps of the context that are not deleted (hidden ones included), newest
// activation first and by id among equals, at most the effective limit. A
// context that is missing, deleted or not the current owner's gives none.
// Fails with "failed to query canvas app previews" over the executor's error
// (a context id that is not a UUID fails there, at its cast).
Result<std::vector<types::CanvasAppPreview>> canvas_app_previews_by_context(
    connection::DbExecutor& executor, const types::CanvasAppPreviewsByContextInput& input);

}  // namespace bc::plugins::db::queries::canvas_app
