// Temporary: the read and write ticks, and the tick input, live in their own
// files on other branches; these stand in for them until those land.

#include "plugins/db/state/db_state.hpp"

namespace bc::plugins::db::state {

Result<sync::DbSyncTickOutput> DbState::sync_read_once(sync::DbSyncRunInput, auth::AuthState&, std::uint64_t) const {
    return fail("sync tick is not available in this branch");
}

Result<sync::DbSyncTickOutput> DbState::sync_write_drain_once(sync::DbSyncRunInput, auth::AuthState&,
                                                              std::uint64_t) const {
    return fail("sync tick is not available in this branch");
}

Result<sync::SyncTickSettings> DbState::scheduler_sync_input() const {
    const auto overrides = m_shared->scheduler.overrides().value_or(sync::SyncSettingOverrides{});
    std::string api_url = BC_TRY(m_shared->backend_api_url());
    return sync::sync_tick_settings(sync::DbSyncRunInput{overrides, std::move(api_url)});
}

}  // namespace bc::plugins::db::state
