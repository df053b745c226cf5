/*
 * Looks the registered state up and passes the shutdown on; without one, does nothing.
 */
#include "analytics/shutdown.hpp"

#include "analytics/state.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::analytics {

void shutdown_client(const platform::shell::AppHandle& app) {
    if (const auto* state = app.try_state<AnalyticsState>()) state->shutdown_client();
}

}  // namespace bc::analytics
