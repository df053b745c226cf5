/*
 * Carries an update from the check, through download and preparation, to installation after
 * shutdown, with the progress kept as a status in the Updater's locked state. init comes first,
 * since it stores the installation that frontend_ready and finish_after_shutdown read. The usual
 * path is Available, Downloading, Preparing, Ready, Installing; a cancelled or failed download
 * goes back to Available, and a refused exit back to Ready. Download and preparation run as one
 * task on the blocking pool, and finish_after_shutdown waits for that task before it installs or
 * drops the result.
 */
#include "updater/common.hpp"

#include <variant>

#include "platform/shell/app_handle.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "runtime/runtime.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/staging.hpp"
#include "updater/bundle.hpp"
#include "updater/install.hpp"
#include "updater/installation.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::updater::common {

namespace {
constexpr std::string_view main_label = "main";
}  // namespace

namespace {

// A runtime given in the services wins; without one, the work goes to Runtime::current().
runtime::Runtime& updater_runtime(const UpdaterServices& services) {
    return services.runtime != nullptr ? *services.runtime : runtime::Runtime::current();
}

// The schedule ends with the updater.
void schedule_check(const std::shared_ptr<Updater>& updater, platform::shell::AppHandle app) {
    // The timer holds a weak pointer, so a waiting check does not keep the updater alive; once the
    // updater is gone, the callback returns and the chain ends. The next check is armed after this
    // one returns: with an interval of 18000 seconds, a check that starts at 18000 and takes 20 is
    // followed by one at 36020.
    updater_runtime(*updater->services()).run_after(check_interval, [weak = std::weak_ptr<Updater>(updater), app] {
        auto held = weak.lock();
        if (!held) return;
        (void)check(*held, app, true);
        schedule_check(held, app);
    });
}

// Where the install record lives, which bundle is installed and which
// version runs; the clean-up of abandoned preparations; an earlier
// installation's error carried into the state. Every failure is silent.
void start_installation(Updater& updater) {
    const auto s = updater.services();
    auto bundle = installer::bundle_path_of(s->executable);
    if (!bundle) return;
    std::optional<std::filesystem::path> root = s->data_root ? s->data_root() : std::nullopt;
    // Without a bundle or a data root, set_installation is not reached, so later readers test
    // installation() for null.
    if (!root) return;
    (void)updater_runtime(*s).spawn_blocking([bundle = *bundle] {
        if (auto cleaned = installer::cleanup_preparations(bundle); !cleaned) {
            log::warn(installer::app::log_target, "[updater] failed to clean abandoned preparations: {}",
                      cleaned.error().to_string());
        }
    });
    const std::filesystem::path result_path = *root / installer::app::result_file;
    // Two things are tested here: that the read succeeded and that it gave a text. A record
    // without an error leaves last_install_error as it was.
    if (auto text = installer::read_bounded(result_path); text && *text) {
        if (auto record = installer::read_result(**text); record && record->error) {
            updater.state.lock()->last_install_error = record->error;
        }
    }
    (void)updater.set_installation({result_path, *bundle, s->version});
}

}  // namespace

// The installation is set up even when self-update is off; only the timer depends on enabled here.
// With it on, the updater must be owned by a shared_ptr, or shared_from_this throws.
void init(Updater& updater, const platform::shell::AppHandle& app) {
    startup_journal::record("updater::common::init");
    start_installation(updater);
    const bool enabled = self_update_configured(*updater.services());
    updater.state.lock()->enabled = enabled;
    if (enabled) schedule_check(updater.shared_from_this(), app);
}

namespace {

// The shutdown preparation failed or the installation did: the record, then
// the old build again while its bundle still says the running version.
void record_and_restart(const Updater& updater, const installer::InstallResult& record) {
    const auto* installation = updater.installation();
    (void)installer::app::save_result(installation, record);
    if (installation != nullptr) {
        if (auto restarted = installer::restart_if_version(installation->bundle, installation->version); !restarted) {
            log::error(installer::app::log_target, "[updater] failed to restart previous version: {}",
                       restarted.error().to_string());
        }
    }
}

}  // namespace

void finish_after_shutdown(Updater& updater) {
    startup_journal::record("updater::common::finish_after_shutdown");
    const auto s = updater.services();
    // A callback that is not set counts as false: without is_update_exit nothing is installed, and
    // without is_clean_exit the shutdown counts as failed.
    const auto ask = [](const std::function<bool()>& f) { return f ? f() : false; };
    auto state = updater.state.lock();
    if (state->status != UpdateStatus::Installing || !ask(s->is_update_exit) || ask(s->has_deferred_quit)) {
        if (auto cancel = std::move(state->download_cancel)) cancel->cancel();
    }
    auto task = std::move(state->download_task);
    state->download_task.reset();
    // The task locks the state to record its progress and outcome, so waiting for it with the lock
    // held would block both sides.
    state.unlock();
    if (task) (void)task->wait();

    // The status is read afresh because the task may have changed it during the wait. A quit while
    // Downloading signals the cancellation, the task sets Available, and the function returns
    // below with nothing installed.
    state = updater.state.lock();
    std::shared_ptr<installer::PreparedUpdate> prepared = std::move(state->prepared_update);
    if (state->status != UpdateStatus::Installing) {
        prepared.reset();
        return;
    }
    // Asked a second time, since a quit request may have come in while the task was being awaited.
    if (!ask(s->is_update_exit) || ask(s->has_deferred_quit)) {
        log::info(installer::app::log_target,
                  "[updater] installation cancelled by an explicit quit request; keeping the current application");
        prepared.reset();
        return;
    }
    const std::string version = state->version.value_or(std::string());
    if (!ask(s->is_clean_exit)) {
        log::error(installer::app::log_target, "[updater] shutdown preparation failed; installation skipped");
        // No backup is named because the installation was not attempted.
        record_and_restart(updater, {version, std::nullopt, UpdateError::Shutdown});
        prepared.reset();
        return;
    }
    state.unlock();
    // Installing without a preparation ends here, with neither a record nor a restart.
    if (!prepared) return;

    auto installed = installer::install_prepared(*prepared, version, updater.installation());
    // The marker is closed; the folder goes only when it was not kept.
    prepared.reset();
    if (installed) return;
    log::error(installer::app::log_target, "[updater] installation failed: {}", installed.error().failure.to_string());
    std::optional<std::string> backup;
    // The record gets just the last path component: a backup at /a/b.old is stored as b.old.
    if (installed.error().backup) backup = installed.error().backup->filename().string();
    record_and_restart(updater, {version, backup, UpdateError::Installation});
}

void frontend_ready(Updater& updater, const platform::shell::AppHandle& app) {
    startup_journal::record("updater::common::frontend_ready");
    if (const auto* installation = updater.installation()) {
        // The wait below puts the confirmation before the first check and keeps the captured
        // pointer in use only while this call lasts.
        auto confirmed = updater_runtime(*updater.services()).spawn_blocking([installation] {
            if (auto done = installation->confirm_startup(); !done) {
                log::warn(installer::app::log_target, "[updater] failed to clean installation result: {}",
                          done.error().to_string());
            }
        });
        (void)confirmed.wait();
    }
    (void)check(updater, app, true);
}

std::expected<void, UpdateError> check_update(Updater& updater, std::string_view webview_label,
                                              const platform::shell::AppHandle& app) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    return check(updater, app, false);
}

namespace {

// Downloads, verifies and prepares on the blocking pool (every step there
// blocks), then records the outcome; the cancel signal decides first.
void run_download(Updater& updater, PendingRelease release, std::filesystem::path bundle,
                  std::shared_ptr<CancelSignal> cancel) {
    const auto s = updater.services();
    // The is_object test comes first, so that the key is looked up only in an object; a missing or
    // non-text pubkey gives an empty key.
    const std::string key = s->config.is_object() && s->config.value("pubkey", Json()).is_string()
                                ? s->config["pubkey"].get<std::string>()
                                : std::string();
    // This starting value remains only when the bytes arrived but a cancellation was seen before
    // preparation. The cancelled branch further down is tested before the error, so Network is not
    // reported then.
    std::variant<std::shared_ptr<installer::PreparedUpdate>, UpdateError> outcome = UpdateError::Network;
    auto bytes = fetch_artifact(release, key, *s, *cancel,
                                [&updater](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                    auto state = updater.state.lock();
                                    state->downloaded = downloaded;
                                    state->total = total;
                                    // Released before the step call, so that the lock covers only
                                    // the two progress fields.
                                    state.unlock();
                                    (void)installer::step("downloading");
                                });
    if (!bytes) {
        outcome = bytes.error();
    } else if (!cancel->cancelled()) {
        // Cancelling is still possible from here, as cancel_update_download accepts Preparing as
        // well as Downloading.
        updater.state.lock()->status = UpdateStatus::Preparing;
        auto prepared = installer::prepare_download(*bytes, release.version, s->identifier, bundle, *cancel);
        // The artifact is no longer needed once prepared; clear alone would keep its capacity, so
        // shrink_to_fit asks for the memory back.
        bytes->clear();
        bytes->shrink_to_fit();
        if (prepared) {
            outcome = std::shared_ptr<installer::PreparedUpdate>(std::move(*prepared));
        } else {
            log::error("updater", "[updater] preparation failed: {}", prepared.error().to_string());
            outcome = UpdateError::Preparation;
        }
    }
    std::shared_ptr<installer::PreparedUpdate> dropped;
    auto state = updater.state.lock();
    state->download_cancel.reset();
    // Cancellation is signalled under this same lock, so a request either came earlier and is seen
    // here, or comes later, finds Available or Ready, and gets Busy. A seen cancellation wins even
    // over a finished preparation.
    if (cancel->cancelled()) {
        state->status = UpdateStatus::Available;
        if (auto* p = std::get_if<std::shared_ptr<installer::PreparedUpdate>>(&outcome)) dropped = std::move(*p);
    } else if (auto* error = std::get_if<UpdateError>(&outcome)) {
        state->error = *error;
        state->status = UpdateStatus::Available;
    } else {
        // An earlier preparation is moved out rather than overwritten, which would destroy it with
        // the lock held.
        dropped = std::move(state->prepared_update);
        state->prepared_update = std::move(std::get<std::shared_ptr<installer::PreparedUpdate>>(outcome));
        state->status = UpdateStatus::Ready;
    }
    state.unlock();
    // A dropped preparation removes its folder outside the lock.
    dropped.reset();
}

}  // namespace

std::expected<void, UpdateError> download_update(Updater& updater, std::string_view webview_label,
                                                 const platform::shell::AppHandle& app) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    const auto s = updater.services();
    auto bundle = installer::bundle_path_of(s->executable);
    if (!bundle) {
        log::debug("updater", "[updater] not an installed bundle: {}", bundle.error().to_string());
        return std::unexpected(UpdateError::NotInstalled);
    }
    auto state = updater.state.lock();
    if (runtime::exit_phase::current_phase() != runtime::exit_phase::ExitPhase::Idle) {
        return std::unexpected(UpdateError::Busy);
    }
    if (state->status != UpdateStatus::Available) return std::unexpected(UpdateError::Busy);
    if (!state->pending_release) return std::unexpected(UpdateError::Unavailable);
    // A copy, so pending_release stays in the state and a cancelled or failed download can be
    // started again.
    PendingRelease release = *state->pending_release;
    // Kept apart because release is moved into the task, while dismiss_available needs the version
    // afterwards.
    const std::string version = release.version;
    auto cancel = std::make_shared<CancelSignal>();
    state->download_cancel = cancel;
    // Set before the task is spawned, under the lock that tested for Available, so a second call
    // gets Busy. The lock also covers storing download_task, so the task cannot record an outcome
    // before its handle is in place.
    state->status = UpdateStatus::Downloading;
    state->error.reset();
    clear_last_install_error(*state);
    // Progress starts afresh: after an attempt that stopped at 40 of 100, the front end would
    // otherwise still see those numbers.
    state->downloaded = 0;
    state->total.reset();
    // The task keeps the updater alive until it has recorded its outcome.
    state->download_task = updater_runtime(*s).spawn_blocking(
        [held = updater.shared_from_this(), release = std::move(release), bundle = *bundle, cancel]() mutable {
            run_download(*held, std::move(release), std::move(bundle), std::move(cancel));
        });
    // Released so that the dismiss callback runs without the state's lock.
    state.unlock();
    if (s->dismiss_available) s->dismiss_available(app, version);
    return {};
}

// Moving the signal out leaves the field null, so a second request while the task is winding down
// succeeds without signalling again.
std::expected<void, UpdateError> cancel_update_download(Updater& updater, std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    auto state = updater.state.lock();
    if (state->status != UpdateStatus::Downloading && state->status != UpdateStatus::Preparing) {
        return std::unexpected(UpdateError::Busy);
    }
    // The task sees the signal and sets the status itself.
    if (auto cancel = std::move(state->download_cancel)) cancel->cancel();
    return {};
}

MarkGuard::MarkGuard(UpdateStateCell::Guard guard) : m_guard(std::move(guard)) {}

// On success the lock moves into the returned guard, so nobody else can see or change Installing
// until the caller drops it. On refusal the local guard releases it, with the state unchanged.
std::expected<MarkGuard, UpdateError> mark_installing(Updater& updater, const platform::shell::AppHandle& app) {
    const auto s = updater.services();
    auto state = updater.state.lock();
    if (state->status != UpdateStatus::Ready) return std::unexpected(UpdateError::Busy);
    if (runtime::exit_phase::current_phase() != runtime::exit_phase::ExitPhase::Idle) {
        return std::unexpected(UpdateError::Busy);
    }
    // An unset counter counts as no work. Both counters are called with the state locked.
    if (s->active_jobs && s->active_jobs() != 0) return std::unexpected(UpdateError::Busy);
    if (s->agent_in_flight && s->agent_in_flight(app) != 0) return std::unexpected(UpdateError::Busy);
    state->status = UpdateStatus::Installing;
    state->error.reset();
    clear_last_install_error(*state);
    return MarkGuard(std::move(state));
}

std::expected<void, UpdateError> request_installation_exit(Updater& updater, const platform::shell::AppHandle& app) {
    const auto s = updater.services();
    // The counters are asked again because work may have begun since the mark was released.
    // start_update_exit stands last, so the exit is not started if an earlier test fails; when it
    // is unset, the request is refused.
    const bool admitted =
        (!s->active_jobs || s->active_jobs() == 0) && (!s->agent_in_flight || s->agent_in_flight(app) == 0) &&
        (!s->has_active_downloads || !s->has_active_downloads()) && (s->start_update_exit && s->start_update_exit(app));
    if (admitted) return {};
    auto state = updater.state.lock();
    // Rolls back only its own mark: a status that has changed in the meantime is left alone,
    // though the answer is still Busy.
    if (state->status == UpdateStatus::Installing) {
        state->status = UpdateStatus::Ready;
        state->error = UpdateError::Busy;
    }
    return std::unexpected(UpdateError::Busy);
}

std::expected<void, UpdateError> apply_update_and_restart(Updater& updater, std::string_view webview_label,
                                                          const platform::shell::AppHandle& app) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    { BC_TRY(mark_installing(updater, app)); }
    // The braces above have already ended the mark's guard, which matters because a refusal locks
    // the state again. If a copy job starts in between, the status goes from Ready to Installing
    // and back to Ready, with Busy as the error.
    return request_installation_exit(updater, app);
}

std::expected<void, UpdateError> confirm_update_reboot(std::string_view webview_label) {
    if (webview_label != main_label) return std::unexpected(UpdateError::Forbidden);
    return {};
}

}  // namespace bc::updater::common
