#pragma once

// The read-only database query of the notification kinds, for their own
// statements (never text from outside). The kinds sit
// below the database (the browser and the database worker call them), so
// they cannot reach DbState themselves: the database state installs the one
// process-wide function at start-up, and tests install theirs over a real
// server.
//
// Threads: any. install replaces the function under a short lock; run copies
// it under that lock and calls it without the lock, so a slow query never
// holds up an install or another caller.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::query {

// Parameters for $1, $2, ... (a text is cast in the SQL, as in `$1::uuid`);
// rows are JSON objects keyed by the select list's aliases.
using Params = std::vector<Json>;
using Rows = std::vector<Json>;

// None: there is no database to ask (no DbState registered). Otherwise the
// rows, or the failure whose text the caller logs.
using QueryFunction = std::function<std::optional<Result<Rows>>(const platform::shell::AppHandle& app,
                                                                std::string_view sql, const Params& params)>;

// Replaces the installed function; an empty one removes it.
void install(QueryFunction fn);

// Runs the installed function; none when nothing is installed. Blocks the
// calling task until the query is answered.
std::optional<Result<Rows>> run(const platform::shell::AppHandle& app, std::string_view sql, const Params& params);

}  // namespace bc::plugins::notifications::kinds::query
