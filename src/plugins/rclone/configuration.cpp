#include "plugins/rclone/configuration.hpp"

#include <random>

#include "util/log.hpp"

namespace bc::plugins::rclone {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::array<std::chrono::seconds, 3> backoff = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                         std::chrono::seconds(10)};

ConfigurationOutcome event(ConfigurationEvent e) { return {std::nullopt, e}; }

ProbeOutcome probe(ProbeOutcome::Kind kind, std::optional<Failure> error = std::nullopt) {
    return {kind, std::move(error)};
}

// Waits for `lifecycle`, withdrawing when the cancel fires first.
std::optional<runtime::SemaphorePermit> lock_lifecycle(RcloneState& state, CancelSlot& cancel) {
    auto receiver = state.shared->lifecycle.acquire_oneshot();
    for (;;) {
        auto permit = receiver.wait_for(std::chrono::milliseconds(50));
        if (permit) {
            if (cancel.cancellation_requested()) return std::nullopt;
            return std::move(*permit);
        }
        if (permit.error() != runtime::RecvError::Timeout) return std::nullopt;
        if (cancel.cancellation_requested()) return std::nullopt;  // the dropped receiver passes the permit on
    }
}

// Without a session the ready library is kept until the task must stop
// (checked at each cancel and every second).
void hold_until_stop(RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                     const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot& cancel) {
    while (!file_sync::session_should_stop(state, auth, user_id, snapshot, cancel)) {
        if (cancel.wait_until(Clock::now() + std::chrono::seconds(1))) return;
    }
}

}  // namespace

std::string_view event_name(ConfigurationEvent e) {
    switch (e) {
        case ConfigurationEvent::Disabled: return "Disabled";
        case ConfigurationEvent::ProcessMissingBeforeProbe: return "ProcessMissingBeforeProbe";
        case ConfigurationEvent::ProcessDeadBeforeProbe: return "ProcessDeadBeforeProbe";
        case ConfigurationEvent::ProcessUninspectableBeforeProbe: return "ProcessUninspectableBeforeProbe";
        case ConfigurationEvent::ProcessRetiredDuringConfiguration: return "ProcessRetiredDuringConfiguration";
        case ConfigurationEvent::ProcessRetiredAfterProbe: return "ProcessRetiredAfterProbe";
    }
    return "";
}

void cancel_remote_configuration(RcloneState& state) {
    std::optional<CancelSender> sender;
    {
        SlotGuard slot(state.shared->configuration_cancel);
        sender = std::move(*slot);
        slot->reset();
    }
    if (sender) sender->send();
}

Result<void> register_library(const RcloneState& state, client::RcloneClient& rc,
                              const connection::RcloneConnection& library, const std::string& access_token) {
    // The library lives in the daemon's memory under one name: a restarted
    // daemon forgot it, and a same-named remote is replaced.
    const auto definition = state.remote_definition(library, access_token);
    auto parameters = definition.parameters;
    client::Body body = {{"name", std::string(connection::library_remote_name)},
                         {"type", definition.type},
                         {"parameters", std::move(parameters)},
                         {"opt", {{"nonInteractive", true}, {"obscure", definition.obscure}}}};
    if (auto created = rc.post_json_text(client::RcEndpoint::ConfigCreate, body); !created) {
        // The reply echoes its input, token included: only our own text goes on.
        return fail("failed to register rclone remote");
    }
    return {};
}

ProbeOutcome RemoteProbe::run(client::RcloneClient& client, CancelSlot& cancel) {
    using Kind = ProbeOutcome::Kind;
    if (cancel.cancellation_requested()) return probe(Kind::Cancelled);
    if (auto cleared = client.clear_cache(); !cleared) return probe(Kind::Failed, cleared.error());
    if (cancel.cancellation_requested()) return probe(Kind::Cancelled);
    client::Body body = {{"_async", true}, {"fs", connection::library_fs("")}, {"remote", ""}};
    auto job = client.start_job(client::RcEndpoint::OperationsStat, body);
    if (!job) return probe(Kind::RequiresRetirement, job.error());
    auto waited = client.wait_for_job(*job, Clock::now() + std::chrono::seconds(15), cancel);
    if (!waited) return probe(Kind::RequiresRetirement, waited.error());
    if (*waited == client::JobWaitOutcome::Cancelled || *waited == client::JobWaitOutcome::TimedOut) {
        if (auto stopped = client.stop_and_wait_for_job(*job, Clock::now() + std::chrono::seconds(5)); !stopped) {
            return probe(Kind::RequiresRetirement, stopped.error());
        }
    }
    if (auto cleared = client.clear_cache(); !cleared) return probe(Kind::RequiresRetirement, cleared.error());
    if (cancel.cancellation_requested()) return probe(Kind::Cancelled);
    switch (*waited) {
        case client::JobWaitOutcome::Succeeded: return probe(Kind::Ready);
        case client::JobWaitOutcome::Failed: return probe(Kind::Failed, Failure("rclone remote probe failed"));
        case client::JobWaitOutcome::TimedOut: return probe(Kind::Failed, Failure("rclone remote probe timed out"));
        case client::JobWaitOutcome::Cancelled: return probe(Kind::Cancelled);
    }
    return probe(Kind::Cancelled);
}

Result<ConfigurationOutcome> configure_remote(RcloneState& state, const auth::AuthState& auth,
                                              const std::string& user_id, const auth::AuthAccessTokenSnapshot& snapshot,
                                              CancelSlot& cancel) {
    const auto should_stop = [&] { return remote_configuration_should_stop(state, auth, user_id, snapshot, cancel); };
    if (should_stop()) return event(ConfigurationEvent::Disabled);
    std::optional<RemoteProcessSnapshot> daemon;
    {
        SlotGuard slot(state.shared->process);
        if (!*slot || (*slot)->owner_user_id() != user_id) return event(ConfigurationEvent::ProcessMissingBeforeProbe);
        auto exited = (*slot)->try_wait();
        if (!exited) {
            log::warn(rclone_log_target,
                      "[rclone] failed to inspect process before remote configuration; stopping it: {}",
                      exited.error().message());
            auto taken = std::move(*slot);
            slot.release();
            if (auto stopped = stop_instance(std::move(taken)); !stopped) {
                log::error(rclone_log_target, "[rclone] failed to stop process after inspection failure: {}",
                           stopped.error().to_string());
            }
            return event(ConfigurationEvent::ProcessUninspectableBeforeProbe);
        }
        if (*exited) {
            log::warn(rclone_log_target, "[rclone] process exited before remote configuration: {}",
                      (*exited)->to_string());
            slot->reset();
            return event(ConfigurationEvent::ProcessDeadBeforeProbe);
        }
        daemon = RemoteProcessSnapshot::of(**slot);
    }
    auto rc = client::RcloneClient::make(daemon->rc_addr, daemon->password);
    if (!rc) return fail(std::move(rc).error().context("failed to build rclone remote client"));

    auto fetched = connection::fetch_rclone_connection(state.fetch_settings, snapshot.access_token, cancel);
    using Kind = connection::FetchOutcome::Kind;
    if (fetched.kind == Kind::Cancelled || fetched.kind == Kind::Disabled) return event(ConfigurationEvent::Disabled);
    if (fetched.kind == Kind::Retry) return fail(std::move(*fetched.error));
    const auto& conn = *fetched.connection;

    BC_TRY(register_library(state, **rc, conn, snapshot.access_token));

    const auto retired_or_disabled = [&] {
        return event(should_stop() ? ConfigurationEvent::Disabled
                                   : ConfigurationEvent::ProcessRetiredDuringConfiguration);
    };
    if (should_stop()) return event(ConfigurationEvent::Disabled);
    if (!remote_process_is_current(state, user_id, *daemon)) return retired_or_disabled();

    auto probed = RemoteProbe::run(**rc, cancel);
    switch (probed.kind) {
        case ProbeOutcome::Kind::Ready:
            if (should_stop()) return event(ConfigurationEvent::Disabled);
            if (!remote_process_is_current(state, user_id, *daemon)) return retired_or_disabled();
            log::info(rclone_log_target, "[rclone] remote ready");
            return ConfigurationOutcome{conn, ConfigurationEvent::Disabled};
        case ProbeOutcome::Kind::Failed: return fail(std::move(*probed.error));
        case ProbeOutcome::Kind::Cancelled: return event(ConfigurationEvent::Disabled);
        case ProbeOutcome::Kind::RequiresRetirement:
            retire_remote_process(state, user_id, *daemon, *probed.error);
            return event(ConfigurationEvent::ProcessRetiredAfterProbe);
    }
    return event(ConfigurationEvent::Disabled);
}

void run_remote_configuration(RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                              const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot cancel) {
    std::uint64_t failures = 0;
    std::uint64_t restarts = 0;
    const auto should_stop = [&] { return remote_configuration_should_stop(state, auth, user_id, snapshot, cancel); };
    for (;;) {
        if (should_stop()) return;
        auto permit = lock_lifecycle(state, cancel);
        if (!permit) return;
        auto outcome = configure_remote(state, auth, user_id, snapshot, cancel);
        if (outcome && outcome->ready) {
            if (state.sync_session) {
                state.sync_session(state, auth, user_id, snapshot, *outcome->ready, cancel);
            } else {
                hold_until_stop(state, auth, user_id, snapshot, cancel);
            }
            return;
        }
        permit->release();
        if (!outcome) {
            if (should_stop()) return;
            const auto delay = backoff[std::min<std::uint64_t>(failures, 2)];
            if (failures < 3) {
                log::warn(rclone_log_target, "[rclone] remote configuration attempt {} failed: {}; retrying",
                          failures + 1, outcome.error().to_string());
            } else if (failures == 3) {
                log::warn(rclone_log_target, "[rclone] remote remains unavailable; retrying every {} seconds",
                          delay.count());
            }
            if (failures != UINT64_MAX) ++failures;
            if (state.backoff_wait(delay, cancel)) return;
            continue;
        }
        const auto e = outcome->event;
        if (e == ConfigurationEvent::Disabled || restarts >= 3 || should_stop()) return;
        const auto attempt = restarts++;
        auto restarted = restart_process_if_current(state, auth, snapshot, user_id, cancel);
        if (restarted && *restarted) {
            failures = 0;
            continue;
        }
        if (restarted) return;
        if (restarts >= 3) {
            log::warn(rclone_log_target, "[rclone] configuration process restart attempts exhausted after {}: {}",
                      event_name(e), restarted.error().to_string());
            return;
        }
        log::warn(rclone_log_target, "[rclone] configuration process restart attempt {} after {} failed: {}",
                  attempt + 1, event_name(e), restarted.error().to_string());
        if (state.backoff_wait(backoff[attempt], cancel)) return;
    }
}

}  // namespace bc::plugins::rclone
