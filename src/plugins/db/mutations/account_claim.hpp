#pragma once

// Sign-in adoption of the anonymous local data (module account): the
// browser profiles, the contexts with their canvas, chat and usage rows, the
// tutorial progress and the statistics decision of the anonymous owner
// become the signed-in user's, in the one transaction of the internal
// mutation ClaimLocalDataForUser.
//
// Who may send it: the handler hands every anonymous row to whatever id it is
// given, so only sign-in sends it, with the subject of a validated token
// (DbState::claim_local_data_for_user; no command and no JSON form reaches
// it). The seam: after a sign-in, the session's side effects run the claim
// with the session's user id, which is the validated owner id of the tokens.
//
// Runs on the database thread inside the mutation's transaction. Most of the
// work runs with electric.bypass_triggers on, so the adopted rows keep their
// modified_columns and updated_at and become new, unsent rows by the
// statements' own writes; the live-pool triggers still report every change.

#include <cstdint>
#include <string_view>
#include <variant>

#include "plugins/db/connection/executor.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::account {

using connection::DbExecutor;

// The handler of ClaimLocalDataForUser. Fails on an empty id ("userId must
// be a non-empty string") and on one that is no UUID ("userId must be a
// UUID: ..."); every failure but those of the two merges ends it and the
// worker rolls everything back. The merges are best effort: each runs inside
// savepoints, and a failing one is logged, undone to its last good key and
// skipped.
Result<void> claim_local_data_for_user(DbExecutor& executor, std::string_view user_id);

// The two merges, for `user` in canonical form; called only by the handler,
// inside its bypass. The tutorial merge takes one savepoint per key, so the
// keys merged before a failure stay the user's and the rest anonymous.
Result<void> claim_anonymous_tutorial_state(DbExecutor& executor, std::string_view user);
Result<void> claim_anonymous_statistics_consent(DbExecutor& executor, std::string_view user);

// One user_tutorial_state row's value: the settings flag, or a step's
// completed revision (at least 1).
struct TutorialSettings {
    bool enabled = false;
    friend bool operator==(const TutorialSettings&, const TutorialSettings&) = default;
};
struct TutorialStep {
    std::int32_t completed_revision = 1;
    friend bool operator==(const TutorialStep&, const TutorialStep&) = default;
};
using TutorialStateValue = std::variant<TutorialSettings, TutorialStep>;

// Reads and checks a row's completed_revision and enabled against its state
// key ("settings" or "step:" with a valid step key).
Result<TutorialStateValue> tutorial_value(const Json& row, std::string_view state_key);

}  // namespace bc::plugins::db::mutations::account
