#pragma once

// Product analytics: the single door through which analytics events leave
// the application. Every event passes the user's statistics consent
// (consent.hpp): while it is undecided the event waits in a memory queue of
// at most 100; a grant sends the queue in order; a denial drops it and every
// later event. An event is built whole at capture (super-properties of that
// moment included) and handed to our capture client (client.hpp), which
// sends it from its own thread. Without a configured capture address there
// is no client and every event is dropped on entry. No event, property or id
// is ever logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/client.hpp"
#include "analytics/events.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::analytics {

inline constexpr std::size_t MAX_PENDING_EVENTS = 100;

// The account's session as analytics sees it.
enum class AuthSessionStatus : std::uint8_t { Unauthenticated, Authenticated, AuthOffline };

struct AuthSnapshot {
    // The sign-in state's token generation (0 until its first change).
    std::uint64_t token_generation = 0;
    // Read only when the generation is not 0.
    std::function<AuthSessionStatus()> session_status;
};

// What the bootstrap gives analytics from the layers above it.
struct AnalyticsOptions {
    client::Settings settings = client::process_settings();
    // The application's version, as it reports it elsewhere.
    std::string app_version;
    // The local data folder, or nullopt when it cannot be determined.
    std::function<std::optional<std::filesystem::path>()> local_data_folder;
    // The sign-in state, or nullopt when it is not registered. Without a
    // source the status is "unknown".
    std::function<std::optional<AuthSnapshot>()> auth_source;
    // Error reporting's user id.
    std::function<void(std::string_view)> set_installation_id;
};

namespace detail {
struct StateInner;
}

class AnalyticsState {
public:
    // Disabled: no client, empty ids.
    AnalyticsState();
    AnalyticsState(AnalyticsState&& other) noexcept;
    AnalyticsState& operator=(AnalyticsState&&) = delete;
    ~AnalyticsState();

    // Drops the event when there is no client or the consent is denied;
    // otherwise builds it with the super-properties of this moment and hands
    // it to the client (granted) or queues it (undecided, at most 100).
    // Never waits for the network, never fails. Any thread.
    void capture(events::AnalyticsEvent event) const;

    // Records whether the user is signed in. Gives the event to capture when
    // that changed from a value recorded before; the first record only
    // records. Any thread.
    std::optional<std::string_view> record_signed_in(bool signed_in) const;

    void set_telegram_status(events::MessengerAuthStatus status) const;
    // Takes the queued events out (the consent was decided).
    std::vector<client::ClientEvent> take_pending() const;
    // Hands events to the client in order (dropped without one).
    void send(std::vector<client::ClientEvent> events) const;
    // The client's shutdown; nothing without a client.
    void shutdown_client() const;

    bool has_client() const;
    const std::string& distinct_id() const;
    const std::string& session_id() const;
    std::size_t pending_count() const;

    // For init_analytics_state.
    AnalyticsState(std::unique_ptr<client::Client> client, std::string distinct_id, AnalyticsOptions options);

private:
    std::shared_ptr<detail::StateInner> m_inner;
};

// Creates AnalyticsState (asking analytics_client, and only with a client
// resolve_installation), captures AppLaunched and registers the state; a
// state already registered stays and the new one's client is shut down.
void init_analytics_state(const platform::shell::AppHandle& app, AnalyticsOptions options);
// No sign-in source, no local data folder, the process environment.
void init_analytics_state(const platform::shell::AppHandle& app);

}  // namespace bc::analytics
