/*
 * Stores an owner's consent decision with one upsert under an id derived from that owner.
 * set_consent reads the current owner, compares it with the expected one, derives the id and only
 * then writes; a failure at any step returns at once.
 */
#include "plugins/db/mutations/statistics_consent.hpp"

#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/tutorial.hpp"

namespace bc::plugins::db::mutations::statistics_consent {

namespace {

// The update trigger renews updated_at only when granted changes.
constexpr std::string_view consent_upsert_sql =
    "INSERT INTO statistics_consent (id, user_id, granted) VALUES ($1::uuid, $2::uuid, $3) "
    "ON CONFLICT (id) DO UPDATE SET granted = excluded.granted "
    "WHERE statistics_consent.user_id IS NOT DISTINCT FROM excluded.user_id RETURNING 1 AS upserted";

}  // namespace

Result<std::string> consent_id(std::optional<std::string_view> owner) {
    return tutorial::owner_row_id({"statistics-consent", owner.value_or(tutorial::anonymous_owner_name)});
}

Result<void> set_consent(DbExecutor& executor, const types::mutation::StatisticsConsentSetArgs& args) {
    const auto owner = BC_TRY(common::current_owner(executor));
    // No owner equals only a null expected owner. Ids are compared as text, so the right user in
    // upper case is refused too.
    if (owner != args.expected_owner_id) return fail("statistics consent owner changed before mutation execution");
    std::string id = BC_TRY(consent_id(owner));
    const auto rows =
        BC_TRY(executor
                   .query_rows(consent_upsert_sql,
                               {Json(std::move(id)), owner ? Json(*owner) : Json(nullptr), Json(args.granted)})
                   .context("failed to upsert statistics consent"));
    // The upsert's WHERE skips a row whose user_id differs, and a skipped row returns nothing, so
    // an empty result means another owner holds this id.
    if (rows.empty()) return fail("statistics consent deterministic id conflict");
    return {};
}

}  // namespace bc::plugins::db::mutations::statistics_consent
