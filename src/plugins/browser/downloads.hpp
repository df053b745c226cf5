#pragma once

// Whether downloads are running for an owner. The browser engine is not part
// of this build: no download is ever registered, so both answers are false.
// Calls are recorded. Any thread; never fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::browser::downloads {

bool has_active_downloads_for_context(std::string_view context_id);
bool has_active_downloads_for_profile(std::string_view profile_id);

namespace controller {
// Whether the registry tracks any download: never in this build. Recorded as
// "has_active_downloads".
bool has_active_downloads();
// No download runs in this build: nothing to cancel (0) and nothing to re-key.
std::size_t cancel_all_downloads();
// Downloads attributed to `old_id` are attributed to `new_id` from now on.
void reassign_tab(std::string_view old_id, std::string_view new_id);
}  // namespace controller

namespace background {
// The hidden browsers that carry downloads: none in this build.
std::size_t size();
void close_all_for_exit();
}  // namespace background

namespace testing {
// "has_active_downloads_for_context <id>", "..._for_profile <id>" or
// "has_active_downloads", in call order.
std::vector<std::string> calls();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::browser::downloads
