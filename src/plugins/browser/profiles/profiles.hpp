#pragma once

// Deleting a browser profile: its tabs (closed and awaited, reported per
// context in "context-cef-tabs-closed-event"), then its data folder through
// the engine's profile manager. Calls are recorded. Runtime tasks only: it
// blocks on the tab releases (5 s) and on the manager's answer (30 s, by the
// tab core's clock).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace bc::plugins::browser::profiles {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::profiles";

// How long the profile manager's answer is awaited.
inline constexpr std::chrono::seconds answer_bound{30};

// Closes the profile's tabs, reports them per context, then asks the profile
// manager on the engine's UI thread to delete the profile's folder. Errors:
// 501 (no manager, or the UI thread refused the task), 502 (the manager
// failed, or dropped its callback unanswered), 503 (no answer within
// answer_bound, logged "delete_cef_profile: no answer for profile '{}'
// within 30s"), or paths::profile_path's (500; an empty id or one outside
// [0-9A-Za-z_-] is refused before anything is touched).
std::expected<void, types::error::Error> delete_cef_profile(std::string_view profile_id);

namespace testing {
// "delete_cef_profile <id>", in call order.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::browser::profiles
