#pragma once

// Deleting a browser profile: its tabs, its report to the front end and its
// data folder. The browser engine is not part of this build: no tab is ever
// registered and there is no global profile manager, so a deletion closes
// nothing and answers that the manager is not available. Calls are recorded.
// Any thread (runtime tasks); blocks only on the engine's UI thread answer.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace bc::plugins::browser::profiles {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::profiles";

// Closes the profile's tabs, reports them per context, then asks the profile
// manager on the engine's UI thread to delete the profile's folder. Errors:
// 501 (no manager, or the UI thread refused the task), 502 (the manager
// failed), 503 (no answer), or paths::profile_path's (500; an empty id or
// one outside [0-9A-Za-z_-] is refused before anything is touched).
std::expected<void, types::error::Error> delete_cef_profile(std::string_view profile_id);

namespace testing {
// "delete_cef_profile <id>", in call order.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::browser::profiles
