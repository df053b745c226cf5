#pragma once

// A profile with extensions runs on the full Chromium, one without on the
// headless shell. When a profile's extensions change, this moves it to the
// binary it now needs, or loads the new extension where it already runs on
// the right one. UI thread.

#include <string_view>

namespace bc::plugins::browser::profile_binary {

// The profile's extensions folder changed (an extension added or removed).
// When its running process is on the wrong binary, its live tabs are
// suspended, the process restarted and the tabs that were shown come back
// as after a suspension; "profile-browser-restart-event" tells the front end.
// Otherwise an added extension is loaded into the running process.
void after_extensions_changed(std::string_view profile_id);

}  // namespace bc::plugins::browser::profile_binary
