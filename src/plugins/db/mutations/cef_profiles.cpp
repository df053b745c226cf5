/*
 * Creates, renames, removes and picks the default among an owner's browser profiles, and supplies
 * a default when the owner has none. An owner may be absent, and profiles without an owner then
 * form a group of their own, with the same rules for names and defaults. The mutations first read
 * the current owner, then check the id, the name or both, and write last. Those that act on an
 * existing profile go through require_profile_for_owner and carry on with the id it returns, not
 * with the text they were given. Removal also relies on the default lookup, since the contexts of
 * a removed profile need somewhere to go.
 */
#include "plugins/db/mutations/cef_profiles.hpp"

#include <utility>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/locale/native.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::cef_profiles {

namespace {

namespace mt = types::mutation;

// Key of the translated name that a default profile is looked for under, or created with.
constexpr std::string_view default_name_key = "cefProfile.defaultName";

// IS NOT DISTINCT FROM treats two nulls as equal, so profiles without an owner are compared with
// each other. A null $3 excludes no row. Case is ignored: "Work" clashes with "work". Deleted
// profiles do not hold on to their names.
constexpr std::string_view name_exists_sql = R"(SELECT EXISTS (
           SELECT 1 FROM cef_profile
           WHERE deleted = false
             AND user_id IS NOT DISTINCT FROM $1::uuid
             AND lower(name) = lower($2::text)
             AND id IS DISTINCT FROM $3::uuid
         ) AS exists)";

constexpr std::string_view profile_owner_sql =
    "SELECT user_id::text AS user_id FROM cef_profile WHERE id = $1::uuid AND deleted = false";

constexpr std::string_view find_default_sql = R"(SELECT id::text AS id FROM cef_profile
         WHERE deleted = false AND is_default AND user_id IS NOT DISTINCT FROM $1::uuid
         LIMIT 1)";

// Only a profile already named like the default may become it: the user
// never finds a profile of another name suddenly marked default.
constexpr std::string_view promote_default_sql = R"(UPDATE cef_profile SET is_default = true
         WHERE id = (
           SELECT id FROM cef_profile
           WHERE deleted = false
             AND user_id IS NOT DISTINCT FROM $1::uuid
             AND lower(name) = lower($2::text)
           ORDER BY created_at, id
           LIMIT 1
         )
         RETURNING id::text AS id)";

// No id is given, so the table supplies it, and RETURNING is how the caller learns it.
constexpr std::string_view create_default_sql =
    "INSERT INTO cef_profile (name, is_default, user_id) VALUES ($1::text, true, $2::uuid) RETURNING id::text AS id";

constexpr std::string_view create_profile_sql =
    "INSERT INTO cef_profile (id, name, user_id) VALUES ($1::uuid, $2::text, $3::uuid)";

constexpr std::string_view rename_profile_sql =
    "UPDATE cef_profile SET name = $2::text WHERE id = $1::uuid AND deleted = false";

// The clear runs before the set, so the unique index never sees two live
// defaults of one owner.
constexpr std::string_view clear_default_sql = R"(UPDATE cef_profile SET is_default = false
         WHERE deleted = false AND is_default AND user_id IS NOT DISTINCT FROM $1::uuid AND id != $2::uuid)";

// NOT is_default leaves a profile that is already the default untouched, so choosing it again
// updates no row.
constexpr std::string_view set_default_sql = R"(UPDATE cef_profile SET is_default = true
         WHERE deleted = false AND user_id IS NOT DISTINCT FROM $1::uuid AND id = $2::uuid AND NOT is_default)";

constexpr std::string_view is_default_sql = R"(SELECT EXISTS (
           SELECT 1 FROM cef_profile WHERE id = $1::uuid AND deleted = false AND is_default
         ) AS exists)";

// Archived and soft-deleted contexts move too: a revived context must never
// point at a profile that is gone.
constexpr std::string_view move_contexts_sql = R"(UPDATE context SET cef_profile_id = $2::uuid
         WHERE cef_profile_id = $1::uuid AND user_id IS NOT DISTINCT FROM $3::uuid)";

constexpr std::string_view delete_profile_sql =
    "DELETE FROM cef_profile WHERE id = $1::uuid AND deleted = false AND user_id IS NOT DISTINCT FROM $2::uuid";

// An absent owner becomes a JSON null and not an empty string, which would fail at the ::uuid
// cast. The queries' IS NOT DISTINCT FROM depends on this null.
Json owner_param(std::optional<std::string_view> owner) { return owner ? Json(*owner) : Json(nullptr); }

// The id in the form the database writes, so that an id that passed here
// never fails later at a ::uuid cast (the database reads fewer forms).
Result<std::string> parse_profile_id(std::string_view label, std::string_view id) {
    // Checked first so that an empty id gets the general message about empty fields and not the
    // one about an invalid id.
    BC_TRY(args::require_non_empty(label, id));
    auto parsed = bc::uuid::parse_canonical(id);
    if (!parsed) return fail("cef_profile.invalid_id: invalid {}", label);
    return std::move(*parsed);
}

// Tries three steps and returns the id from the first that succeeds: the owner's present default,
// then the oldest live profile with the default's name, then a new one. Promotion has to come
// before creation, or an owner who already has a profile called "default" would get a second one
// called "Default". The name matters in the last two steps alone; a default that exists keeps
// whatever name it has.
Result<std::string> ensure_default_named(DbExecutor& executor, std::optional<std::string_view> owner,
                                         std::string_view default_name) {
    auto found = BC_TRY(executor.query_optional_string(find_default_sql, {owner_param(owner)})
                            .context("failed to find default CEF profile"));
    if (found) return std::move(*found);
    auto promoted = BC_TRY(executor.query_optional_string(promote_default_sql, {owner_param(owner), Json(default_name)})
                               .context("failed to promote default CEF profile"));
    if (promoted) return std::move(*promoted);
    auto created = BC_TRY(executor.query_optional_string(create_default_sql, {Json(default_name), owner_param(owner)})
                              .context("failed to create default CEF profile"));
    // An insert that reports no id is treated as a failure, because callers need an id to point
    // at.
    if (!created) return fail("failed to return created default CEF profile");
    return std::move(*created);
}

}  // namespace

Result<std::string> ensure_default_cef_profile(DbExecutor& executor, std::optional<std::string_view> owner) {
    return ensure_default_named(executor, owner, locale::native::t(default_name_key));
}

// Same steps, but the name is taken in the given locale. The language affects a promotion or a
// creation, not a default that is already there.
Result<std::string> ensure_default_cef_profile(DbExecutor& executor, std::optional<std::string_view> owner,
                                               bc::types::locale::AppLocale app_locale) {
    return ensure_default_named(executor, owner, locale::native::t_for(app_locale, default_name_key));
}

// Returns the id in the database's form once the profile is known to be live and to belong to the
// owner. A missing or deleted profile gives not_found, another owner's gives owner_mismatch.
Result<std::string> require_profile_for_owner(DbExecutor& executor, std::string_view profile_id,
                                              std::optional<std::string_view> owner) {
    std::string id = BC_TRY(parse_profile_id("cefProfileId", profile_id));
    auto row = BC_TRY(executor.query_one(profile_owner_sql, {Json(id)}).context("failed to read CEF profile owner"));
    if (!row) return fail("cef_profile.not_found");
    const Json* user = row->is_object() && row->contains("user_id") ? &(*row)["user_id"] : nullptr;
    // A user_id that is null or missing marks a profile without an owner.
    const bool row_anonymous = user == nullptr || !user->is_string();
    // The two sides match if both lack an owner or if both have one with the same text. A profile
    // without an owner is therefore refused to a caller who has one, and the other way round.
    const bool same_owner =
        row_anonymous ? !owner.has_value() : owner.has_value() && user->get_ref<const std::string&>() == *owner;
    if (!same_owner) return fail("cef_profile.owner_mismatch");
    return id;
}

// Trims before counting, so outer blanks neither use up the limit nor get stored: "  Work " counts
// as 4 and is kept as "Work". A name of blanks alone counts as 0 and is refused.
Result<std::string> normalize_name(std::string_view name) {
    const std::string_view trimmed = util::text::trim(name);
    const std::size_t count = util::text::character_count(trimmed);
    if (count == 0 || count > profile_name_limit) {
        return fail("cef_profile.invalid_name: name must contain 1..={} characters", profile_name_limit);
    }
    return std::string(trimmed);
}

// The excluded id is for renames, where the profile's own row must not count as a clash. The name
// is compared as given, so callers normalize it first.
Result<bool> profile_name_exists(DbExecutor& executor, std::optional<std::string_view> owner, std::string_view name,
                                 std::optional<std::string_view> excluded_profile_id) {
    return executor
        .query_bool(name_exists_sql,
                    {owner_param(owner), Json(name), excluded_profile_id ? Json(*excluded_profile_id) : Json(nullptr)})
        .context(std::string(common::existence_query_context));
}

// The id comes from the caller and is checked for its form before use. The duplicate check works
// on the trimmed name, the same text that is then stored.
Result<void> create_profile(DbExecutor& executor, const mt::CefProfileCreateArgs& args) {
    const auto owner = BC_TRY(common::current_owner(executor));
    std::string id = BC_TRY(parse_profile_id("id", args.id));
    std::string name = BC_TRY(normalize_name(args.name));
    if (BC_TRY(profile_name_exists(executor, owner, name, std::nullopt))) return fail("cef_profile.duplicate_name");
    return common::execute_sql(executor, create_profile_sql,
                               {Json(std::move(id)), Json(std::move(name)), owner_param(owner)});
}

Result<void> update_profile(DbExecutor& executor, const mt::CefProfileUpdateArgs& args) {
    const auto owner = BC_TRY(common::current_owner(executor));
    std::string id = BC_TRY(require_profile_for_owner(executor, args.id, owner));
    std::string name = BC_TRY(normalize_name(args.name));
    // Passing the profile's own id lets a name change in case alone, from "work" to "Work", or
    // stay the same.
    if (BC_TRY(profile_name_exists(executor, owner, name, id))) return fail("cef_profile.duplicate_name");
    return common::execute_sql(executor, rename_profile_sql, {Json(std::move(id)), Json(std::move(name))});
}

Result<void> set_default_profile(DbExecutor& executor, const mt::IdMutationArgs& args) {
    const auto owner = BC_TRY(common::current_owner(executor));
    std::string id = BC_TRY(require_profile_for_owner(executor, args.id, owner));
    // Both statements number their parameters alike, owner first and id second, so one list serves
    // them. Changing the order in one of them means changing the other.
    const connection::Params params{owner_param(owner), Json(std::move(id))};
    BC_TRY(common::execute_sql(executor, clear_default_sql, params));
    return common::execute_sql(executor, set_default_sql, params);
}

// Moves the contexts to the owner's default profile and then deletes the row. Contexts go first so
// that they do not still point at the profile when it is deleted.
Result<void> remove_profile(DbExecutor& executor, std::string_view profile_id) {
    const auto owner = BC_TRY(common::current_owner(executor));
    std::string id = BC_TRY(require_profile_for_owner(executor, profile_id, owner));
    const bool is_default =
        BC_TRY(executor.query_bool(is_default_sql, {Json(id)}).context(std::string(common::existence_query_context)));
    // The default is where contexts of removed profiles go, so it is refused before anything is
    // moved or deleted. To remove it, another profile has to be made the default first.
    if (is_default) return fail("cef_profile.default_cannot_be_removed");
    // This can write as well as read: an owner without a default gets one here, by promotion or
    // creation.
    std::string target = BC_TRY(ensure_default_cef_profile(executor, owner));
    BC_TRY(common::execute_sql(executor, move_contexts_sql, {Json(id), Json(std::move(target)), owner_param(owner)}));
    return common::execute_sql(executor, delete_profile_sql, {Json(std::move(id)), owner_param(owner)});
}

}  // namespace bc::plugins::db::mutations::cef_profiles
