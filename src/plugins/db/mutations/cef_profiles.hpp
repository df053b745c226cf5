#pragma once

// Browser-profile records: the rules that hold per owner over live
// cef_profile rows. Names are trimmed, 1 to 30 characters and unique ignoring
// case; the owner has at most one default; the default is never removed; a
// removed profile's contexts move to the default first.
//
// Runs only on the database thread, inside the transaction of the current
// mutation (or of the caller's mutation, for the shared operations), through
// the executor it was given; keeps no state. Every rule works within one
// owner: `owner` is the user id text as the database writes it, none for the
// anonymous owner, and travels to SQL as one parameter compared with IS NOT
// DISTINCT FROM. The partial unique indexes of the table stay the last guard.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "types/locale.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::cef_profiles {

using connection::DbExecutor;

// Characters (Unicode scalar values) of a profile name; the table checks the same.
inline constexpr std::size_t profile_name_limit = 30;

// ---- shared operations ----------------------------------------------------

// The id of the owner's live default profile, as the database writes it
// (lower case). Without one, promotes the owner's oldest live profile named
// like the default name ignoring case (ties by id), else creates a profile of
// that name; a profile of any other name is never promoted. The default name
// is the translation of "cefProfile.defaultName" in the run's locale, or in
// `locale` for the second form; it is inserted as it is. Failure contexts:
// "failed to find default CEF profile", "failed to promote default CEF
// profile", "failed to create default CEF profile"; an insert that returns no
// id fails with "failed to return created default CEF profile".
Result<std::string> ensure_default_cef_profile(DbExecutor& executor, std::optional<std::string_view> owner);
Result<std::string> ensure_default_cef_profile(DbExecutor& executor, std::optional<std::string_view> owner,
                                               bc::types::locale::AppLocale locale);

// The id in the form the database writes (lower case, hyphenated), when it
// names a live profile of the owner; any form bc::uuid::parse_canonical reads
// is taken, so the result never fails a later ::uuid cast. Failures, in this
// order: "cefProfileId must be a non-empty string", "cef_profile.invalid_id:
// invalid cefProfileId" (nothing is trimmed), "failed to read CEF profile
// owner" over the executor's error, "cef_profile.not_found",
// "cef_profile.owner_mismatch".
Result<std::string> require_profile_for_owner(DbExecutor& executor, std::string_view profile_id,
                                              std::optional<std::string_view> owner);

// The name with White_Space trimmed at both ends; inner white space is kept.
// Empty or longer than 30 characters after the trim: "cef_profile.invalid_name:
// name must contain 1..=30 characters".
Result<std::string> normalize_name(std::string_view name);

// Whether a live profile of the owner other than `excluded_profile_id` has
// this name ignoring case (the database's lower()). Callers pass a name that
// normalize_name returned. Failure context "failed to query embedded DB existence".
Result<bool> profile_name_exists(DbExecutor& executor, std::optional<std::string_view> owner, std::string_view name,
                                 std::optional<std::string_view> excluded_profile_id);

// ---- handlers -------------------------------------------------------------
//
// Each reads the current owner first ("failed to query embedded DB string
// value"), then checks in the order given and returns the first failure; the
// worker rolls the transaction back.

// "cefProfile.create": inserts a profile that is not the default; never
// creates or changes the default. Failures: "id must be a non-empty string",
// "cef_profile.invalid_id: invalid id", the name error,
// "cef_profile.duplicate_name", then the insert's "failed to execute embedded
// DB mutation SQL".
Result<void> create_profile(DbExecutor& executor, const types::mutation::CefProfileCreateArgs& args);

// "cefProfile.update": renames a live profile of the owner; its own name in
// other case is no duplicate. Failures: those of require_profile_for_owner,
// the name error, "cef_profile.duplicate_name", then the update's.
Result<void> update_profile(DbExecutor& executor, const types::mutation::CefProfileUpdateArgs& args);

// "cefProfile.setDefault": makes the profile the owner's only live default,
// clearing the old default first; on the current default it changes nothing.
// Failures: those of require_profile_for_owner, then the updates'.
Result<void> set_default_profile(DbExecutor& executor, const types::mutation::IdMutationArgs& args);

// The internal RemoveCefProfile: moves every context of the owner that uses
// the profile (archived and soft-deleted ones too) to the owner's default,
// made by ensure_default_cef_profile if needed, then deletes the profile (the
// delete trigger may keep it as a soft-deleted row). Failures: those of
// require_profile_for_owner, "cef_profile.default_cannot_be_removed", those of
// ensure_default_cef_profile, then the writes'. Sent only by the command that
// also deletes the profile's browser data, before it closes any tab.
Result<void> remove_profile(DbExecutor& executor, std::string_view profile_id);

}  // namespace bc::plugins::db::mutations::cef_profiles
