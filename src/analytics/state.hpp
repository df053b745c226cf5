#pragma once

// Product analytics. Not built yet: the state is registered and holds the
// sign-in status last reported; there is no client, so captured events only
// reach the test record (see auth_status.hpp).

#include <mutex>
#include <optional>
#include <string_view>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::analytics {

class AnalyticsState {
public:
    AnalyticsState() = default;
    // Registration moves the state in before anyone shares it.
    AnalyticsState(AnalyticsState&& other) noexcept : m_signed_in(other.m_signed_in) {}
    AnalyticsState& operator=(AnalyticsState&&) = delete;

    // Records whether the user is signed in. Gives the event to capture when
    // that changed from a value recorded before; the first record only
    // records. Any thread.
    std::optional<std::string_view> record_signed_in(bool signed_in);

private:
    std::mutex m_mutex;
    std::optional<bool> m_signed_in;
};

// Creates AnalyticsState and registers it as managed state.
void init_analytics_state(const platform::shell::AppHandle& app);

}  // namespace bc::analytics
