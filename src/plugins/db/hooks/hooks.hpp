#pragma once

// What the database calls in the plugins above it. The browser and the
// notifications build on the database, so it cannot link them: each installs
// its part at start-up (src/lib/run.cpp, before the database opens) and the
// database calls through here. A call that is not installed (a process or a
// test without that plugin) finds nothing to do: no tabs to close or move, no
// downloads, no profile data to delete, no notifications to deliver or keep.
//
// Threads: any. An install replaces a part under a short lock; a caller keeps
// the part it read for the whole call, so an install never changes a call
// halfway.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "types/error.hpp"

namespace bc::plugins::db::hooks {

struct Browser {
    std::function<bool(std::string_view context_id)> has_active_downloads_for_context;
    std::function<bool(std::string_view profile_id)> has_active_downloads_for_profile;
    // Closes the context's tabs and waits (at most 5 s) for their release.
    std::function<void(std::string_view context_id)> close_context_tabs;
    // Moves the context's tabs to the profile it is now bound to.
    std::function<void(std::string_view context_id, std::string_view profile_id)> switch_context_profile;
    std::function<std::expected<void, ::bc::types::error::Error>(std::string_view profile_id)> delete_cef_profile;
};

struct Notifications {
    // Delivers what was held back while the database could not say where to.
    std::function<void(const platform::shell::AppHandle&)> deliver_deferred;
    // Drops the system toasts of contexts no longer active.
    std::function<void(const platform::shell::AppHandle&)> retain_active_context;
    // Tells the pages that the notification list changed.
    std::function<void(const platform::shell::AppHandle&)> invalidate;
};

void install_browser(Browser hooks);
void install_notifications(Notifications hooks);

// The installed parts (empty functions where nothing is installed).
std::shared_ptr<const Browser> browser();
std::shared_ptr<const Notifications> notifications();

}  // namespace bc::plugins::db::hooks
