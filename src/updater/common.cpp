#include "updater/common.hpp"

#include "runtime/exit_phase/exit_phase.hpp"
#include "updater/bundle.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::updater::common {

namespace {
constexpr std::string_view main_label = "main";
}  // namespace

void init() {
    startup_journal::record("updater::common::init");
}

void finish_after_shutdown() {
    startup_journal::record("updater::common::finish_after_shutdown");
}

void frontend_ready() {
    startup_journal::record("updater::common::frontend_ready");
}

std::expected<void, UpdateError> check_update(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    // Without the release check, init never enables self-update.
    return std::unexpected(UpdateError::Unavailable);
}

std::expected<void, UpdateError> download_update(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    if (auto bundle = macos::bundle_path(); !bundle) {
        log::debug("updater", "[updater] not an installed bundle: {}", bundle.error().to_string());
        return std::unexpected(UpdateError::NotInstalled);
    }
    auto state = STATE.lock();
    if (runtime::exit_phase::current_phase() != runtime::exit_phase::ExitPhase::Idle) {
        return std::unexpected(UpdateError::Busy);
    }
    if (state->status != UpdateStatus::Available) return std::unexpected(UpdateError::Busy);
    // No check of this build finds a release, so none is ever pending.
    return std::unexpected(UpdateError::Unavailable);
}

std::expected<void, UpdateError> cancel_update_download(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    auto state = STATE.lock();
    if (state->status != UpdateStatus::Downloading && state->status != UpdateStatus::Preparing) {
        return std::unexpected(UpdateError::Busy);
    }
    return {};
}

std::expected<void, UpdateError> confirm_update_reboot(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    return {};
}

}  // namespace bc::updater::common
