#pragma once

// The schema migrations compiled into this build, in order of application.

#include <span>

#include "plugins/db/migrations/migration.hpp"

namespace bc::plugins::db::migrations {

// The static table; lives for the whole run. A new migration is appended at
// the end, and a landed migration's text is never edited (its checksum is in
// every user's history).
std::span<const Migration> embedded_migrations();

}  // namespace bc::plugins::db::migrations
