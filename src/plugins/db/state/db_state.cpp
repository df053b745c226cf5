#include "plugins/db/state/db_state.hpp"

#include "platform/shell/app.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::db::state {

void DbState::shutdown() const { startup_journal::record("plugins::db::state::DbState::shutdown"); }

void init_db_state(const platform::shell::AppHandle& app) {
    app.manage(DbState{});
    startup_journal::record("plugins::db::state::init_db_state");
}

}  // namespace bc::plugins::db::state
