#pragma once

// For the sync tests and benchmarks: the reply a backend gives to a write
// request when it applies every mutation to one row each.

#include "util/json.hpp"

namespace bc::plugins::db::sync::testing {

Json full_write_reply(const Json& request);

}  // namespace bc::plugins::db::sync::testing
