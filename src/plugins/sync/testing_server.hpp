#pragma once

// For the sync tests: one migrated test server for the whole program, a
// fresh database per test, and JSON from literal text.

#include <string_view>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync::testing {

inline connection::testing::TestServer* const sync_test_server = migrations::testing::add_schema_test_server("sync");

// A connection to a fresh migrated database (the test fails when there is none).
inline connection::EmbeddedDbConnection fresh_sync_db() {
    auto db = connection::EmbeddedDbConnection::connect(sync_test_server->fresh_database());
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
}

// `text` parsed by the application's reader; null (and a failure) when it does not parse.
inline Json test_json(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().to_string();
    return parsed ? *parsed : Json();
}

}  // namespace bc::plugins::db::sync::testing
