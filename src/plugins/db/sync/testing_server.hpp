#pragma once

// For the sync tests: one migrated test server for the whole program, a
// fresh database per test.

#include "plugins/db/migrations/testing_schema.hpp"

namespace bc::plugins::db::sync::testing {

inline connection::testing::TestServer* const sync_test_server =
    migrations::testing::add_schema_test_server("sync");

}  // namespace bc::plugins::db::sync::testing
