#pragma once

// The type of the steps that run once the database is open. It lives with the
// connection, not with the opening, so that a module can provide such a step
// without depending on the opening (which depends on the worker, which
// depends on those modules).

#include <functional>

#include "plugins/db/connection/connection.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::connection {

// Runs after everything else has succeeded, with the open connection. A
// failure never fails the opening: its text is logged as a warning, whole,
// so a hook gives its failure the context its warning should start with.
using AfterOpenHook = std::function<Result<void>(EmbeddedDbConnection&)>;

}  // namespace bc::plugins::db::connection
