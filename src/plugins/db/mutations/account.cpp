/*
 * Sets and clears the active context; the set path checks the id, leaves the visibility decision
 * to contexts, and only then touches that context's notification mute.
 */
#include "plugins/db/mutations/account.hpp"

#include <string_view>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/context_runtime.hpp"
#include "plugins/db/mutations/contexts.hpp"

namespace bc::plugins::db::mutations::account {

namespace {

namespace mt = types::mutation;

constexpr std::string_view clear_active_sql = "UPDATE app_state SET active_context_id = NULL WHERE id = 1";

}  // namespace

Result<void> set_active_app_state(DbExecutor& executor, const mt::IdMutationArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    const bool entered =
        BC_TRY(contexts::set_active_if_visible(executor, args.id).context("failed to set active context"));
    // A false result means no context was entered, so returning here keeps the mute reset from
    // running for an id that was refused.
    if (!entered) return fail("context {} is missing or unavailable", args.id);
    return context_runtime::reset_expired_notifications_mute(executor, args.id);
}

Result<void> clear_active_app_state(DbExecutor& executor, const mt::EmptyMutationArgs&) {
    return common::execute_sql(executor, clear_active_sql, {});
}

}  // namespace bc::plugins::db::mutations::account
