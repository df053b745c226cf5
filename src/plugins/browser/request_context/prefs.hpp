#pragma once

// The engine preferences the application sets: globally once at Ready, and
// on each profile's context when it is ready. Failures are logged (target
// log_target) and ignored. UI thread only.

#include <cstdint>
#include <string_view>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::prefs {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::prefs";

// "browser.confirm_to_quit" false, "performance_tuning.battery_saver_mode.state" 0.
void apply_global_prefs();
// "session.restore_on_startup" 5, "download_bubble.partial_view_enabled"
// false, "download.prompt_for_download" true.
void apply_profile_prefs(const platform::cef::RefPtr<platform::cef::RequestContext>& context);

void set_bool_pref(platform::cef::PreferenceManager& target, std::string_view name, bool value);
void set_int_pref(platform::cef::PreferenceManager& target, std::string_view name, std::int32_t value);

}  // namespace bc::plugins::browser::prefs
