// The sign-in commands through the dispatcher against the provider peer: a
// sign-in from auth_start_login through the browser to the listener whose
// claim fails without a database, logout, cancel and a refresh without tokens.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "analytics/auth_status.hpp"
#include "analytics/state.hpp"
#include "bindings/testing_registry.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/auth/testing/wait.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"

namespace bc::dispatch {
namespace {

using plugins::auth::testing::ProviderPeer;

// Builds a fresh app for each test around a provider peer, a fake secret store and a database
// state that has failed, and records the two auth events in the order they arrive. Tests send
// commands through call, play the browser with follow and read the results with wait_events.
class AuthDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
        auto started = ProviderPeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
        ASSERT_TRUE(peer->control({{"subject", "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44"}, {"email", "u@example.org"}}));
        // mkdtemp writes the unique name over the X characters in place, so this has to be a
        // writable array and not a pointer to a literal.
        char folder_template[] = "/tmp/bc-auth-dispatch-XXXXXX";
        root = mkdtemp(folder_template);

        platform::shell::Builder builder;
        install(builder);
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        app.emplace(std::move(*built));
        platform::shell::WindowConfig window;
        window.label = "main";
        window.focus = false;
        ASSERT_TRUE(handle().create_window(window));
        // Gives the auth state real time in whole Unix seconds. A test that advances a manual
        // clock moves the timers of its own runtime, not this one.
        auto state = plugins::auth::AuthState::with_clock([] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        });
        // The fixture keeps its own reference to the secret store, so a test can look for stored
        // tokens without going through the app. The folder is where the signed-out marker is later
        // looked for.
        state.set_token_store(plugins::auth::TokenStore(secrets, root));
        // The first configuration stays: auth_init keeps this one with the peer's authority.
        ASSERT_TRUE(state.configure([&] {
            // The peer's certificate comes from its own authority, so the app needs that authority
            // added here, just as the test's browser does in follow.
            return plugins::auth::oauth::make_config(peer->issuer(), "brindlecourt-desktop",
                                                     {.extra_ca_pem = peer->ca_pem()});
        }));
        handle().manage(std::move(state));
        // A failed state is still a managed one: commands that ask for the database find it, and
        // the error comes from using it. This is what makes the claim fail after a sign-in.
        handle().manage(plugins::db::state::DbState::failed(handle(), "no database in these tests"));
        plugins::db::sync::state::init_sync_state(handle());
        handle().manage(plugins::canvas_clipboard::CanvasClipboardState{});
        ASSERT_TRUE(bindings::testing::register_typed_events(handle()));
        // Only these two names are recorded, so the exact counts and positions that the tests
        // check are not disturbed by other events.
        for (const char* name : {"auth-session-changed-event", "auth-login-flow-event"}) {
            handle().listen(name, [this](const platform::shell::EventDelivery& delivery) {
                // Events may be delivered on a thread other than the test's. The push happens
                // under the lock that wait_events holds while it tests the count, so no wake-up is
                // lost.
                std::lock_guard lock(mutex);
                events.push_back(Json{{"name", delivery.name}, {"payload", delivery.payload}});
                changed.notify_all();
            });
        }
    }
    void TearDown() override {
        std::error_code ignored;
        // TearDown also runs after a skipped or failed SetUp, when the folder may not have been
        // made and the path is still empty. The error_code overload keeps a failed removal from
        // throwing.
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    const platform::shell::AppHandle& handle() const { return app->handle(); }

    platform::shell::InvokeOutcome call(std::string command, Json arguments = Json::object()) {
        // Shared with the callback because the wait below can give up first; an answer that comes
        // later still finds a live promise.
        auto promise = std::make_shared<std::promise<platform::shell::InvokeOutcome>>();
        auto future = promise->get_future();
        handle().invoke({"main", std::move(command), std::move(arguments)},
                        [promise](platform::shell::InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Records the failure without leaving the function, since the fatal assertions need a
            // void return type and this one must return an outcome.
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    // The browser's trip from an authorisation URL to the listener it names.
    Result<std::string> follow(const std::string& url) {
        auto browser = BC_TRY(
            net::http::Client::make({.extra_ca_pem = peer->ca_pem(), .total_timeout = std::chrono::seconds(10)}));
        // 13 is the length of "redirect_uri=", so the text starts at the value. When no "&"
        // follows, find returns npos and substr keeps the whole rest.
        std::string redirect = url.substr(url.find("redirect_uri=") + 13);
        redirect = redirect.substr(0, redirect.find('&'));
        // Undoes just the two escapes that matter here, replacing three characters by one:
        // "a%3A5%2Fb" becomes "a:5/b". The loop ends because no replacement contains a "%".
        for (auto [from, to] : {std::pair{"%3A", ":"}, std::pair{"%2F", "/"}}) {
            for (auto at = redirect.find(from); at != std::string::npos; at = redirect.find(from))
                redirect.replace(at, 3, to);
        }
        return plugins::auth::testing::follow_login(*browser, url, redirect);
    }

    // Returns a copy of all events recorded so far, on a timeout as well, so callers must check
    // the size before they index. The count is cumulative: unless a test clears the list, it
    // includes events from earlier steps.
    std::vector<Json> wait_events(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
        return events;
    }

    std::unique_ptr<ProviderPeer> peer;
    std::filesystem::path root;
    std::shared_ptr<platform::os::keychain::FakeSecretStore> secrets =
        std::make_shared<platform::os::keychain::FakeSecretStore>();
    std::optional<platform::shell::App> app;
    // Guards events, which the listeners fill while a test may be reading.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> events;
};

// The browser's trip succeeds and the sign-in then breaks while the session change is applied, so
// the test checks that everything is taken back: the events, the stored tokens, the marker on disk
// and what analytics heard.
TEST_F(AuthDispatch, ASignInWhoseClaimFailsEndsSignedOutDurablyWithOneSessionEventThenFailed) {
    analytics::init_analytics_state(handle());
    analytics::testing::clear_captured_events();
    ASSERT_EQ(call("auth_init").value,
              Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})"));
    // The event of auth_init has to arrive before the list is cleared; otherwise it could land
    // afterwards and be counted as one of the login's two.
    wait_events(1);
    {
        std::lock_guard lock(mutex);
        events.clear();
    }
    auto started = call("auth_start_login");
    ASSERT_EQ(started.kind, platform::shell::InvokeOutcome::Kind::Resolved) << started.value.dump();
    const std::string url = started.value["authorizeUrl"].get<std::string>();
    const std::string login_id = started.value["loginId"].get<std::string>();
    // The refused second start must leave the first attempt pending, because its URL is followed
    // just below.
    EXPECT_EQ(call("auth_start_login").value, Json("OAuth login is already in progress"));

    auto followed = follow(url);
    ASSERT_TRUE(followed) << followed.error().to_string();

    const auto seen = wait_events(2);
    ASSERT_EQ(seen.size(), 2u);
    // The order matters: the session that stands is announced first, and only then does the
    // attempt report its failure.
    EXPECT_EQ(seen[0], (Json{{"name", "auth-session-changed-event"},
                             {"payload", {{"status", "unauthenticated"}, {"userId", nullptr}, {"email", nullptr}}}}));
    EXPECT_EQ(seen[1]["name"], "auth-login-flow-event");
    EXPECT_EQ(seen[1]["payload"]["loginId"], login_id);
    EXPECT_EQ(seen[1]["payload"]["status"], "failed");
    // rfind from position 0 can match only at the start, so this is a prefix test. The cause after
    // the prefix is left open.
    EXPECT_EQ(seen[1]["payload"]["message"].get<std::string>().rfind("failed to apply auth session side effects: ", 0),
              0u)
        << seen[1].dump();
    // Both halves are needed for a lasting sign-out: no token left in the store, and the marker
    // written in the folder.
    EXPECT_FALSE(secrets->peek(plugins::auth::token_entry));
    EXPECT_TRUE(std::filesystem::exists(root / "auth" / "logged-out"));
    // Analytics heard only the signed-out session that stands, never the failed sign-in.
    EXPECT_EQ(analytics::testing::captured_events(), std::vector<std::string>{});
}

// Logs out while a login is still pending, which touches both the attempt and the session, and
// then asks for a refresh when no token was ever stored.
TEST_F(AuthDispatch, CancelLogoutAndARefreshWithoutTokens) {
    auto started = call("auth_start_login");
    ASSERT_EQ(started.kind, platform::shell::InvokeOutcome::Kind::Resolved) << started.value.dump();
    const std::string login_id = started.value["loginId"].get<std::string>();
    auto logout = call("auth_logout");
    EXPECT_EQ(logout.value, Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})"));
    const auto seen = wait_events(2);
    ASSERT_EQ(seen.size(), 2u);
    // The pending attempt is cancelled before the sign-out.
    EXPECT_EQ(seen[0],
              (Json{{"name", "auth-login-flow-event"},
                    {"payload",
                     {{"loginId", login_id}, {"status", "cancelled"}, {"session", nullptr}, {"message", nullptr}}}}));
    EXPECT_EQ(seen[1]["name"], "auth-session-changed-event");
    EXPECT_TRUE(std::filesystem::exists(root / "auth" / "logged-out"));

    // The login never got as far as tokens, so the refresh has nothing to work with and must be
    // rejected rather than answer with a signed-out session.
    auto refreshed = call("auth_refresh");
    EXPECT_EQ(refreshed.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(refreshed.value, Json("Auth tokens are missing"));
}

// Connects to the loopback listener's port: true when something accepts.
bool auth_port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection carries no data; it only shows whether the port is open. The result is kept
    // in a variable so that the socket can be closed before returning.
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

using plugins::auth::testing::wait_until;

// Runs the login's timers on a manual clock, so fifteen minutes and the minute after them pass
// without waiting. The clock moves only when the test advances it, while events and the closing of
// the port are still awaited in real time.
TEST_F(AuthDispatch, AnUnansweredLoginExpiresAfterFifteenMinutesAndItsListenerStopsAMinuteLater) {
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    // Captures warnings and above, so the exact comparison at the end also proves that nothing
    // else was logged at those levels. The replacement is global and has to be undone before the
    // test ends.
    log::testing::replace_logger(logs, log::Level::Warn);
    auto clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime timers(runtime::RuntimeOptions{.name = "auth-expiry", .clock = clock});
    // Started from a task of this runtime, the command's timers run on its clock.
    std::promise<platform::shell::InvokeOutcome> answer;
    // Locals can be captured by reference because the test blocks on the answer straight
    // afterwards and so outlives the callback.
    ASSERT_TRUE(timers.spawn([&] {
        handle().invoke({"main", "auth_start_login", Json::object()},
                        [&](platform::shell::InvokeOutcome outcome) { answer.set_value(std::move(outcome)); });
    }));
    const auto started = answer.get_future().get();
    ASSERT_EQ(started.kind, platform::shell::InvokeOutcome::Kind::Resolved) << started.value.dump();
    const std::string url = started.value["authorizeUrl"].get<std::string>();
    // The searched text has 12 characters, nine of address and three for the escaped colon, so the
    // index lands on the first digit of the port. stoi stops at the first character that is not a
    // digit, so a path after the port does no harm.
    const auto at = url.find("127.0.0.1%3A") + 12;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(at, url.find('&', at) - at)));
    // The single timer is the expiry of the pending login.
    ASSERT_EQ(timers.scheduled_timers(), 1u);

    // Checks the limit from both sides: at 899 s the timer is still waiting, and one more second
    // makes 900 and fires it.
    clock->advance(std::chrono::seconds(899));
    EXPECT_EQ(timers.scheduled_timers(), 1u);
    clock->advance(std::chrono::seconds(1));
    const auto seen = wait_events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Json{{"name", "auth-login-flow-event"},
                             {"payload",
                              {{"loginId", started.value["loginId"]},
                               {"status", "cancelled"},
                               {"session", nullptr},
                               {"message", nullptr}}}}));
    EXPECT_EQ(call("auth_get_session").value,
              Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})"));
    // The listener is kept for a late browser for another 60 s.
    ASSERT_TRUE(wait_until([&] { return timers.scheduled_timers() == 1; }));
    EXPECT_TRUE(auth_port_accepts(port));
    clock->advance(std::chrono::seconds(60));
    // The timer fires with the advance, but the port closes on its own thread of work, so it is
    // polled instead of checked once.
    EXPECT_TRUE(wait_until([&] { return !auth_port_accepts(port); }));
    EXPECT_EQ(logs->take(),
              (std::vector<std::string>{
                  "WARN brindlecourt_lib::plugins::auth::commands [auth] pending login expired after 900s"}));
    log::testing::replace_logger(nullptr, log::Level::Off);
    // A second start is free again.
    EXPECT_EQ(call("auth_start_login").kind, platform::shell::InvokeOutcome::Kind::Resolved);
}

// Holds the provider's discovery answer to stop a starting login halfway, logs out in that gap,
// then lets the answer go and checks that the start notices the cancellation.
TEST_F(AuthDispatch, ALogoutDuringDiscoveryCancelsTheStartingLogin) {
    ASSERT_TRUE(peer->control({{"hold", {{"/.well-known/openid-configuration", true}}}}));
    auto promise = std::make_shared<std::promise<platform::shell::InvokeOutcome>>();
    auto starting = promise->get_future();
    // Invoked directly, since call would block until the answer that the test itself is holding
    // back.
    handle().invoke({"main", "auth_start_login", Json::object()},
                    [promise](platform::shell::InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
    // Waits until the request has reached the peer. Without this the logout could run before the
    // login had begun, and there would be nothing to cancel.
    ASSERT_TRUE(wait_until([&] { return peer->count("/.well-known/openid-configuration") == 1; }));
    // Resolves while discovery is still held, which shows that a logout does not wait for the
    // starting login.
    EXPECT_EQ(call("auth_logout").kind, platform::shell::InvokeOutcome::Kind::Resolved);
    ASSERT_TRUE(peer->control({{"release", "/.well-known/openid-configuration"}}));
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto started = starting.get();
    EXPECT_EQ(started.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(started.value, Json("OAuth login was cancelled during startup"));
    const auto seen = wait_events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["payload"]["status"], "cancelled");
    EXPECT_EQ(seen[1]["name"], "auth-session-changed-event");
    // The slot is free for the next attempt.
    EXPECT_EQ(call("auth_start_login").kind, platform::shell::InvokeOutcome::Kind::Resolved);
}

// A cancelled attempt's listener stays a minute for a late browser; a
// callback that arrives then is taken (the page is shown, the port closes)
// but starts no exchange and sends no event, and the next attempt is whole.
TEST_F(AuthDispatch, ACallbackDuringTheGraceOfACancelledAttemptIsIgnored) {
    auto first = call("auth_start_login");
    ASSERT_EQ(first.kind, platform::shell::InvokeOutcome::Kind::Resolved) << first.value.dump();
    const std::string url = first.value["authorizeUrl"].get<std::string>();
    const Json first_id = first.value["loginId"];
    const auto at = url.find("127.0.0.1%3A") + 12;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(at, url.find('&', at) - at)));
    // Cancelling needs the id of the attempt, and its event is awaited next so that it is sure to
    // be the first in the list.
    EXPECT_EQ(call("auth_cancel_login", {{"input", {{"loginId", first_id}}}}).kind,
              platform::shell::InvokeOutcome::Kind::Resolved);
    ASSERT_EQ(wait_events(1).size(), 1u);

    auto late = follow(url);
    ASSERT_TRUE(late) << late.error().to_string();
    EXPECT_TRUE(wait_until([&] { return !auth_port_accepts(port); })) << "one use, even late";

    auto second = call("auth_start_login");
    ASSERT_EQ(second.kind, platform::shell::InvokeOutcome::Kind::Resolved) << second.value.dump();
    auto followed = follow(second.value["authorizeUrl"].get<std::string>());
    ASSERT_TRUE(followed) << followed.error().to_string();
    // The list was not cleared, so three events are the whole story: the first attempt's
    // cancellation, then the second's session change and failure. An event from the late callback
    // would shift these positions.
    const auto seen = wait_events(3);
    ASSERT_EQ(seen.size(), 3u) << Json(seen).dump();
    EXPECT_EQ(seen[0],
              (Json{{"name", "auth-login-flow-event"},
                    {"payload",
                     {{"loginId", first_id}, {"status", "cancelled"}, {"session", nullptr}, {"message", nullptr}}}}));
    // Only the second attempt went on (its claim fails here, without a database).
    EXPECT_EQ(seen[1]["name"], "auth-session-changed-event");
    EXPECT_EQ(seen[2]["payload"]["loginId"], second.value["loginId"]);
    EXPECT_EQ(seen[2]["payload"]["status"], "failed");
    // Two callbacks reached a listener but the peer saw one token request, so the late one started
    // no exchange.
    EXPECT_EQ(peer->count("/token"), 1u);
}

}  // namespace
}  // namespace bc::dispatch
