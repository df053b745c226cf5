#include "plugins/notifications/database_hooks.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/hooks/hooks.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/events.hpp"
#include "plugins/notifications/kinds/query/query.hpp"
#include "plugins/notifications/system_toast.hpp"

namespace bc::plugins::notifications {

void install_database_hooks() {
    db::hooks::install_notifications({.deliver_deferred = center::deliver_deferred,
                                      .retain_active_context = system_toast::retain_active_context,
                                      .invalidate = events::invalidate});
    // The notification kinds sit below the database: they read through this.
    // DbState is looked up at each call, so a handle without one answers none.
    // Their texts are their own constants, so each is prepared once.
    kinds::query::install([](const platform::shell::AppHandle& handle, std::string_view sql,
                             const kinds::query::Params& params) -> std::optional<Result<db::connection::Rows>> {
        const db::state::DbState* db = handle.try_state<db::state::DbState>();
        if (db == nullptr) return std::nullopt;
        return db->readonly_statement(std::string(sql), params);
    });
}

}  // namespace bc::plugins::notifications
