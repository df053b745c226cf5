/*
 * Runs the analytics state against a local HTTP endpoint and checks what arrives there, or that
 * nothing does. The fixture resets the process-wide consent around each test, starts the peer and
 * feeds AnalyticsOptions from its own members, so a test changes the sign-in state by assigning to
 * them. Its start builds an application and registers the state, which also captures app_launched,
 * so the event counts include that one. The last test stands outside the fixture, needs no peer
 * and covers the state without a client.
 */
#include "analytics/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <fstream>
#include <thread>

#include "analytics/auth_status.hpp"
#include "analytics/consent.hpp"
#include "analytics/shutdown.hpp"
#include "analytics/testing_capture_peer.hpp"
#include "platform/shell/app.hpp"
#include "util/log_capture.hpp"

namespace bc::analytics {
namespace {

// The options given to each application read these members through lambdas that capture this, so
// no application may outlive the fixture.
class AnalyticsStatePeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A consent left by an earlier test would otherwise decide what happens to app_launched.
        consent::set(consent::Consent::Undecided);
        if (!testing::CapturePeer::available())
            GTEST_SKIP() << "the capture peer is not installed (npm ci in tests/peers)";
        auto started = testing::CapturePeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
        // mkdtemp replaces the six X in place, so the template has to be a writable array. A new
        // folder for each test means its first start finds no installation file.
        char folder[] = "/tmp/bc-analytics-state-XXXXXX";
        data = mkdtemp(folder);
        env["BRINDLECOURT_POSTHOG_PROJECT_KEY"] = "phc_test";
        // The two extra slashes are there for the path check in the first test, which expects them
        // to be gone.
        env["BRINDLECOURT_POSTHOG_HOST"] = peer->origin() + "//";
    }
    void TearDown() override {
        apps.clear();
        consent::set(consent::Consent::Undecided);
        // The folder is still empty when SetUp skipped or failed before making it; TearDown runs
        // in that case too.
        if (!data.empty()) std::filesystem::remove_all(data);
    }

    AnalyticsOptions options() {
        AnalyticsOptions o;
        // Looks names up in env instead of the process environment. The pointer points into the
        // map's string, so an entry must not change while it is in use.
        o.settings.getenv = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        o.settings.built_in_key.reset();
        o.settings.built_in_host.reset();
        o.app_version = "0.7.62";
        o.local_data_folder = [this] { return std::optional<std::filesystem::path>(data); };
        o.auth_source = [this]() -> std::optional<AuthSnapshot> {
            // Generation 0 without registration gives no snapshot; generation 0 with it gives a
            // snapshot whose status is not read; any other generation makes the status count.
            if (generation == 0 && !auth_registered) return std::nullopt;
            // Reads auth_status when called, not when the snapshot is made: 0 is Unauthenticated,
            // 1 Authenticated, 2 AuthOffline.
            return AuthSnapshot{generation, [this] { return AuthSessionStatus(auth_status.load()); }};
        };
        o.set_installation_id = [this](std::string_view id) { reported_id = std::string(id); };
        return o;
    }
    const platform::shell::AppHandle& start() {
        platform::shell::Builder builder;
        auto built = builder.build({});
        EXPECT_TRUE(built) << built.error().to_string();
        // Held by pointer, so an application stays where it is when a later start grows the vector
        // and the handles given out earlier remain usable.
        apps.push_back(std::make_unique<platform::shell::App>(std::move(*built)));
        init_analytics_state(apps.back()->handle(), options());
        return apps.back()->handle();
    }
    static const AnalyticsState& state(const platform::shell::AppHandle& app) { return app.state<AnalyticsState>(); }
    void grant(const platform::shell::AppHandle& app) {
        // The consent is set before the notification. The other way round, an event captured in
        // between would be queued after the queue was emptied and stay there.
        consent::set(consent::Consent::Granted);
        notify_consent_changed(app, 1);
    }

    std::unique_ptr<testing::CapturePeer> peer;
    std::filesystem::path data;
    std::map<std::string, std::string> env;
    std::vector<std::unique_ptr<platform::shell::App>> apps;
    std::atomic<std::uint64_t> generation{0};
    bool auth_registered = false;
    std::atomic<int> auth_status{0};
    std::string reported_id;
};

TEST_F(AnalyticsStatePeer, AGrantedEventCarriesTheInstallationIdAndTheExactPropertyMap) {
    // Granted before the start, so app_launched goes straight to the client and never waits in the
    // queue.
    consent::set(consent::Consent::Granted);
    const auto& app = start();
    const std::string id = state(app).distinct_id();
    EXPECT_EQ(reported_id, id) << "error reporting gets the installation id";
    state(app).set_telegram_status(events::MessengerAuthStatus::Authorized);
    // The duration is the largest 64-bit unsigned value. It must arrive digit for digit, which a
    // trip through a double would not allow.
    state(app).capture(events::CanvasAppClosed{.context_id = "ctx", .duration_ms = 18446744073709551615ull});
    const Json events = peer->wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    const Json batch = peer->batches().back();
    EXPECT_EQ(batch["path"], "/batch/") << "every trailing slash of the host is gone";
    EXPECT_EQ(batch["apiKey"], "phc_test");
    EXPECT_EQ(events[0]["event"], "app_launched");
    EXPECT_EQ(events[0]["properties"]["app_is_first_launch"], true);
    EXPECT_EQ(events[1]["event"], "canvas_app_closed");
    EXPECT_EQ(events[1]["distinct_id"], id);
    // Compared as text with the raw body, because the order of the keys is checked too: the
    // event's own properties, then the super-properties in the order capture writes them.
    const std::string expected_props =
        R"({"canvas_app_duration_ms":18446744073709551615,"context_id":"ctx","$process_person_profile":false,)"
        R"("analytics_session_id":")" +
        state(app).session_id() +
        R"(","analytics_schema_version":1,"analytics_app_version":"0.7.62","analytics_build_channel":"release",)"
        R"("analytics_arch":"x86_64","analytics_auth_status":"unknown","analytics_telegram_status":"authorized"})";
    EXPECT_NE(batch["raw"].get<std::string>().find(expected_props), std::string::npos) << batch["raw"];
    std::ifstream in(data / "analytics" / "installation.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"installation_id\": \"" + id + "\"\n}");
}

TEST_F(AnalyticsStatePeer, WhileUndecidedOrDeniedTheAddressGetsNotEvenAConnection) {
    for (auto value : {consent::Consent::Undecided, consent::Consent::Denied}) {
        SCOPED_TRACE(static_cast<int>(value));
        consent::set(value);
        const auto& app = start();
        for (int i = 0; i < 5; ++i) state(app).capture(events::FileDownloaded{.context_id = "c"});
        // Undecided queues app_launched and the five captures, 1 + 5 = 6; denied drops all six on
        // entry.
        EXPECT_EQ(state(app).pending_count(), value == consent::Consent::Undecided ? 6u : 0u);
        // Blocks until the client is done, so the connection count below is not read too early.
        shutdown_client(app);
    }
    EXPECT_EQ(peer->connections(), 0u);
}

TEST_F(AnalyticsStatePeer, AGrantSendsTheFirstHundredInCaptureOrder) {
    const auto& app = start();  // app_launched is the first queued
    // app_launched holds one of the 100 places, so ids 0 to 98 fill the other 99 and id 99 is
    // dropped.
    for (int i = 0; i < 100; ++i) state(app).capture(events::FileDownloaded{.context_id = std::to_string(i)});
    EXPECT_EQ(state(app).pending_count(), 100u);
    EXPECT_EQ(peer->connections(), 0u);
    grant(app);
    const Json events = peer->wait_events(100);
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events[0]["event"], "app_launched");
    // Index 0 is app_launched, so index i holds id i - 1, up to index 99 with id 98.
    for (int i = 1; i < 100; ++i) EXPECT_EQ(events[i]["properties"]["context_id"], std::to_string(i - 1));
    shutdown_client(app);
    EXPECT_EQ(peer->events().size(), 100u) << "the 101st is never sent";
}

TEST_F(AnalyticsStatePeer, ADenialDropsTheQueueAndALaterGrantDoesNotBringItBack) {
    const auto& app = start();
    state(app).capture(events::FileDownloaded{.context_id = "queued"});
    notify_consent_changed(app, 0);
    EXPECT_EQ(state(app).pending_count(), 2u) << "undecided leaves the queue";
    consent::set(consent::Consent::Denied);
    notify_consent_changed(app, 2);
    EXPECT_EQ(state(app).pending_count(), 0u);
    // Dropped on entry, so the grant that follows has nothing to send.
    state(app).capture(events::FileDownloaded{.context_id = "denied"});
    grant(app);
    state(app).capture(events::FileDownloaded{.context_id = "granted"});
    shutdown_client(app);
    const Json events = peer->events();
    // app_launched and "queued" went with the denial and "denied" was never queued, which leaves
    // one event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["properties"]["context_id"], "granted");
}

TEST_F(AnalyticsStatePeer, AQueuedEventKeepsTheAuthAndTelegramStatusOfItsCapture) {
    // Registered but still at generation 0: a snapshot exists, yet the status has to stay
    // "unknown".
    auth_registered = true;
    generation = 0;
    const auto& app = start();
    state(app).capture(events::FileDownloaded{.context_id = "generation 0"});
    generation = 3;
    auth_status = static_cast<int>(AuthSessionStatus::AuthOffline);
    state(app).set_telegram_status(events::MessengerAuthStatus::Authorized);
    state(app).capture(events::FileDownloaded{.context_id = "offline"});
    // These changes come after the queueing and must show only in the event captured after the
    // grant.
    auth_status = static_cast<int>(AuthSessionStatus::Authenticated);
    state(app).set_telegram_status(events::MessengerAuthStatus::Unauthorized);
    grant(app);
    state(app).capture(events::FileDownloaded{.context_id = "now"});
    const Json events = peer->wait_events(4);
    ASSERT_EQ(events.size(), 4u);
    // The rows stand for app_launched, "generation 0", "offline" and "now", in that order.
    const struct {
        const char* auth;
        const char* telegram;
    } expected[] = {{"unknown", "unknown"},
                    {"unknown", "unknown"},
                    {"auth_offline", "authorized"},
                    {"authenticated", "unauthorized"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]["properties"]["analytics_auth_status"], expected[i].auth);
        EXPECT_EQ(events[i]["properties"]["analytics_telegram_status"], expected[i].telegram);
    }
    // The capture that found a signed-in state recorded it: a sign-out now is a change.
    report_auth_status(app, false);
    EXPECT_EQ(peer->wait_events(5).back()["event"], "app_signed_out");
}

TEST_F(AnalyticsStatePeer, AppLaunchedOncePerStartAndFirstOnlyWhenTheIdWasMade) {
    consent::set(consent::Consent::Granted);
    const auto& first = start();
    // Uses the same data folder, so it finds the id written by the first start and reports no
    // first launch.
    const auto& second = start();
    EXPECT_EQ(state(first).distinct_id(), state(second).distinct_id());
    EXPECT_NE(state(first).session_id(), state(second).session_id());
    // A second state for the same application is dropped with its client.
    init_analytics_state(first, options());
    // The third event comes from the dropped state, which captured app_launched before its
    // registration was refused.
    const Json events = peer->wait_events(3);
    ASSERT_EQ(events.size(), 3u);
    // A multimap keeps repeats, so a second launch under one session id would show in the count.
    std::multimap<std::string, bool> launches;
    for (const auto& e : events) {
        ASSERT_EQ(e["event"], "app_launched");
        launches.emplace(e["properties"]["analytics_session_id"].get<std::string>(),
                         e["properties"]["app_is_first_launch"].get<bool>());
    }
    EXPECT_EQ(launches.count(state(first).session_id()), 1u);
    EXPECT_EQ(launches.find(state(first).session_id())->second, true);
    EXPECT_EQ(launches.find(state(second).session_id())->second, false);
}

TEST_F(AnalyticsStatePeer, TheConsentFlippingUnderEightCapturingThreadsSendsEachEventAtMostOnce) {
    const auto& app = start();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most_pending{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop changes it while the threads run; the rest
        // is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                state(app).capture(events::FileDownloaded{.context_id = fmt::format("{}-{}", t, i)});
                const auto pending = state(app).pending_count();
                // Raises the maximum without a lock: a failed exchange reloads seen, and the loop
                // ends once the stored value is at least as large as pending.
                for (auto seen = most_pending.load();
                     pending > seen && !most_pending.compare_exchange_weak(seen, pending);) {}
            }
        });
    }
    std::thread flipper([&] {
        // Cycles through undecided, granted and denied until the capturing threads are done, or
        // for 10000 rounds at most.
        for (int n = 0; n < 10000 && !stop; ++n) {
            const std::uint8_t value = static_cast<std::uint8_t>(n % 3);
            consent::set(*consent::from_byte(value));
            notify_consent_changed(app, value);
        }
    });
    // The capturing threads end first, then the flipper. Only with both gone is the last grant
    // sure to be the final decision on what is still queued.
    for (auto& t : threads) t.join();
    stop = true;
    flipper.join();
    grant(app);
    shutdown_client(app);
    EXPECT_LE(most_pending.load(), MAX_PENDING_EVENTS);
    // Events may rightly be missing from the 8 * 400 = 3200 captured, since denials and a full
    // queue drop them; the check is that no id arrives twice.
    std::set<std::string> seen;
    for (const auto& e : peer->events()) {
        if (e["event"] != "file_downloaded") continue;
        EXPECT_TRUE(seen.insert(e["properties"]["context_id"].get<std::string>()).second) << "sent twice";
    }
}

TEST(AnalyticsStateDisabled, WithoutAClientNothingIsQueuedAndNothingIsResolved) {
    consent::set(consent::Consent::Undecided);
    platform::shell::Builder builder;
    auto built = builder.build({});
    ASSERT_TRUE(built);
    AnalyticsOptions options;
    options.settings = {};
    bool resolved = false;
    options.local_data_folder = [&] {
        resolved = true;
        return std::optional<std::filesystem::path>();
    };
    auto logger = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logger, log::Level::Trace);
    init_analytics_state(built->handle(), options);
    // Compared as a whole list, so one more log line, even at Trace, fails the test.
    EXPECT_EQ(logger->take(),
              std::vector<std::string>{
                  "INFO analytics [analytics] disabled: PostHog project key or host is not configured"});
    const auto& s = built->handle().state<AnalyticsState>();
    // The consent is undecided, so with a client this event would be queued; the count of 0 below
    // is due to the missing client alone.
    s.capture(events::FileDownloaded{.context_id = "c"});
    EXPECT_FALSE(s.has_client());
    EXPECT_EQ(s.pending_count(), 0u);
    EXPECT_TRUE(s.distinct_id().empty());
    EXPECT_TRUE(s.session_id().empty());
    EXPECT_FALSE(resolved) << "no installation file is read or written without a client";
}

}  // namespace
}  // namespace bc::analytics
