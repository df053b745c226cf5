#pragma once

// The browser tab store's operations on a context's tabs. The browser engine
// is not part of this build: no tab is ever registered, so nothing is closed
// and no wait is needed; each call is recorded. Called from runtime tasks.

#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::browser::store {

// Closes the context's open tabs whose browser profile is not `profile_id`.
void switch_context_profile(std::string_view context_id, std::string_view profile_id);

// Closes every open tab of the context.
void close_context_tabs(std::string_view context_id);

namespace testing {
// "switch_context_profile <context> <profile>" or "close_context_tabs <context>",
// in call order.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::browser::store
