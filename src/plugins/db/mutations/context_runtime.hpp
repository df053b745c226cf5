#pragma once

// The context runtime: what a context's split-screen view shows (one split,
// one app alone on a side, or nothing) and whether its notifications are
// muted. One context_runtime row per context, made by the first write.
//
// Runs only on the database thread, inside the mutation's transaction,
// through the executor the handler received. Ids are compared as sent; a text
// that is not a UUID fails at the ::uuid cast of the first statement. The
// schema's checks and triggers guard the row (split and solo never together,
// a solo app always with its side, references live and of the row's
// context); their refusals come back as the write's cause.

#include <optional>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/split_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::context_runtime {

using connection::DbExecutor;

// Makes the context's row hold exactly this split, solo app and side (all
// three replaced together; none given clears both). The mute flag is never
// written: a new row starts unmuted. No owner test and no activation stamp:
// the callers do both. Failure context "failed to execute embedded DB
// mutation SQL".
Result<void> upsert_context_runtime_active(DbExecutor& executor, std::string_view context_id,
                                           std::optional<std::string_view> split_id,
                                           std::optional<std::string_view> solo_app_id,
                                           std::optional<std::string_view> solo_side);

// Lifts the context's mute when its last visit lies more than 8 hours before
// the transaction's start (strictly). No row, no mute or a recent visit:
// success without a change. Callers run it before anything in the same
// mutation stamps the context's last visit.
Result<void> reset_expired_notifications_mute(DbExecutor& executor, std::string_view context_id);

// "contextRuntime.activateSplit": the split must be live in the owner's
// context with exactly these apps on these sides; both apps are stamped as
// activated, left first.
Result<void> activate_context_split(DbExecutor& executor, const types::mutation::ContextRuntimeActivateSplitArgs& args);

// "contextRuntime.activateSolo": the app must be live in the owner's context;
// replaces a shown split or another solo app.
Result<void> activate_context_solo(DbExecutor& executor, const types::mutation::ContextRuntimeActivateSoloArgs& args);

// "contextRuntime.clearActive": shows nothing; the mute flag stays.
Result<void> clear_context_runtime_active(DbExecutor& executor, const types::mutation::ContextIdMutationArgs& args);

// "contextRuntime.setNotificationsMuted": writes the flag alone; a new row
// shows nothing.
Result<void> set_context_notifications_muted(DbExecutor& executor,
                                             const types::mutation::ContextRuntimeSetNotificationsMutedArgs& args);

}  // namespace bc::plugins::db::mutations::context_runtime
