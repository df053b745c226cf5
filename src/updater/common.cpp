#include "updater/common.hpp"

#include <variant>

#include "platform/shell/app.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "runtime/runtime.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/staging.hpp"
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

namespace {

// Downloads, verifies and prepares on the blocking pool (every step there
// blocks), then records the outcome; the cancel signal decides first.
void run_download(PendingRelease release, platform::shell::AppHandle app, std::filesystem::path bundle,
                  std::shared_ptr<CancelSignal> cancel) {
    (void)app;
    const auto s = services();
    const std::string key = s->config.is_object() && s->config.value("pubkey", Json()).is_string()
                                ? s->config["pubkey"].get<std::string>()
                                : std::string();
    std::variant<std::shared_ptr<macos::PreparedUpdate>, UpdateError> outcome = UpdateError::Network;
    auto bytes = fetch_artifact(release, key, *s, *cancel, [](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        auto state = STATE.lock();
        state->downloaded = downloaded;
        state->total = total;
    });
    if (!bytes) {
        outcome = bytes.error();
    } else if (!cancel->cancelled()) {
        STATE.lock()->status = UpdateStatus::Preparing;
        auto prepared = macos::prepare_download(*bytes, release.version, s->identifier, bundle, *cancel);
        bytes->clear();
        bytes->shrink_to_fit();
        if (prepared) {
            outcome = std::shared_ptr<macos::PreparedUpdate>(std::move(*prepared));
        } else {
            log::error("updater", "[updater] preparation failed: {}", prepared.error().to_string());
            outcome = UpdateError::Preparation;
        }
    }
    std::shared_ptr<macos::PreparedUpdate> dropped;
    auto state = STATE.lock();
    state->download_cancel.reset();
    if (cancel->cancelled()) {
        state->status = UpdateStatus::Available;
        if (auto* p = std::get_if<std::shared_ptr<macos::PreparedUpdate>>(&outcome)) dropped = std::move(*p);
    } else if (auto* error = std::get_if<UpdateError>(&outcome)) {
        state->error = *error;
        state->status = UpdateStatus::Available;
    } else {
        dropped = std::move(state->prepared_update);
        state->prepared_update = std::move(std::get<std::shared_ptr<macos::PreparedUpdate>>(outcome));
        state->status = UpdateStatus::Ready;
    }
    state.unlock();
    // A dropped preparation removes its folder outside the lock.
    dropped.reset();
}

}  // namespace

std::expected<void, UpdateError> download_update(std::string_view webview_label, const platform::shell::AppHandle& app) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    auto bundle = macos::bundle_path_of(services()->executable);
    if (!bundle) {
        log::debug("updater", "[updater] not an installed bundle: {}", bundle.error().to_string());
        return std::unexpected(UpdateError::NotInstalled);
    }
    auto state = STATE.lock();
    if (runtime::exit_phase::current_phase() != runtime::exit_phase::ExitPhase::Idle) {
        return std::unexpected(UpdateError::Busy);
    }
    if (state->status != UpdateStatus::Available) return std::unexpected(UpdateError::Busy);
    if (!state->pending_release) return std::unexpected(UpdateError::Unavailable);
    PendingRelease release = *state->pending_release;
    const std::string version = release.version;
    auto cancel = std::make_shared<CancelSignal>();
    state->download_cancel = cancel;
    state->status = UpdateStatus::Downloading;
    state->error.reset();
    clear_last_install_error(*state);
    state->downloaded = 0;
    state->total.reset();
    runtime::Runtime* rt = services()->runtime;
    state->download_task = (rt != nullptr ? *rt : runtime::Runtime::current())
        .spawn_blocking([release = std::move(release), app, bundle = *bundle, cancel]() mutable {
            run_download(std::move(release), std::move(app), std::move(bundle), std::move(cancel));
        });
    state.unlock();
    if (auto dismiss = services()->dismiss_available) dismiss(app, version);
    return {};
}

std::expected<void, UpdateError> cancel_update_download(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    auto state = STATE.lock();
    if (state->status != UpdateStatus::Downloading && state->status != UpdateStatus::Preparing) {
        return std::unexpected(UpdateError::Busy);
    }
    // The task sees the signal and sets the status itself.
    if (auto cancel = std::move(state->download_cancel)) cancel->cancel();
    return {};
}

std::expected<void, UpdateError> confirm_update_reboot(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    return {};
}

}  // namespace bc::updater::common
