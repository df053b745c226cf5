#pragma once

// Start-up entry points and command targets of the self-updater. Every
// command answers only the web view "main" (else Forbidden, nothing changed).

#include <chrono>
#include <expected>
#include <string_view>

#include "updater/updater.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::updater::common {

// Seconds between two scheduled checks, counted from the end of the last.
inline constexpr std::chrono::seconds check_interval{18000};

// Decides once whether self-update is on (a release key and an endpoint);
// when it is, schedules a check every check_interval on the runtime's timer,
// the first one check_interval after start.
void init(Updater& updater, const platform::shell::AppHandle& app);

// Before all of that: the running installation (where the install record
// lives), the clean-up of abandoned staging folders on the blocking pool, and
// an earlier installation's error carried into the state.

// After the event loop and the database shutdown, on that thread: installs a
// prepared update when this is an update exit that nothing cut short, else
// stops a running download and drops what was prepared. Never fails; every
// outcome is logged and, where it matters to the next start, recorded.
void finish_after_shutdown(Updater& updater);

// The main web view started (call it from a runtime task; it blocks): the
// installation is confirmed on the blocking pool, then the run's first
// check, with notification.
void frontend_ready(Updater& updater, const platform::shell::AppHandle& app);

// Holds the update state's lock from the mark until it goes away.
class MarkGuard {
public:
    explicit MarkGuard(UpdateStateCell::Guard guard);

private:
    UpdateStateCell::Guard m_guard;
};

// Ready, no exit under way, no copy job, no agent request: Installing, with
// the errors cleared; else Busy and nothing changed.
std::expected<MarkGuard, UpdateError> mark_installing(Updater& updater, const platform::shell::AppHandle& app);

// Without the update state's lock (start_exit may take it): no copy job, no
// agent request, no browser download, and the update exit starts; else the
// state goes back to Ready with Busy.
std::expected<void, UpdateError> request_installation_exit(Updater& updater, const platform::shell::AppHandle& app);

// mark_installing, then request_installation_exit.
std::expected<void, UpdateError> apply_update_and_restart(Updater& updater, std::string_view webview_label,
                                                          const platform::shell::AppHandle& app);

// The user's check, without notification.
std::expected<void, UpdateError> check_update(Updater& updater, std::string_view webview_label,
                                              const platform::shell::AppHandle& app);

// NotInstalled unless running from an installed bundle; Busy during an
// application exit or unless a release is available; Unavailable without a
// pending release. Otherwise starts the download and answers at once: the
// front end follows it through get_update_state.
std::expected<void, UpdateError> download_update(Updater& updater, std::string_view webview_label,
                                                 const platform::shell::AppHandle& app);

// Signals the running download's cancellation; Busy unless downloading or
// preparing. The status is left to the download task.
std::expected<void, UpdateError> cancel_update_download(Updater& updater, std::string_view webview_label);

// Nothing to confirm on this platform.
std::expected<void, UpdateError> confirm_update_reboot(std::string_view webview_label);

}  // namespace bc::updater::common
