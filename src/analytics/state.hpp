#pragma once

// Product analytics. Not built yet: the state is registered and holds the
// consent only.

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::analytics {

struct AnalyticsState {};

// Creates AnalyticsState and registers it as managed state.
void init_analytics_state(const platform::shell::AppHandle& app);

}  // namespace bc::analytics
