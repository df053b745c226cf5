// How the sync ticks meet the sign-in state: the token a tick sends, the
// check that its result may still be applied, and the session change that
// an auth failure calls for.

#include <utility>

#include <fmt/format.h>

#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/state/sync_state_shared.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::sync::state {

namespace {

// The characters cut from both ends of a given URL; whitespace inside it is left alone.
constexpr std::string_view sync_auth_whitespace = " \t\n\r\f\v";

// Aborted and terminal outputs alike carry the same delay, so a caller can tell them apart by
// status and message but not by timing.
sync::DbSyncTickOutput sync_auth_output(sync::DbSyncTickStatus status, std::string message) {
    return {status, sync::auth_failure_delay_ms, std::move(message)};
}

sync::DbSyncTickOutput sync_auth_terminal(std::string message) {
    return sync_auth_output(sync::DbSyncTickStatus::TerminalFailure, std::move(message));
}

}  // namespace

Result<sync::DbSyncRunInput> normalize_sync_run_input(sync::DbSyncRunInput input,
                                                      const std::function<Result<std::string>()>& configured_api_url) {
    std::string_view url = input.api_url;
    const auto first = url.find_first_not_of(sync_auth_whitespace);
    url = first == std::string_view::npos ? std::string_view() : url.substr(first);
    // With nothing left, find_last_not_of gives npos, and npos + 1 wraps to 0, so the view stays
    // empty.
    url = url.substr(0, url.find_last_not_of(sync_auth_whitespace) + 1);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // Input made of blanks and slashes alone, such as "  ///  ", is empty by now and counts as not
    // given.
    if (!url.empty()) {
        input.api_url = std::string(url);
        return input;
    }
    // Calling an empty std::function would throw, so its absence is turned into an ordinary
    // failure first.
    if (!configured_api_url) return std::unexpected(Failure("backend API URL is not configured"));
    // The configured URL is used as it stands: it was validated when read.
    input.api_url = BC_TRY(configured_api_url());
    return input;
}

void SyncState::set_session_side_effects(std::function<auth::SessionSideEffects()> make) const {
    std::lock_guard lock(m_shared->effects_mutex);
    m_shared->session_side_effects = std::move(make);
}

// The factory is copied under the lock and called after its release, so it may take other locks or
// install a new factory without deadlock. With none installed the result is a default
// SessionSideEffects.
auth::SessionSideEffects SyncState::session_side_effects() const {
    std::function<auth::SessionSideEffects()> make;
    {
        std::lock_guard lock(m_shared->effects_mutex);
        make = m_shared->session_side_effects;
    }
    return make ? make() : auth::SessionSideEffects{};
}

Result<sync::SyncTickSettings> SyncState::scheduler_sync_input() const {
    std::optional<sync::SyncSettingOverrides> overrides;
    {
        // Held just long enough to copy the overrides; the URL callback below runs without the
        // scheduler's lock.
        std::lock_guard lock(m_shared->scheduler.mutex());
        overrides = m_shared->scheduler.state().overrides;
    }
    if (!m_shared->backend_api_url) return std::unexpected(Failure("backend API URL is not configured"));
    std::string url = BC_TRY(m_shared->backend_api_url());
    return sync::sync_tick_settings(
        sync::DbSyncRunInput{overrides.value_or(sync::SyncSettingOverrides{}), std::move(url)});
}

// Gives either a token to send or the output with which the tick must end. At most one refresh is
// attempted per call.
SyncAuthSnapshot SyncState::sync_auth_snapshot(auth::AuthState& auth, const std::string& db_user_id) const {
    // Read before the token is asked for, so that a later failure is judged against the session it
    // arose in. Read afterwards, it could let an old session's failure sign out a new one.
    const std::uint64_t generation = auth.with_inner([](const auth::AuthInner& inner) { return inner.generation; });
    auto first = auth.access_token_snapshot_for_user(db_user_id);
    if (!first) return handle_sync_auth_error(auth, generation, first.error());
    if (*first) return std::move(**first);

    // The token expires within 30 s: refresh before anything is sent. The
    // refresh serialises with every other one and reuses what they stored.
    auto refreshed = auth.refresh_session();
    if (!refreshed) return handle_sync_auth_error(auth, generation, refreshed.error());
    auto session = finalize_auth_transition(auth, session_side_effects(), std::move(*refreshed));
    if (!session) return sync_auth_terminal(session.error().to_string());
    // A refresh can succeed as a call and still end in a signed-out session or another user's.
    // Neither may sync this database.
    if (session->status != auth::AuthSessionStatus::Authenticated || session->user_id != db_user_id) {
        return sync_auth_output(sync::DbSyncTickStatus::Aborted, "Sync auth refresh did not restore the current user");
    }
    // The token is read again because the session was finalized in between. One that is still
    // about to expire ends the tick instead of starting a refresh loop.
    auto again = auth.access_token_snapshot_for_user(db_user_id);
    if (!again) return sync_auth_terminal(again.error().to_string());
    if (!*again) return sync_auth_terminal("Refreshed access token is already expired");
    return std::move(**again);
}

// False means that the result must be dropped, while a failure means that the database user could
// not be read. The scheduler's lock is taken last, so it is not held during that query.
Result<bool> SyncState::is_sync_auth_current(const auth::AuthState& auth, const auth::AuthAccessTokenSnapshot& snapshot,
                                             const std::string& user_id, std::uint64_t generation) const {
    if (!auth.is_access_token_snapshot_current(snapshot, user_id)) return false;
    const std::optional<std::string> db_user = BC_TRY(m_shared->db.current_user_id());
    if (!db_user || *db_user != user_id) return false;
    std::lock_guard lock(m_shared->scheduler.mutex());
    const sync::SyncSchedulerState& scheduler = m_shared->scheduler.state();
    return scheduler.running && !scheduler.halted && scheduler.generation == generation;
}

// Transient failures take the session offline and abort the tick; an invalid session is cleared
// and the tick ends terminal; other failures end it terminal and leave the session alone. Both
// session changes apply only while token_generation is still in force.
sync::DbSyncTickOutput SyncState::handle_sync_auth_error(auth::AuthState& auth, std::uint64_t token_generation,
                                                         const auth::AuthError& failure) const {
    const std::string text = failure.to_string();
    // The log gets a bounded excerpt, the tick's output the full text.
    const auto failed = [&] {
        log::warn(sync_log_target, "[db-sync] sync auth failed: {}", util::text::log_excerpt(text, 512));
        return sync_auth_terminal(text);
    };
    if (failure.error_class == auth::AuthErrorClass::Transient) {
        log::warn(sync_log_target, "[db-sync] sync auth unavailable: {}", util::text::log_excerpt(text, 512));
        auto offline = auth.set_auth_offline_if_generation_current(token_generation);
        // Two layers: the outer one says whether the change could be made at all, the inner one
        // whether the generation still matched.
        if (!offline) return sync_auth_terminal(offline.error().to_string());
        if (*offline) {
            auto session = finalize_auth_transition(auth, session_side_effects(), std::move(**offline));
            if (!session) return sync_auth_terminal(session.error().to_string());
        } else {
            // Someone else changed the session meanwhile: follow what is in force.
            sync_auth_session_changed(auth.session());
        }
        return sync_auth_output(sync::DbSyncTickStatus::Aborted, text);
    }
    if (failure.error_class == auth::AuthErrorClass::InvalidSession) {
        log::warn(sync_log_target, "[db-sync] sync auth session is invalid: {}", util::text::log_excerpt(text, 512));
        auto cleared = auth.clear_after_invalid_session_if_current(token_generation);
        // An empty result means that the session has moved on, so the newer one is kept and the
        // tick merely aborts.
        if (!cleared) return sync_auth_output(sync::DbSyncTickStatus::Aborted, "Sync auth changed");
        auto session = finalize_auth_transition(auth, session_side_effects(), std::move(*cleared));
        if (!session) return sync_auth_terminal(session.error().to_string());
        return failed();
    }
    return failed();
}

}  // namespace bc::plugins::db::sync::state
