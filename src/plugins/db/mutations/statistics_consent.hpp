#pragma once

// The statistics consent of each owner: whether analytics events and error
// reports may be collected, one statistics_consent row per owner (no row:
// undecided). Rows stay on this installation; they are not synced.
//
// Runs on the database thread inside the mutation's transaction and only
// writes the row: the worker reads the current owner's consent after every
// mutation and hands it to analytics. Like the tutorial state, the mutation
// names the owner the front end believes current and writes nothing for
// another one; the row id is a name-based UUID of the owner, so sign-in can
// hand the anonymous decision to a user under the user's id.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::statistics_consent {

using connection::DbExecutor;

// The id of `owner`'s row (none: anonymous): the name "statistics-consent"
// and the owner (or "anonymous"), joined by U+001F, under the name space of
// the tutorial rows. Fails only when no SHA-1 is to be had.
Result<std::string> consent_id(std::optional<std::string_view> owner);

// "statisticsConsent.set": "failed to query embedded DB string value" over
// the engine's error when the owner cannot be read; "statistics consent owner
// changed before mutation execution" unless the current owner is exactly
// "expectedOwnerId"; then one upsert of the owner's row, "failed to upsert
// statistics consent" over the engine's error, or "statistics consent
// deterministic id conflict" when the id is held by another owner.
Result<void> set_consent(DbExecutor& executor, const types::mutation::StatisticsConsentSetArgs& args);

}  // namespace bc::plugins::db::mutations::statistics_consent
