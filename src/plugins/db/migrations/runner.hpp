#pragma once

// Brings a database's schema up to date with a table of migrations, keeping
// the history in meta.schema_migrations (version TEXT primary key, checksum
// INTEGER, applied_at TIMESTAMPTZ NOT NULL DEFAULT now()).
//
// Threads: runs on the thread that owns the connection (the database thread).
// Errors are values with the texts the callers show; nothing is repaired or
// deleted on failure.

#include <span>
#include <string_view>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/migration.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::migrations {

// The transaction-local setting that holds the localised default browser
// profile name while a migration runs.
inline constexpr std::string_view default_profile_name_setting = "brindlecourt.default_cef_profile_name";

// Whether a relation of this qualified name exists (to_regclass). Fails with
// "failed to inspect embedded DB relation <name>: <cause>".
Result<bool> relation_exists(connection::DbExecutor& db, std::string_view qualified_name);

// Checks the history against `migrations` and applies, in table order, each
// migration not yet in it, each in its own transaction with the default
// profile name setting, logging "[db] applied embedded DB migration <version>".
//
// The history checks (metadata set-up, history rows, a schema without
// history, unknown versions, checksums, gaps) run in one transaction that is
// rolled back when a check fails, so a refused database is left as it was.
// Migrations committed before a failing one stay applied; a later run
// continues after them.
Result<void> run_migrations(connection::EmbeddedDbConnection& conn, std::span<const Migration> migrations);

}  // namespace bc::plugins::db::migrations
