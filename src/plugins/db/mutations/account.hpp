#pragma once

// The account-wide records of app_state: the active context, set and cleared
// directly.
//
// Runs only on the database thread, inside the transaction of the current
// mutation, through the executor the handler received; keeps no state. The
// handlers write app_state.active_context_id only; the worker switches the
// process-wide active context from it after the commit and, after
// "appState.setActive", records the entry into the context.

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::account {

using connection::DbExecutor;

// ---- the active context ---------------------------------------------------

// "appState.setActive": makes a visible context (archived ones too) active,
// check and change in one statement, then lifts its expired notification
// mute; the visit is not stamped. Failures: "id must be a non-empty string",
// "failed to set active context" over the executor's error (also for an id
// that is not a UUID), "context {} is missing or unavailable" with nothing
// changed, then the mute reset's.
Result<void> set_active_app_state(DbExecutor& executor, const types::mutation::IdMutationArgs& args);

// "appState.clearActive": no context is active afterwards.
Result<void> clear_active_app_state(DbExecutor& executor, const types::mutation::EmptyMutationArgs& args);

}  // namespace bc::plugins::db::mutations::account
