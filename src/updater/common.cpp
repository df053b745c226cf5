#include "updater/common.hpp"

#include "platform/shell/app.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "runtime/runtime.hpp"
#include "updater/check.hpp"
#include "updater/services.hpp"
#include "updater/bundle.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::updater::common {

namespace {
constexpr std::string_view main_label = "main";
}  // namespace

namespace {
void schedule_check(platform::shell::AppHandle app) {
    runtime::Runtime* rt = services()->runtime;
    (rt != nullptr ? *rt : runtime::Runtime::current()).run_after(check_interval, [app] {
        (void)check(app, true);
        schedule_check(app);
    });
}
}  // namespace

void init(const platform::shell::AppHandle& app) {
    startup_journal::record("updater::common::init");
    const bool enabled = self_update_configured(services()->config);
    STATE.lock()->enabled = enabled;
    if (enabled) schedule_check(app);
}

void finish_after_shutdown() {
    startup_journal::record("updater::common::finish_after_shutdown");
}

void frontend_ready(const platform::shell::AppHandle& app) {
    startup_journal::record("updater::common::frontend_ready");
    (void)check(app, true);
}

std::expected<void, UpdateError> check_update(std::string_view webview_label, const platform::shell::AppHandle& app) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    return check(app, false);
}

std::expected<void, UpdateError> download_update(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    if (auto bundle = macos::bundle_path_of(services()->executable); !bundle) {
        log::debug("updater", "[updater] not an installed bundle: {}", bundle.error().to_string());
        return std::unexpected(UpdateError::NotInstalled);
    }
    auto state = STATE.lock();
    if (runtime::exit_phase::current_phase() != runtime::exit_phase::ExitPhase::Idle) {
        return std::unexpected(UpdateError::Busy);
    }
    if (state->status != UpdateStatus::Available) return std::unexpected(UpdateError::Busy);
    // The download is not built yet: a found release cannot be fetched.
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
