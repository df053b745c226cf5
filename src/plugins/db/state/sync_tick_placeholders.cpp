// Temporary: the read and write ticks live in their own files on another
// branch; these stand in for them until those land.

#include "plugins/db/state/db_state.hpp"

namespace bc::plugins::db::state {

Result<sync::DbSyncTickOutput> DbState::sync_read_once(sync::DbSyncRunInput, auth::AuthState&, std::uint64_t) const {
    return fail("sync tick is not available in this branch");
}

Result<sync::DbSyncTickOutput> DbState::sync_write_drain_once(sync::DbSyncRunInput, auth::AuthState&,
                                                              std::uint64_t) const {
    return fail("sync tick is not available in this branch");
}

}  // namespace bc::plugins::db::state
