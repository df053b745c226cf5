#include "analytics/state.hpp"

#include "platform/shell/app.hpp"
#include "util/startup_journal.hpp"

namespace bc::analytics {

void init_analytics_state(const platform::shell::AppHandle& app) {
    app.manage(AnalyticsState{});
    startup_journal::record("analytics::init_analytics_state");
}

}  // namespace bc::analytics
