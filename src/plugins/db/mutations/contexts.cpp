/*
 * Creates, edits, archives and deletes contexts, and maintains the single app_state row (id 1)
 * that names the active one. Apart from creation, the operations check that the context is visible
 * to the current owner, in a query of their own or inside the update, before they write to it.
 * Several send more than one statement through the given executor and open no transaction
 * themselves, so the caller must supply one if a late failure is to undo the earlier steps. Where
 * a visit is stamped and a mute may lapse, the lapse is tested first.
 */
#include "plugins/db/mutations/contexts.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/cef_profiles.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/context_runtime.hpp"
#include "plugins/db/mutations/update.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::mutations::contexts {

namespace {

namespace mt = types::mutation;

// Check and write are one statement, so the context can't vanish between them. IS NOT DISTINCT
// FROM lets a NULL owner match a NULL user_id, where "=" would match nothing. RETURNING yields a
// row only if the update took place.
constexpr std::string_view set_active_sql = R"(UPDATE app_state SET active_context_id = $1::uuid
         WHERE id = 1
           AND EXISTS (
             SELECT 1 FROM context
             WHERE context.id = $1::uuid
               AND context.deleted = false
               AND context.user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1)
           )
         RETURNING 1 AS updated)";

// Leaves last_visit_at out, so a new context gets whatever the table gives by default.
constexpr std::string_view insert_context_sql =
    R"(INSERT INTO context (id, title, color, description, archived, user_id, cef_profile_id)
         VALUES ($1::uuid, $2, $3, $4, $5, $6::uuid, $7::uuid))";

// Leaves last_visit_at alone: archiving does not count as a visit, while unarchiving below does.
constexpr std::string_view archive_sql = "UPDATE context SET archived = true WHERE id = $1::uuid AND deleted = false";

constexpr std::string_view unarchive_sql =
    "UPDATE context SET archived = false, last_visit_at = now() WHERE id = $1::uuid AND deleted = false";

constexpr std::string_view stamp_visit_sql =
    "UPDATE context SET last_visit_at = now() WHERE id = $1::uuid AND deleted = false";

// Carries no id, so it clears the active context whichever one it is.
constexpr std::string_view clear_active_sql = "UPDATE app_state SET active_context_id = NULL WHERE id = 1";

// A soft-deleted context would otherwise stay active, while a really deleted
// one is cleared by the foreign key: which happens must not depend on the
// invisible sync state.
constexpr std::string_view clear_active_if_sql =
    "UPDATE app_state SET active_context_id = NULL WHERE id = 1 AND active_context_id = $1::uuid";

constexpr std::string_view delete_context_sql = "DELETE FROM context WHERE id = $1::uuid";

// Compared as UUIDs: the same context in capitals or braces is still the
// active one.
constexpr std::string_view is_active_sql =
    "SELECT EXISTS (SELECT 1 FROM app_state WHERE id = 1 AND active_context_id = $1::uuid) AS active";

// IS DISTINCT FROM skips the write when the profile is already set, and still treats a NULL
// profile as different from a given one.
constexpr std::string_view set_profile_sql = R"(UPDATE context SET cef_profile_id = $2::uuid
         WHERE id = $1::uuid AND deleted = false AND cef_profile_id IS DISTINCT FROM $2::uuid)";

// The table's own limit on a title and a description, in characters: checked
// first, so a refusal names the limit rather than the constraint, before a
// text of any size reaches the statement.
constexpr std::size_t context_text_limit = 255;

// 255 characters pass and 256 are refused. An empty text passes too, so a field that must not be
// empty needs its own check.
Result<void> require_within_limit(std::string_view field, std::string_view value) {
    if (util::text::character_count(value) <= context_text_limit) return {};
    return args::invalid(field, fmt::format("must not exceed {} characters", context_text_limit));
}

// A context without an owner is stored with a NULL user_id, the value that the visibility test in
// set_active_sql matches when no user is authenticated.
Json owner_param(const std::optional<std::string>& owner) { return owner ? Json(*owner) : Json(nullptr); }

// Turns "not visible" into an error, while a failed query keeps its own. The message is the same
// for a missing context and for another owner's.
Result<void> require_visible(DbExecutor& executor, std::string_view context_id) {
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, context_id));
    if (!visible) return fail("context {} is missing or unavailable", context_id);
    return {};
}

}  // namespace

// False means that the context is missing, deleted or another owner's, and that the active one
// stays as it was. It is no error here; the caller decides.
Result<bool> set_active_if_visible(DbExecutor& executor, std::string_view context_id) {
    auto rows = BC_TRY(executor.query_rows(set_active_sql, {Json(context_id)}));
    return !rows.empty();
}

// The owner and profile are settled before the arguments are checked, so an unusable profile id is
// reported ahead of an empty title.
Result<void> create_context(DbExecutor& executor, const mt::ContextCreateArgs& args) {
    const auto owner = BC_TRY(common::current_owner(executor));
    std::string profile;
    if (args.cef_profile_id.has_value()) {
        profile = BC_TRY(cef_profiles::require_profile_for_owner(executor, args.cef_profile_id.value(), owner));
    } else {
        profile = BC_TRY(cef_profiles::ensure_default_cef_profile(executor, owner));
    }
    // Description has a limit but no check for being empty, as it may be left blank.
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("title", args.title));
    BC_TRY(require_within_limit("title", args.title));
    BC_TRY(require_within_limit("description", args.description));
    BC_TRY(args::require_non_empty("color", args.color));
    return common::execute_sql(executor, insert_context_sql,
                               {Json(args.id), Json(args.title), Json(args.color), Json(args.description),
                                Json(args.archived), owner_param(owner), Json(std::move(profile))});
}

// A field that is absent keeps its stored value. All given fields are checked before the single
// update is sent, so a valid title is not written when the color beside it is refused.
Result<void> update_context(DbExecutor& executor, const mt::ContextUpdateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(require_visible(executor, args.id));
    update::PartialUpdate patch;
    if (args.title.has_value()) {
        BC_TRY(args::require_non_empty("title", args.title.value()));
        BC_TRY(require_within_limit("title", args.title.value()));
        update::append_set(patch, "title", Json(args.title.value()));
    }
    // An empty description is accepted, which is how one is cleared.
    if (args.description.has_value()) {
        BC_TRY(require_within_limit("description", args.description.value()));
        update::append_set(patch, "description", Json(args.description.value()));
    }
    if (args.color.has_value()) {
        BC_TRY(args::require_non_empty("color", args.color.value()));
        update::append_set(patch, "color", Json(args.color.value()));
    }
    return update::execute_update(executor, "context", std::move(patch), args.id);
}

// Archiving only sets the flag. Unarchiving counts as a visit: with a mute and a last visit 9
// hours ago, the reset lifts the mute and then the visit is stamped. Stamped first, the visit
// would be no time ago and the mute would stay.
Result<void> archive_context(DbExecutor& executor, const mt::IdMutationArgs& args, ArchiveMode mode) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(require_visible(executor, args.id));
    if (mode == ArchiveMode::Archive) return common::execute_sql(executor, archive_sql, {Json(args.id)});
    // The mute lapse looks at the visit before this one.
    BC_TRY(context_runtime::reset_expired_notifications_mute(executor, args.id));
    return common::execute_sql(executor, unarchive_sql, {Json(args.id)});
}

Result<void> remove_context(DbExecutor& executor, const mt::IdMutationArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    // A context that is already gone or not visible counts as removed, so repeating the call
    // succeeds and changes nothing.
    if (!BC_TRY(common::is_context_visible_for_current_owner(executor, args.id))) return {};
    BC_TRY(common::execute_sql(executor, clear_active_if_sql, {Json(args.id)}));
    return common::execute_sql(executor, delete_context_sql, {Json(args.id)});
}

Result<void> leave_context(DbExecutor& executor, const mt::ContextIdMutationArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(require_visible(executor, args.context_id));
    BC_TRY(common::execute_sql(executor, stamp_visit_sql, {Json(args.context_id)}));
    return common::execute_sql(executor, clear_active_sql, {});
}

// Enters the target first, so if it is not visible the call fails before anything is stamped. The
// mute reset comes before the stamp, which matters when both ids name the same context: the reset
// must still see the old visit.
Result<void> switch_active_context(DbExecutor& executor, const mt::ContextSwitchActiveArgs& args) {
    BC_TRY(args::require_non_empty("fromContextId", args.from_context_id));
    BC_TRY(args::require_non_empty("toContextId", args.to_context_id));
    // The added text goes on query errors only; a target that isn't visible comes back as false
    // and is refused below.
    const bool entered =
        BC_TRY(set_active_if_visible(executor, args.to_context_id).context("failed to switch active context"));
    if (!entered) return fail("context {} is missing or unavailable", args.to_context_id);
    BC_TRY(context_runtime::reset_expired_notifications_mute(executor, args.to_context_id));
    // The context being left may have been deleted meanwhile. That must not block the switch, so
    // only its stamp is skipped.
    if (!BC_TRY(common::is_context_visible_for_current_owner(executor, args.from_context_id))) return {};
    return common::execute_sql(executor, stamp_visit_sql, {Json(args.from_context_id)});
}

// The profile can be changed only while the context is not active, and only to one that the
// current owner may use.
Result<void> set_context_cef_profile(DbExecutor& executor, std::string_view context_id, std::string_view profile_id) {
    BC_TRY(args::require_non_empty("contextId", context_id));
    BC_TRY(require_visible(executor, context_id));
    const bool active = BC_TRY(executor.query_bool(is_active_sql, {Json(context_id)})
                                   .context("failed to read active context before CEF profile change"));
    if (active) return fail("cef_profile.context_active");
    const auto owner = BC_TRY(common::current_owner(executor));
    // The id returned by the check is the one written, not the argument as it was passed in.
    std::string profile = BC_TRY(cef_profiles::require_profile_for_owner(executor, profile_id, owner));
    return common::execute_sql(executor, set_profile_sql, {Json(context_id), Json(std::move(profile))});
}

}  // namespace bc::plugins::db::mutations::contexts
