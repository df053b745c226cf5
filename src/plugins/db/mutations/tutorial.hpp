#pragma once

// The tutorial progress of each owner: whether the tutorial is switched on
// (the "settings" row) and, per step, the highest completed revision (one
// "step:<key>" row each), in user_tutorial_state.
//
// Runs on the database thread inside the mutation's transaction. Row ids are
// never chosen by the front end: each is a name-based UUID of its owner and
// state key, so an owner has one possible row per key, and sign-in can move
// the anonymous rows to a user by recomputing their ids. Every mutation names
// the owner the front end believes current and writes nothing when the
// database's owner is another one, so a request sent before a sign-in or
// sign-out never touches the wrong owner's progress.
//
// Owners are the database's text of the user id (lower case, hyphenated),
// none for the anonymous owner, and are compared byte for byte.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::tutorial {

using connection::DbExecutor;

// The name space of the tutorial and consent row ids.
inline constexpr uuid::Bytes owner_row_name_space = uuid::bytes_of("0f4e7d0a-7d4c-4f8d-8f2f-4d7a9d0c2a11");
// Stands for the anonymous owner in the names of row ids.
inline constexpr std::string_view anonymous_owner_name = "anonymous";

// State keys: the owner's one settings row, and "step:" with a step key.
inline constexpr std::string_view settings_state_key = "settings";
inline constexpr std::string_view step_state_prefix = "step:";
// A step key has 1 to 256 bytes, each an ASCII letter or digit, '.', '_' or
// '-'; keys are compared byte for byte (case matters).
inline constexpr std::size_t step_key_byte_limit = 256;
// Steps one completion may carry.
inline constexpr std::size_t steps_limit = 100;

// The version-5 UUID of `fields` joined by U+001F, under
// owner_row_name_space, as lower-case text. Fails only when no SHA-1 is to be
// had.
Result<std::string> owner_row_id(std::initializer_list<std::string_view> fields);

// The id of `state_key`'s row of `owner` (none: anonymous): the name
// "tutorial-state", owner (or "anonymous"), state key.
Result<std::string> state_id(std::optional<std::string_view> owner, std::string_view state_key);

// "step:" and the key; the key is not checked here.
std::string step_state_key(std::string_view step_key);

// Success for a step key of the rules above; otherwise "stepKey must contain
// between 1 and 256 ASCII characters" (bytes counted, checked first) or
// "stepKey may contain only ASCII letters, digits, '.', '_' and '-'".
Result<void> check_step_key(std::string_view step_key);

// The current owner when it is `expected`; otherwise "tutorial owner changed
// before mutation execution". A failed read is "failed to query embedded DB
// string value" over the engine's error.
Result<std::optional<std::string>> owner_for_expected(DbExecutor& executor, const std::optional<std::string>& expected);

// "tutorial.completeSteps". Checks, in order: 1 to 100 steps ("steps must
// contain between 1 and 100 items"); each step in turn (its key as
// check_step_key, then "revision must be positive"); the owner. Then one
// upsert per distinct key in byte order, with the greatest revision sent for
// it. A live row never goes down; a row a reset marked deleted comes back
// with the revision now sent, as a row the reset removed would. An upsert
// that fails is "failed to upsert tutorial progress" over the engine's error;
// one that finds the id held by another owner or key is "tutorial progress
// deterministic id conflict".
Result<void> complete_steps(DbExecutor& executor, const types::mutation::TutorialCompleteStepsArgs& args);

// "tutorial.setEnabled": checks the owner, then upserts the settings row
// with the flag (also when it is unchanged). "failed to upsert tutorial
// settings" over the engine's error, or "tutorial settings deterministic id
// conflict".
Result<void> set_enabled(DbExecutor& executor, const types::mutation::TutorialSetEnabledArgs& args);

// "tutorial.reset": checks the owner, then deletes every row of the owner;
// the table's trigger keeps a row already sent to the server as a deleted
// row. "failed to execute embedded DB mutation SQL" over the engine's error.
Result<void> reset(DbExecutor& executor, const types::mutation::TutorialResetArgs& args);

}  // namespace bc::plugins::db::mutations::tutorial
