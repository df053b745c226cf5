#include "analytics/state.hpp"

#include "platform/shell/app.hpp"
#include "util/startup_journal.hpp"

#include <utility>

namespace bc::analytics {

std::optional<std::string_view> AnalyticsState::record_signed_in(bool signed_in) {
    std::lock_guard lock(m_mutex);
    const auto before = std::exchange(m_signed_in, signed_in);
    if (!before || *before == signed_in) return std::nullopt;
    return signed_in ? "app_signed_in" : "app_signed_out";
}

void init_analytics_state(const platform::shell::AppHandle& app) {
    app.manage(AnalyticsState{});
    startup_journal::record("analytics::init_analytics_state");
}

}  // namespace bc::analytics
