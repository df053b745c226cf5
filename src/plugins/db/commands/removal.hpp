#pragma once

// Removing a context or a browser profile together with the browser state it
// owns, in a fixed order:
//   context: visible to the current owner, no download running, tabs closed,
//            downloads checked again, then the mutation "context.remove";
//   profile: no download running, the row removed (RemoveCefProfile), then
//            the browser's profile deletion (tabs, report, data folder),
//            whose failure is only logged.
// On the calling runtime task; holds no lock across a wait. Failures carry
// the reply text ("contextId must not be empty", "context {} is missing or
// unavailable", "context.active_downloads", "cefProfileId must not be empty",
// "cef_profile.active_downloads", or the database's text).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "plugins/db/state/db_state.hpp"
#include "types/error.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::commands {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::db::commands";

// The browser's parts of a removal; the defaults call what the browser
// installed (hooks::browser).
struct RemovalServices {
    std::function<bool(std::string_view context_id)> has_active_downloads_for_context;
    std::function<bool(std::string_view profile_id)> has_active_downloads_for_profile;
    // Closes the context's tabs and waits (at most 5 s) for their release.
    std::function<void(std::string_view context_id)> close_context_tabs;
    std::function<std::expected<void, ::bc::types::error::Error>(std::string_view profile_id)> delete_cef_profile;
};

RemovalServices default_removal_services();

Result<void> remove_context_with_cef_cleanup(const state::DbState& db, const std::string& context_id);
Result<void> remove_cef_profile_with_cleanup(const state::DbState& db, const std::string& profile_id);

namespace testing {
// Replaces the services until reset; only while no removal runs.
void set_removal_services(RemovalServices services);
void reset_removal_services();
}  // namespace testing

}  // namespace bc::plugins::db::commands
