/*
 * Keeps tutorial progress in user_tutorial_state by upserts under ids derived from owner and state
 * key, and clears it by owner. Each of the three mutations first gets the owner from
 * owner_for_expected and uses that value for all its SQL, so a mismatch ends it before any write.
 * Both upserts return a row only if they inserted or updated one; the callers read an empty result
 * as an id conflict.
 */
#include "plugins/db/mutations/tutorial.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "plugins/db/mutations/common.hpp"

namespace bc::plugins::db::mutations::tutorial {

namespace {

// A step row that a reset only marked deleted takes the revision now sent,
// as one the reset removed would: whether the reset removed or marked it
// depends on sync state the user cannot see. Live rows never go down.
constexpr std::string_view tutorial_step_upsert_sql =
    "INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision, enabled) "
    "VALUES ($1::uuid, $2::uuid, $3, $4, NULL) "
    "ON CONFLICT (id) DO UPDATE SET completed_revision = CASE WHEN user_tutorial_state.deleted "
    "THEN excluded.completed_revision "
    "ELSE GREATEST(user_tutorial_state.completed_revision, excluded.completed_revision) END, deleted = false "
    "WHERE user_tutorial_state.user_id IS NOT DISTINCT FROM excluded.user_id "
    "AND user_tutorial_state.state_key = excluded.state_key "
    "RETURNING 1 AS upserted";

// Leaves completed_revision alone and brings back a row marked deleted. IS NOT DISTINCT FROM
// treats two NULL user ids as equal; with a plain = the anonymous owner's existing row would never
// match and each later change would look like a conflict.
constexpr std::string_view tutorial_settings_upsert_sql =
    "INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision, enabled) "
    "VALUES ($1::uuid, $2::uuid, $3, NULL, $4) "
    "ON CONFLICT (id) DO UPDATE SET enabled = excluded.enabled, deleted = false "
    "WHERE user_tutorial_state.user_id IS NOT DISTINCT FROM excluded.user_id "
    "AND user_tutorial_state.state_key = excluded.state_key "
    "RETURNING 1 AS upserted";

// Filters by owner alone, so the settings row goes along with the steps. A null parameter selects
// the anonymous rows, which = would not.
constexpr std::string_view tutorial_reset_sql =
    "DELETE FROM user_tutorial_state WHERE user_id IS NOT DISTINCT FROM $1::uuid";

Json tutorial_owner_param(const std::optional<std::string>& owner) { return owner ? Json(*owner) : Json(nullptr); }

// Plain range tests, so the answer does not depend on the locale and no byte above 0x7F passes.
bool tutorial_step_key_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

// The separator stands between fields, not at the ends: {"ab", "c"} and {"a", "bc"} therefore give
// different names. Stored rows carry these ids, so changing the order or the separator would cut
// them off from later upserts.
Result<std::string> owner_row_id(std::initializer_list<std::string_view> fields) {
    std::string name;
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) name.push_back('\x1f');  // unit separator
        first = false;
        name.append(field);
    }
    return uuid::new_v5(owner_row_name_space, name);
}

// The owner goes into the name as given. Another spelling of the same user, such as upper case,
// would yield another id, so pass the database's own text.
Result<std::string> state_id(std::optional<std::string_view> owner, std::string_view state_key) {
    return owner_row_id({"tutorial-state", owner.value_or(anonymous_owner_name), state_key});
}

std::string step_state_key(std::string_view step_key) {
    std::string out(step_state_prefix);
    out.append(step_key);
    return out;
}

Result<void> check_step_key(std::string_view step_key) {
    if (step_key.empty() || step_key.size() > step_key_byte_limit) {
        return fail("stepKey must contain between 1 and {} ASCII characters", step_key_byte_limit);
    }
    if (!std::ranges::all_of(step_key, [](char c) { return tutorial_step_key_byte(static_cast<unsigned char>(c)); })) {
        return fail("stepKey may contain only ASCII letters, digits, '.', '_' and '-'");
    }
    return {};
}

// Anonymous matches only anonymous: an empty optional equals an empty one and never a string.
Result<std::optional<std::string>> owner_for_expected(DbExecutor& executor,
                                                      const std::optional<std::string>& expected) {
    auto owner = BC_TRY(common::current_owner(executor));
    if (owner != expected) return fail("tutorial owner changed before mutation execution");
    return owner;
}

Result<void> complete_steps(DbExecutor& executor, const types::mutation::TutorialCompleteStepsArgs& args) {
    if (args.steps.empty() || args.steps.size() > steps_limit) {
        return fail("steps must contain between 1 and {} items", steps_limit);
    }
    // std::string orders by byte, so upper-case keys come first.
    std::map<std::string, std::int32_t> revisions;
    // The whole list is checked before the owner is read or anything is written, so one bad step
    // refuses all of them.
    for (const auto& step : args.steps) {
        BC_TRY(check_step_key(step.step_key));
        if (step.revision < 1) return fail("revision must be positive");
        // emplace leaves an existing entry as it is, and the next line raises it if needed:
        // revisions 2, 5 and 3 for one key end as a single entry of 5.
        auto [at, inserted] = revisions.emplace(step.step_key, step.revision);
        if (!inserted) at->second = std::max(at->second, step.revision);
    }
    const auto owner = BC_TRY(owner_for_expected(executor, args.expected_owner_id));
    // A failure at a later key returns after earlier keys were written; undoing those is left to
    // the rollback of the mutation's transaction.
    for (const auto& [step_key, revision] : revisions) {
        std::string state_key = step_state_key(step_key);
        std::string id = BC_TRY(state_id(owner, state_key));
        const auto rows =
            BC_TRY(executor
                       .query_rows(tutorial_step_upsert_sql, {Json(std::move(id)), tutorial_owner_param(owner),
                                                              Json(std::move(state_key)), Json(revision)})
                       .context("failed to upsert tutorial progress"));
        // Not a sign of a lower revision: GREATEST keeps the stored number, but the row still
        // counts as updated and is returned. Only a different owner or state key under this id
        // gives no row.
        if (rows.empty()) return fail("tutorial progress deterministic id conflict");
    }
    return {};
}

// Unlike a step's revision, the flag may go either way, and the last value sent wins.
Result<void> set_enabled(DbExecutor& executor, const types::mutation::TutorialSetEnabledArgs& args) {
    const auto owner = BC_TRY(owner_for_expected(executor, args.expected_owner_id));
    std::string id = BC_TRY(state_id(owner, settings_state_key));
    const auto rows =
        BC_TRY(executor
                   .query_rows(tutorial_settings_upsert_sql, {Json(std::move(id)), tutorial_owner_param(owner),
                                                              Json(settings_state_key), Json(args.enabled)})
                   .context("failed to upsert tutorial settings"));
    if (rows.empty()) return fail("tutorial settings deterministic id conflict");
    return {};
}

Result<void> reset(DbExecutor& executor, const types::mutation::TutorialResetArgs& args) {
    const auto owner = BC_TRY(owner_for_expected(executor, args.expected_owner_id));
    // Runs with the owner just confirmed, so a reset sent before a sign-in cannot clear the new
    // user's rows.
    return common::execute_sql(executor, tutorial_reset_sql, {tutorial_owner_param(owner)});
}

}  // namespace bc::plugins::db::mutations::tutorial
