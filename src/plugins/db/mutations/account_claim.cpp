/*
 * Hands the local rows that have no user to a signed-in user, table by table, through one
 * executor. claim_local_data_for_user drives the work: profiles first, then contexts and their
 * children, then tutorial state and statistics consent, and last the app_state record. Later steps
 * lean on earlier ones, since child rows are found by the context ids just moved and the active
 * context is tested against its new owner. Failures in profiles, contexts and app_state are
 * returned, while the two merges run under savepoints, so their failures can be logged and the
 * claim goes on.
 */
#include "plugins/db/mutations/account_claim.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/cef_profiles.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/statistics_consent.hpp"
#include "plugins/db/mutations/tutorial.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::account {

namespace {

constexpr std::string_view claim_log_target = "brindlecourt_lib::plugins::db::mutations::account";

// Turned on before the first write and off again before the default-profile step, so that step
// runs under the ordinary triggers.
constexpr std::string_view bypass_setting = "electric.bypass_triggers";

constexpr std::string_view user_has_default_sql = R"(SELECT EXISTS (
           SELECT 1 FROM cef_profile
           WHERE user_id = $1::uuid AND deleted = false AND is_default
         ) AS exists)";

// Deleted profiles are included, so they change owner too. The fixed order decides which profile
// keeps a contested name or the default flag: the oldest, with the id breaking ties.
constexpr std::string_view anonymous_profiles_sql = R"(SELECT id::text AS id, name, is_default, deleted
         FROM cef_profile
         WHERE user_id IS NULL
         ORDER BY created_at, id)";

// Writes is_default in every case, so a profile that loses the default flag has it cleared by the
// same statement that moves it.
constexpr std::string_view adopt_profile_sql = R"(UPDATE cef_profile
         SET user_id = $1::uuid, name = $2, is_default = $3, "new" = true, sent_to_server = false
         WHERE id = $4::uuid)";

// Has no filter on deleted, so deleted contexts move as well. The returned ids are the only record
// of which contexts were local, because afterwards they look like the user's other contexts.
constexpr std::string_view adopt_contexts_sql = R"(UPDATE context
         SET user_id = $1::uuid, "new" = true, sent_to_server = false
         WHERE user_id IS NULL
         RETURNING id::text AS id)";

// The child tables of an adopted context, in the order they are marked.
constexpr std::string_view adopt_children_sql[] = {
    R"(UPDATE messenger_added_chat SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
    R"(UPDATE canvas_group SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
    R"(UPDATE canvas_app SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
    R"(UPDATE canvas_split SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
    R"(UPDATE canvas_note SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
    R"(UPDATE canvas_file SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
    R"(UPDATE usage_event SET "new" = true, sent_to_server = false WHERE context_id = ANY($1::uuid[]))",
};

constexpr std::string_view set_owner_sql = "UPDATE app_state SET last_authenticated_user_id = $1::uuid WHERE id = 1";

// Must run after the contexts are adopted: a local context that was active has the user's id by
// then and stays active, while one that is deleted or belongs to someone else is cleared.
constexpr std::string_view clear_foreign_active_sql = R"(UPDATE app_state
         SET active_context_id = NULL
         WHERE id = 1
           AND active_context_id IS NOT NULL
           AND NOT EXISTS (
             SELECT 1 FROM context
             WHERE context.id = app_state.active_context_id
               AND context.user_id = $1::uuid
               AND context.deleted = false
           ))";

constexpr std::string_view anonymous_tutorial_sql = R"(SELECT id::text AS id, state_key, completed_revision, enabled
         FROM user_tutorial_state
         WHERE user_id IS NULL AND deleted = false
         ORDER BY state_key)";

// Looks a row up both by its derived id and by user and key. Two rows back means the id and the
// key point at different rows, which the caller refuses to merge.
constexpr std::string_view owned_tutorial_sql = R"(SELECT id::text AS id, user_id::text AS user_id, state_key,
                completed_revision, enabled, deleted
         FROM user_tutorial_state
         WHERE id = $1::uuid OR (user_id = $2::uuid AND state_key = $3)
         ORDER BY id)";

// The column name is appended to modified_columns only when absent, so repeated updates do not
// pile up duplicates. The user, key and deleted conditions repeat the caller's identity checks
// inside the write itself.
constexpr std::string_view update_owned_settings_sql = R"(UPDATE user_tutorial_state
         SET enabled = $2,
             modified_columns = CASE WHEN 'enabled' = ANY(modified_columns) THEN modified_columns
                                     ELSE array_append(modified_columns, 'enabled') END,
             sent_to_server = false,
             updated_at = now()
         WHERE id = $1::uuid AND user_id = $3::uuid AND state_key = $4 AND deleted = false)";

// GREATEST keeps the stored revision from going down: with 5 stored and 3 passed in, the row stays
// at 5.
constexpr std::string_view update_owned_step_sql = R"(UPDATE user_tutorial_state
         SET completed_revision = GREATEST(completed_revision, $2),
             modified_columns = CASE WHEN 'completed_revision' = ANY(modified_columns) THEN modified_columns
                                     ELSE array_append(modified_columns, 'completed_revision') END,
             sent_to_server = false,
             updated_at = now()
         WHERE id = $1::uuid AND user_id = $3::uuid AND state_key = $4 AND deleted = false)";

// The revision is NULL and enabled is set, the only shape tutorial_value accepts for the settings
// key; the step insert below is its mirror image.
constexpr std::string_view insert_owned_settings_sql = R"(INSERT INTO user_tutorial_state (
           id, user_id, state_key, completed_revision, enabled, updated_at, deleted, "new", modified_columns,
           sent_to_server
         ) VALUES ($1::uuid, $2::uuid, $3, NULL, $4, now(), false, true, ARRAY['state_key', 'enabled']::text[], false))";

constexpr std::string_view insert_owned_step_sql = R"(INSERT INTO user_tutorial_state (
           id, user_id, state_key, completed_revision, enabled, updated_at, deleted, "new", modified_columns,
           sent_to_server
         ) VALUES ($1::uuid, $2::uuid, $3, $4, NULL, now(), false, true,
                   ARRAY['state_key', 'completed_revision']::text[], false))";

// Returns one row for each deletion so that the caller can count them and notice when the row was
// no longer there.
constexpr std::string_view delete_anonymous_tutorial_sql = R"(DELETE FROM user_tutorial_state
         WHERE id = $1::uuid AND user_id IS NULL AND deleted = false
         RETURNING 1 AS deleted)";

constexpr std::string_view anonymous_consent_sql = "SELECT granted FROM statistics_consent WHERE user_id IS NULL";
constexpr std::string_view user_has_consent_sql =
    "SELECT EXISTS (SELECT 1 FROM statistics_consent WHERE user_id = $1::uuid) AS exists";
constexpr std::string_view insert_consent_sql =
    "INSERT INTO statistics_consent (id, user_id, granted) VALUES ($1::uuid, $2::uuid, $3)";
constexpr std::string_view delete_anonymous_consent_sql = "DELETE FROM statistics_consent WHERE user_id IS NULL";

// The failure's own text, without what caused it.
std::string own_text(const Failure& failure) {
    // Prefers the first context over the message, so a failed query is logged as, say, "failed to
    // read anonymous tutorial state" without the executor's error text.
    return failure.contexts().empty() ? failure.message() : failure.contexts().front();
}

// Null means the column is absent; a column holding JSON null still gives a pointer. The pointer
// refers into the row and must not outlive it.
const Json* field(const Json& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const Json& row, const char* name) {
    const Json* value = field(row, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Absent, null and non-boolean values all read as false, unlike the tutorial readers below, which
// fail on them.
bool flag_field(const Json& row, const char* name) {
    const Json* value = field(row, name);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Runs `work` under a savepoint: kept on success, undone on failure, so a
// failed statement does not leave the whole transaction unusable.
template <class Work>
Result<void> in_savepoint(DbExecutor& executor, std::string_view name, Work&& work) {
    // A savepoint name is an identifier and cannot be a bound parameter, so it is formatted into
    // the text. Pass only fixed names, as the callers here do.
    BC_TRY(executor.execute_batch(fmt::format("SAVEPOINT {}", name)));
    Result<void> done = work();
    if (done) {
        BC_TRY(executor.execute_batch(fmt::format("RELEASE SAVEPOINT {}", name)));
        return done;
    }
    // ROLLBACK TO undoes the work but leaves the savepoint itself in place, so it is released as
    // well. The original failure is still returned afterwards, unless this batch fails, in which
    // case that error replaces it.
    BC_TRY(executor.execute_batch(fmt::format("ROLLBACK TO SAVEPOINT {}; RELEASE SAVEPOINT {}", name, name)));
    return done;
}

// The first free name of "name (n)" for n = 2, 3, ..., within the profile
// name limit.
Result<std::string> free_profile_name(DbExecutor& executor, std::string_view user, const std::string& trimmed) {
    for (std::uint64_t n = 2;; ++n) {
        const std::string suffix = fmt::format(" ({})", n);
        const std::size_t suffix_characters = util::text::character_count(suffix);
        // The sizes are unsigned, so the comparison comes before the subtraction; otherwise a
        // suffix longer than the limit would wrap to a huge room. The suffix " (2)" takes 4
        // characters and " (10)" takes 5, so the room is worked out again for each number.
        const std::size_t room = suffix_characters < cef_profiles::profile_name_limit
                                     ? cef_profiles::profile_name_limit - suffix_characters
                                     : 0;
        // The prefix of a trimmed name starts with no white space.
        const std::string candidate =
            std::string(util::text::trim(util::text::first_characters(trimmed, room))) + suffix;
        const bool taken = BC_TRY(cef_profiles::profile_name_exists(executor, user, candidate, std::nullopt));
        if (!taken) return candidate;
    }
}

// Moves one profile and settles its name and default flag against what the user has by now.
// Profiles are handled one at a time because each update must be in place before the next name
// check: two local profiles called "Work" end up as "Work" and "Work (2)".
Result<void> adopt_profile(DbExecutor& executor, std::string_view user, const Json& row, bool& has_default) {
    const auto id = text_field(row, "id");
    if (!id) return fail("anonymous CEF profile is missing id");
    const bool deleted = flag_field(row, "deleted");
    const bool was_default = flag_field(row, "is_default");
    auto name = text_field(row, "name");
    if (!name) return fail("anonymous CEF profile is missing name");
    // Only live profiles are normalized and checked for a clash; a deleted one keeps its stored
    // name as it is.
    if (!deleted) {
        std::string trimmed = BC_TRY(cef_profiles::normalize_name(*name));
        const bool clash = BC_TRY(cef_profiles::profile_name_exists(executor, user, trimmed, std::nullopt));
        name = clash ? BC_TRY(free_profile_name(executor, user, trimmed)) : std::move(trimmed);
    }
    // has_default is shared across the whole loop. Once it is true, through an existing default or
    // an earlier local one, later profiles lose their flag, so the claim adds at most one default.
    // A deleted profile does not take the place.
    const bool make_default = was_default && !deleted && !has_default;
    if (make_default) has_default = true;
    return common::execute_sql(executor, adopt_profile_sql, {Json(user), Json(*name), Json(make_default), Json(*id)});
}

Result<std::vector<std::string>> adopt_contexts(DbExecutor& executor, std::string_view user) {
    const auto rows =
        BC_TRY(executor.query_rows(adopt_contexts_sql, {Json(user)}).context("failed to claim local contexts"));
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto id = text_field(row, "id")) ids.push_back(std::move(*id));
    }
    return ids;
}

// A revision or flag column: none for null, else the value; the texts name
// the column.
Result<std::optional<std::int32_t>> revision_column(const Json& row) {
    constexpr const char* column = "completed_revision";
    const Json* value = field(row, column);
    if (value == nullptr) return fail("tutorial row is missing {}", column);
    if (value->is_null()) return std::optional<std::int32_t>();
    // An unsigned value above the signed 64-bit maximum is refused before the conversion below,
    // which could otherwise turn 9223372036854775808 into a negative number.
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() &&
         value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return fail("tutorial row has invalid {}", column);
    }
    const auto wide = value->get<std::int64_t>();
    // Narrowing is checked separately: 2147483648 fits 64 bits and passes the test above, but is
    // one too large for the 32-bit result and is reported as out of range.
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
        return fail("tutorial row has out-of-range {}", column);
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(wide));
}

Result<std::optional<bool>> enabled_column(const Json& row) {
    constexpr const char* column = "enabled";
    const Json* value = field(row, column);
    if (value == nullptr) return fail("tutorial row is missing {}", column);
    if (value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return fail("tutorial row has invalid {}", column);
    return std::optional<bool>(value->get<bool>());
}

// Compares which alternative is held, not the values. The merge relies on it before calling
// std::get on the user's value, which would throw on the wrong alternative.
bool same_shape(const TutorialStateValue& a, const TutorialStateValue& b) { return a.index() == b.index(); }

// One anonymous row, merged into the user's row of its key, then removed.
Result<void> claim_tutorial_row(DbExecutor& executor, std::string_view user, const Json& row) {
    const auto anonymous_id = text_field(row, "id");
    if (!anonymous_id) return fail("anonymous tutorial row has invalid id");
    const auto key = text_field(row, "state_key");
    if (!key) return fail("anonymous tutorial row has invalid state_key");
    const TutorialStateValue anonymous = BC_TRY(tutorial_value(row, *key));
    // The id is recomputed from the key with no user, and a row stored under any other id is
    // refused instead of merged.
    const std::string expected_anonymous_id = BC_TRY(tutorial::state_id(std::nullopt, *key));
    if (*anonymous_id != expected_anonymous_id) {
        return fail("anonymous tutorial row has non-deterministic id for {}", *key);
    }
    const std::string user_row_id = BC_TRY(tutorial::state_id(user, *key));
    const auto owned = BC_TRY(executor.query_rows(owned_tutorial_sql, {Json(user_row_id), Json(user), Json(*key)})
                                  .context("failed to inspect owned tutorial state"));
    if (owned.size() > 1) return fail("owned tutorial state has conflicting id and natural key for {}", *key);
    if (owned.size() == 1) {
        const Json& mine = owned.front();
        // The readers return optionals, and an empty optional differs from every string, so a
        // missing column counts as a mismatch here. The ids are compared as text, which needs the
        // user id in canonical form.
        if (text_field(mine, "id") != user_row_id || text_field(mine, "user_id") != std::string(user) ||
            text_field(mine, "state_key") != *key) {
            return fail("owned tutorial state has non-deterministic identity for {}", *key);
        }
        const Json* deleted = field(mine, "deleted");
        // A deleted row is not revived, and an unreadable flag is treated the same way; in both
        // cases the anonymous row stays where it is.
        if (deleted == nullptr || !deleted->is_boolean() || deleted->get<bool>()) {
            return fail("owned tutorial state is deleted or invalid for {}", *key);
        }
        const TutorialStateValue current = BC_TRY(tutorial_value(mine, *key));
        if (!same_shape(anonymous, current)) {
            return fail("anonymous and owned tutorial value shapes disagree for {}", *key);
        }
        // For settings the anonymous value replaces the user's, whichever way it is set, because a
        // flag has no order by which to pick one.
        if (const auto* settings = std::get_if<TutorialSettings>(&anonymous)) {
            BC_TRY(common::execute_sql(executor, update_owned_settings_sql,
                                       {Json(user_row_id), Json(settings->enabled), Json(user), Json(*key)}));
        } else {
            const auto revision = std::get<TutorialStep>(anonymous).completed_revision;
            // For steps the higher revision wins. Anonymous 3 over owned 2 writes 3; anonymous 2
            // against owned 3 writes nothing, so the user's row is not marked unsent for no
            // change. The anonymous row is deleted either way.
            if (revision > std::get<TutorialStep>(current).completed_revision) {
                BC_TRY(common::execute_sql(executor, update_owned_step_sql,
                                           {Json(user_row_id), Json(revision), Json(user), Json(*key)}));
            }
        }
    } else if (const auto* settings = std::get_if<TutorialSettings>(&anonymous)) {
        BC_TRY(common::execute_sql(executor, insert_owned_settings_sql,
                                   {Json(user_row_id), Json(user), Json(*key), Json(settings->enabled)}));
    } else {
        BC_TRY(common::execute_sql(executor, insert_owned_step_sql,
                                   {Json(user_row_id), Json(user), Json(*key),
                                    Json(std::get<TutorialStep>(anonymous).completed_revision)}));
    }
    const auto removed = BC_TRY(executor.query_rows(delete_anonymous_tutorial_sql, {Json(*anonymous_id)})
                                    .context("failed to delete claimed anonymous tutorial state"));
    // Any count other than one fails the key, so the user's row is not left changed while the
    // anonymous row's fate is unclear.
    if (removed.size() != 1) return fail("anonymous tutorial state changed during claim for {}", *key);
    return {};
}

}  // namespace

// The key decides which column must be filled and the other must be null. For the settings key, a
// null revision with enabled true gives TutorialSettings; for a step, revision 3 with a null
// enabled gives TutorialStep, while revision 0 or a filled enabled fails.
Result<TutorialStateValue> tutorial_value(const Json& row, std::string_view state_key) {
    const auto revision = BC_TRY(revision_column(row));
    const auto enabled = BC_TRY(enabled_column(row));
    if (state_key == tutorial::settings_state_key) {
        if (revision || !enabled) return fail("tutorial settings row has invalid value shape");
        return TutorialStateValue(TutorialSettings{*enabled});
    }
    if (!state_key.starts_with(tutorial::step_state_prefix)) {
        return fail("unknown tutorial state key");
    }
    // Only the part after the prefix is the step key, so the prefix test above has to come first.
    BC_TRY(tutorial::check_step_key(state_key.substr(tutorial::step_state_prefix.size())));
    if (!revision || *revision < 1 || enabled) return fail("tutorial progress row has invalid value shape");
    return TutorialStateValue(TutorialStep{*revision});
}

Result<void> claim_anonymous_tutorial_state(DbExecutor& executor, std::string_view user) {
    connection::Rows rows;
    // The read gets its own savepoint because in PostgreSQL a failed statement blocks the rest of
    // the transaction, and the caller carries on after a failure here. The rows are declared
    // outside since in_savepoint returns no value.
    BC_TRY(in_savepoint(executor, "claim_tutorial_read", [&]() -> Result<void> {
        rows = BC_TRY(executor.query_rows(anonymous_tutorial_sql).context("failed to read anonymous tutorial state"));
        return {};
    }));
    for (const auto& row : rows) {
        // The savepoint name can be reused because in_savepoint releases it before the next key
        // begins. The first failing key ends the loop, so later keys are not tried.
        BC_TRY(in_savepoint(executor, "claim_tutorial_key", [&] { return claim_tutorial_row(executor, user, row); }));
    }
    return {};
}

Result<void> claim_anonymous_statistics_consent(DbExecutor& executor, std::string_view user) {
    return in_savepoint(executor, "claim_statistics_consent", [&]() -> Result<void> {
        const auto rows =
            BC_TRY(executor.query_rows(anonymous_consent_sql).context("failed to read anonymous statistics consent"));
        // With no local decision there is nothing to move, and the empty success still releases
        // the savepoint.
        if (rows.empty()) return {};
        const Json* granted = field(rows.front(), "granted");
        if (granted == nullptr || !granted->is_boolean()) {
            return fail("anonymous statistics consent has invalid granted field");
        }
        const bool user_has_row = BC_TRY(executor.query_bool(user_has_consent_sql, {Json(user)})
                                             .context(std::string(common::existence_query_context)));
        // A decision the user already has wins, in contrast to the tutorial settings. With the
        // user's row at false and the local one at true, false stays and the local row is just
        // deleted.
        if (!user_has_row) {
            const std::string id = BC_TRY(statistics_consent::consent_id(user));
            BC_TRY(common::execute_sql(executor, insert_consent_sql, {Json(id), Json(user), *granted}));
        }
        return common::execute_sql(executor, delete_anonymous_consent_sql, {});
    });
}

Result<void> claim_local_data_for_user(DbExecutor& executor, std::string_view user_id) {
    if (user_id.empty()) return args::invalid("userId", "must be a non-empty string");
    // From here on only the canonical text is used, since derived ids and text comparisons further
    // down depend on one spelling of the same UUID.
    const std::string user = BC_TRY(uuid::parse_canonical(user_id).context("userId must be a UUID"));

    BC_TRY(executor.set_local(bypass_setting, "true").context("failed to bypass sync triggers for ownership claim"));
    // Read before any profile moves, so it reflects only the defaults the user had before the
    // claim; adopt_profile updates it from then on.
    bool has_default = BC_TRY(
        executor.query_bool(user_has_default_sql, {Json(user)}).context(std::string(common::existence_query_context)));
    const auto profiles =
        BC_TRY(executor.query_rows(anonymous_profiles_sql).context("failed to read anonymous CEF profiles"));
    for (const auto& profile : profiles) BC_TRY(adopt_profile(executor, user, profile, has_default));

    const auto contexts = BC_TRY(adopt_contexts(executor, user));
    // One id array is bound to every child statement. With no adopted contexts there can be no
    // children to mark, so the updates are skipped.
    if (!contexts.empty()) {
        const Json ids = common::uuid_array(contexts);
        for (const std::string_view sql : adopt_children_sql) BC_TRY(common::execute_sql(executor, sql, {ids}));
    }

    // The result is inspected by hand instead of through BC_TRY, which would return the failure
    // and end the claim. Consent below is handled the same way, so neither merge can stop the
    // other or the app_state writes.
    if (auto merged = claim_anonymous_tutorial_state(executor, user); !merged) {
        log::warn(claim_log_target, "[claim_local_date_for_user] Failed to claim tutorial state: {}",
                  own_text(merged.error()));
    }
    if (auto merged = claim_anonymous_statistics_consent(executor, user); !merged) {
        log::warn(claim_log_target, "[claim_local_date_for_user] Failed to claim statistics consent: {}",
                  own_text(merged.error()));
    }

    BC_TRY(common::execute_sql(executor, set_owner_sql, {Json(user)}));
    BC_TRY(common::execute_sql(executor, clear_foreign_active_sql, {Json(user)}));
    BC_TRY(
        executor.set_local(bypass_setting, "false").context("failed to restore sync triggers after ownership claim"));
    // Runs last, when the adopted profiles and their default flags are settled, so it sees the
    // user's final set of profiles.
    BC_TRY(cef_profiles::ensure_default_cef_profile(executor, user));
    return {};
}

}  // namespace bc::plugins::db::mutations::account
