// The start that both sync ticks share: settings, user, token, transport.

#include <memory>
#include <utility>
#include <variant>

#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/state/sync_state_shared.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::sync::state {

// Yields either a finished output, which ends the tick here, or a SyncTickStart with what the rest
// of the tick needs. Bad input and a failed user lookup come back as errors through BC_TRY, while
// a missing user, an unusable session and an unusable transport become ordinary outputs with a
// delay.
Result<std::variant<sync::DbSyncTickOutput, SyncTickStart>> SyncState::begin_sync_tick(sync::SyncLane lane,
                                                                                       sync::DbSyncRunInput input,
                                                                                       auth::AuthState& auth) const {
    using Out = std::variant<sync::DbSyncTickOutput, SyncTickStart>;
    sync::SyncTickSettings settings =
        sync::sync_tick_settings(BC_TRY(normalize_sync_run_input(std::move(input), m_shared->backend_api_url)));
    const auto user = BC_TRY(m_shared->db.current_user_id());
    if (!user) {
        // Without a user each lane rests for its own interval, for example 1000 ms for reads and
        // 60000 ms for writes with the default settings.
        const std::uint64_t idle =
            lane == sync::SyncLane::Read ? settings.read_interval_ms : settings.idle_write_interval_ms;
        return Out(sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, idle, std::nullopt});
    }

    SyncAuthSnapshot snapshot = sync_auth_snapshot(auth, *user);
    if (auto* finished = std::get_if<sync::DbSyncTickOutput>(&snapshot)) return Out(std::move(*finished));
    auto token = std::get<auth::AuthAccessTokenSnapshot>(std::move(snapshot));

    auto transport = [&]() -> Result<sync::SyncHttpTransport> {
        // The transport variant holds either the client or the reason it could not be built. In
        // the second case each tick that gets this far ends as a terminal failure with that
        // reason.
        if (const auto* broken = std::get_if<std::shared_ptr<const std::string>>(&m_shared->transport)) {
            return fail("sync HTTP transport is unavailable: {}", **broken);
        }
        return sync::SyncHttpTransport::authenticated(std::get<sync::SyncHttpClient>(m_shared->transport),
                                                      settings.input.api_url, token.access_token);
    }();
    if (!transport) {
        const std::string text = transport.error().to_string();
        log::warn(sync_log_target, "[db-sync] {} tick HTTP client init failed: {}", sync::lane_name(lane), text);
        return Out(sync::DbSyncTickOutput{sync::DbSyncTickStatus::TerminalFailure, settings.backoff_ms, text});
    }
    // The URL and the token were read for the transport above, so they may be moved from only now.
    return Out(SyncTickStart{std::move(settings), *user, std::move(token), std::move(*transport)});
}

}  // namespace bc::plugins::db::sync::state
