#pragma once

// Whether downloads are running for an owner. The browser engine is not part
// of this build: no download is ever registered, so both answers are false.
// Calls are recorded. Any thread; never fails.

#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::browser::downloads {

bool has_active_downloads_for_context(std::string_view context_id);
bool has_active_downloads_for_profile(std::string_view profile_id);

namespace testing {
// "has_active_downloads_for_context <id>" or "..._for_profile <id>", in call order.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::browser::downloads
