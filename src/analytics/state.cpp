/*
 * Builds each event whole on the capturing thread, then hands it to the client or queues it,
 * depending on the consent read at that moment. All state sits in one shared inner object: the
 * client, ids and options are set during construction and only read afterwards, while the queue,
 * the messenger status and the sign-in record each have a mutex of their own. No two of these
 * mutexes are held together. Emptying the queue takes two calls, take_pending and then send, so
 * the client is called with no queue lock held.
 */
#include "analytics/state.hpp"

#include <mutex>
#include <utility>

#include "analytics/consent.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "util/uuid.hpp"

namespace bc::analytics {

struct detail::StateInner {
    std::unique_ptr<client::Client> client;
    std::string distinct_id;
    std::string session_id;
    AnalyticsOptions options;

    // Mutable because capture locks through a const reference to this struct; its writes go
    // through m_inner, whose pointee is not const.
    mutable std::mutex pending_mutex;
    std::vector<client::ClientEvent> pending;
    mutable std::mutex telegram_mutex;
    events::MessengerAuthStatus telegram_status = events::MessengerAuthStatus::Unknown;
    mutable std::mutex signed_in_mutex;
    // Empty until the first record, which lets record_signed_in tell a first value from a change.
    std::optional<bool> signed_in;
};

namespace {

std::string_view state_auth_status_text(AuthSessionStatus status) {
    switch (status) {
        case AuthSessionStatus::Unauthenticated: return "unauthenticated";
        case AuthSessionStatus::Authenticated: return "authenticated";
        case AuthSessionStatus::AuthOffline: return "auth_offline";
    }
    return "unknown";
}

}  // namespace

AnalyticsState::AnalyticsState() : m_inner(std::make_shared<detail::StateInner>()) { m_inner->options.settings = {}; }

// Leaves the source with a null m_inner, which the other methods dereference unchecked: a
// moved-from state may only be destroyed.
AnalyticsState::AnalyticsState(AnalyticsState&& other) noexcept : m_inner(std::move(other.m_inner)) {}

AnalyticsState::~AnalyticsState() = default;

AnalyticsState::AnalyticsState(std::unique_ptr<client::Client> client, std::string distinct_id,
                               AnalyticsOptions options)
    : m_inner(std::make_shared<detail::StateInner>()) {
    m_inner->client = std::move(client);
    m_inner->distinct_id = std::move(distinct_id);
    // Tests the member, since the parameter has been moved from. Without a client the session id
    // stays empty.
    if (m_inner->client) m_inner->session_id = uuid::new_v4();
    m_inner->options = std::move(options);
}

void AnalyticsState::capture(events::AnalyticsEvent event) const {
    const detail::StateInner& s = *m_inner;
    // 1. Nothing is built for an event that can never leave.
    if (!s.client || consent::current() == consent::Consent::Denied) return;
    // 2-3.
    auto split = events::split_event(std::move(event));
    // The time and the event's own id are fixed here, so an event that waits in the queue still
    // carries the moment of its capture.
    client::ClientEvent built{std::string(split.name), s.distinct_id, std::move(split.properties),
                              client::rfc3339_now(), uuid::new_v4()};
    Json& p = built.properties;
    // 4. Super-properties after the event's own (a same-named one is overwritten).
    p["$process_person_profile"] = false;
    p["analytics_session_id"] = s.session_id;
    p["analytics_schema_version"] = 1;
    p["analytics_app_version"] = s.options.app_version;
    p["analytics_build_channel"] = "release";
    p["analytics_arch"] = "x86_64";
    // 5. The sign-in state's own lock is taken and released inside the
    // source, before `signed_in` is locked.
    std::string_view auth = "unknown";
    if (s.options.auth_source) {
        if (auto snapshot = s.options.auth_source();
            snapshot && snapshot->token_generation != 0 && snapshot->session_status) {
            const AuthSessionStatus status = snapshot->session_status();
            auth = state_auth_status_text(status);
            std::lock_guard lock(s.signed_in_mutex);
            // Fills the record only while it is empty, so a capture cannot swallow a change that
            // record_signed_in has yet to report. AuthOffline counts as signed in.
            if (!m_inner->signed_in) m_inner->signed_in = status != AuthSessionStatus::Unauthenticated;
        }
    }
    // 6.
    p["analytics_auth_status"] = std::string(auth);
    // 7.
    {
        std::lock_guard lock(s.telegram_mutex);
        p["analytics_telegram_status"] = std::string(events::to_string(s.telegram_status));
    }
    // 8. CURRENT is read again under the queue's lock, which the consent
    // change empties the queue under: no event is left behind by a decision.
    {
        std::unique_lock lock(s.pending_mutex);
        switch (consent::current()) {
            case consent::Consent::Granted:
                // Released before the client is called, so other captures and take_pending do not
                // wait for it.
                lock.unlock();
                (void)s.client->capture(std::move(built));
                return;
            case consent::Consent::Undecided:
                // With 100 waiting, the newest event is dropped and the older ones stay.
                if (m_inner->pending.size() < MAX_PENDING_EVENTS) m_inner->pending.push_back(std::move(built));
                return;
            case consent::Consent::Denied: return;
        }
    }
}

std::optional<std::string_view> AnalyticsState::record_signed_in(bool signed_in) const {
    std::lock_guard lock(m_inner->signed_in_mutex);
    // The old value is read and the new one stored under one lock, so of two threads reporting the
    // same change only one gets the event name. From empty, true gives nothing; false then gives
    // app_signed_out; a second false gives nothing.
    const auto before = std::exchange(m_inner->signed_in, signed_in);
    if (!before || *before == signed_in) return std::nullopt;
    return signed_in ? "app_signed_in" : "app_signed_out";
}

void AnalyticsState::set_telegram_status(events::MessengerAuthStatus status) const {
    std::lock_guard lock(m_inner->telegram_mutex);
    m_inner->telegram_status = status;
}

std::vector<client::ClientEvent> AnalyticsState::take_pending() const {
    std::lock_guard lock(m_inner->pending_mutex);
    // Swaps in an empty queue under the lock, so each queued event goes to exactly one caller.
    return std::exchange(m_inner->pending, {});
}

void AnalyticsState::send(std::vector<client::ClientEvent> events) const {
    if (!m_inner->client) return;
    for (auto& e : events) (void)m_inner->client->capture(std::move(e));
}

void AnalyticsState::shutdown_client() const {
    if (m_inner->client) m_inner->client->shutdown();
}

bool AnalyticsState::has_client() const { return m_inner->client != nullptr; }
// Both ids are returned by reference without a lock because they do not change after construction.
const std::string& AnalyticsState::distinct_id() const { return m_inner->distinct_id; }
const std::string& AnalyticsState::session_id() const { return m_inner->session_id; }

std::size_t AnalyticsState::pending_count() const {
    std::lock_guard lock(m_inner->pending_mutex);
    return m_inner->pending.size();
}

void init_analytics_state(const platform::shell::AppHandle& app, AnalyticsOptions options) {
    auto client = client::analytics_client(options.settings);
    std::string distinct_id;
    bool first_launch = false;
    if (!client) {
        log::info("analytics", "[analytics] disabled: PostHog project key or host is not configured");
    } else {
        auto installation = client::resolve_installation(
            options.local_data_folder ? options.local_data_folder() : std::optional<std::filesystem::path>{});
        // Must come before the id is moved out on the next line.
        if (options.set_installation_id) options.set_installation_id(installation.id);
        distinct_id = std::move(installation.id);
        first_launch = installation.first_launch;
    }
    AnalyticsState state(std::move(client), std::move(distinct_id), std::move(options));
    // Before registration: with the consent still undecided it waits in the queue.
    state.capture(events::AppLaunched{.is_first_launch = first_launch});
    // A state already registered stays; the new one is dropped, and its
    // client shut down and joined as it goes (Client's destructor).
    (void)app.manage(std::move(state));
    startup_journal::record("analytics::init_analytics_state");
}

void init_analytics_state(const platform::shell::AppHandle& app) { init_analytics_state(app, AnalyticsOptions{}); }

}  // namespace bc::analytics
