#pragma once

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::analytics {

// Shuts the analytics client down (flushing what it holds) when
// AnalyticsState is managed and holds a client; blocks until done. Any
// thread.
void shutdown_client(const platform::shell::AppHandle& app);

}  // namespace bc::analytics
