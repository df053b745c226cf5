#include "analytics/shutdown.hpp"

#include "analytics/state.hpp"
#include "platform/shell/app.hpp"

namespace bc::analytics {

void shutdown_client(const platform::shell::AppHandle& app) {
    // AnalyticsState holds no client yet: nothing to flush.
    (void)app.try_state<AnalyticsState>();
}

}  // namespace bc::analytics
