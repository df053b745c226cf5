#pragma once

// Start-up entry points and command targets of the self-updater. Every
// command answers only the web view "main" (else Forbidden, nothing changed).

#include <expected>
#include <string_view>

#include "updater/state.hpp"

namespace bc::updater::common {

// Not built yet: records the call for the start-up order and does nothing.
void init();

// Not built yet: records the call for the start-up order and does nothing.
void finish_after_shutdown();

// Not built yet: recorded; runs when the main web view reports a successful start.
void frontend_ready();

// The release check is not built: self-update is off in this build, so every
// check from "main" is Unavailable.
std::expected<void, UpdateError> check_update(std::string_view webview_label);

// NotInstalled unless running from an installed bundle; Busy during an
// application exit or unless a release is available; Unavailable without a
// pending release.
std::expected<void, UpdateError> download_update(std::string_view webview_label);

// Signals the running download's cancellation; Busy unless downloading or
// preparing. The status is left to the download task.
std::expected<void, UpdateError> cancel_update_download(std::string_view webview_label);

// Nothing to confirm on this platform.
std::expected<void, UpdateError> confirm_update_reboot(std::string_view webview_label);

}  // namespace bc::updater::common
