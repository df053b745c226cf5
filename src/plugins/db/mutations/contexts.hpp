#pragma once

// Contexts: create, change, archive, remove, enter and leave a context, and
// bind it to another browser profile.
//
// Runs only on the database thread, inside the transaction of the current
// mutation, through the executor the handler received; keeps no state. Texts
// are checked for emptiness only (in the order each handler names); a text
// that is not a UUID fails at the ::uuid cast of the first statement that
// uses it. A context must be visible to the current owner (not deleted, its
// user_id IS NOT DISTINCT FROM app_state's owner; archived ones count);
// otherwise "context {} is missing or unavailable" with the id as sent.
//
// The handlers only write rows: app_state.active_context_id is the stored
// active context, and the worker switches the process-wide one from it after
// the commit. last_visit_at moves only when a context is left or unarchived,
// so while a context is active it holds the time it was last left, which is
// what the notification-mute lapse compares.

#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::contexts {

using connection::DbExecutor;

enum class ArchiveMode { Archive, Unarchive };

// The guarded statement: makes the context active only if it is visible,
// check and change in one statement. True when it did; false when the
// context is not visible and nothing changed. The failure is the executor's,
// unwrapped: callers name their step.
Result<bool> set_active_if_visible(DbExecutor& executor, std::string_view context_id);

// "context.create": resolves the profile first ("cefProfileId" of the owner,
// or the owner's default, made if needed), then checks "id", "title",
// "color" and inserts; the schema refuses a taken id, a title of spaces and a
// bad colour under "failed to execute embedded DB mutation SQL", and that
// rollback takes a default profile made on the way with it.
Result<void> create_context(DbExecutor& executor, const types::mutation::ContextCreateArgs& args);

// "context.update": a patch of title, description and colour; with none
// present nothing runs. An empty title or colour is refused after the
// visibility test; an empty description clears it.
Result<void> update_context(DbExecutor& executor, const types::mutation::ContextUpdateArgs& args);

// "context.archive" / "context.unarchive". Unarchiving lifts an expired mute
// (judged on the visit before) and stamps the visit. Neither touches the
// active context.
Result<void> archive_context(DbExecutor& executor, const types::mutation::IdMutationArgs& args, ArchiveMode mode);

// "context.remove": a context that is not visible is no error and nothing
// changes. The delete trigger decides between a real delete (a row never
// sent) and a soft delete whose triggers remove the context's children;
// either way the context stops being the active one.
Result<void> remove_context(DbExecutor& executor, const types::mutation::IdMutationArgs& args);

// "context.leaveContext": stamps the visit and clears the active context,
// whichever context was active.
Result<void> leave_context(DbExecutor& executor, const types::mutation::ContextIdMutationArgs& args);

// "context.switchActive": enters "toContextId" ("failed to switch active
// context" over the executor's error, or missing), lifts its expired mute,
// then stamps "fromContextId" when that one is visible (otherwise skips it).
Result<void> switch_active_context(DbExecutor& executor, const types::mutation::ContextSwitchActiveArgs& args);

// The internal SetContextCefProfile: binds a visible context that is not the
// active one ("cef_profile.context_active", compared as UUIDs, so another
// spelling of the active id is refused too) to a live profile of the owner.
// The profile it already has changes no row and queues nothing for sync.
Result<void> set_context_cef_profile(DbExecutor& executor, std::string_view context_id, std::string_view profile_id);

}  // namespace bc::plugins::db::mutations::contexts
