#pragma once

// Start-up entry points and command targets of the self-updater. Every
// command answers only the web view "main" (else Forbidden, nothing changed).

#include <chrono>
#include <expected>
#include <string_view>

#include "updater/state.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::updater::common {

// Seconds between two scheduled checks, counted from the end of the last.
inline constexpr std::chrono::seconds check_interval{18000};

// Decides once whether self-update is on (a release key and an endpoint);
// when it is, schedules a check every check_interval on the runtime's timer,
// the first one check_interval after start.
void init(const platform::shell::AppHandle& app);

// Not built yet: records the call for the start-up order and does nothing.
void finish_after_shutdown();

// The main web view started: the run's first check, with notification.
void frontend_ready(const platform::shell::AppHandle& app);

// The user's check, without notification.
std::expected<void, UpdateError> check_update(std::string_view webview_label, const platform::shell::AppHandle& app);

// NotInstalled unless running from an installed bundle; Busy during an
// application exit or unless a release is available; Unavailable without a
// pending release. Otherwise starts the download and answers at once: the
// front end follows it through get_update_state.
std::expected<void, UpdateError> download_update(std::string_view webview_label,
                                                 const platform::shell::AppHandle& app);

// Signals the running download's cancellation; Busy unless downloading or
// preparing. The status is left to the download task.
std::expected<void, UpdateError> cancel_update_download(std::string_view webview_label);

// Nothing to confirm on this platform.
std::expected<void, UpdateError> confirm_update_reboot(std::string_view webview_label);

}  // namespace bc::updater::common
