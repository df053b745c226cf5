// The session flows against the real provider peer: a sign-in through the
// listener, restore at start, refresh, logout with revocation, and the
// ordered side effects of a session change with a failing claim.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "plugins/auth/finalize.hpp"
#include "plugins/auth/loopback_listener.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/auth/test_log.hpp"
#include "plugins/auth/testing/provider_peer.hpp"

namespace bc::plugins::auth {
namespace {

using platform::os::keychain::FakeSecretStore;
using testing::ProviderPeer;

const std::string session_user = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";

struct SessionRoot {
    std::filesystem::path path;
    SessionRoot() {
        char folder_template[] = "/tmp/bc-auth-session-XXXXXX";
        path = mkdtemp(folder_template);
    }
    ~SessionRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
        auto started = ProviderPeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
        browser = BC_MUST(net::http::Client::make({.extra_ca_pem = peer->ca_pem(), .total_timeout = std::chrono::seconds(10)}));
        ASSERT_TRUE(peer->control({{"subject", session_user}, {"email", "user@example.org"}}));
    }

    AuthState make_state(std::function<std::int64_t()> clock = testing::wall_unix_now) {
        AuthState state = AuthState::with_clock(std::move(clock));
        state.set_token_store(TokenStore(secrets, root.path));
        auto configured = state.configure([&] {
            return oauth::make_config(peer->issuer(), "brindlecourt-desktop", {.extra_ca_pem = peer->ca_pem()});
        });
        EXPECT_TRUE(configured);
        return state;
    }

    // Start, the browser's trip, the callback: what the flow answered.
    AuthResult<GuardedWrite> sign_in(AuthState& state) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto callback = promise->get_future();
        auto listener = BC_MUST(LoopbackListener::start("<p>done</p>", [promise](std::string url) { promise->set_value(url); }));
        const std::string redirect = fmt::format("http://127.0.0.1:{}", listener->port());
        const std::string login_id = "login-1";
        const auto generation = testing::must_ok(state.begin_login(login_id, listener->port()));
        auto config = testing::must_ok(state.config());
        auto client = testing::must_ok(oauth::build_client(config, redirect, false));
        auto pending = testing::must_ok(oauth::new_pending_login());
        const auto url = oauth::authorization_url(client, pending, config.scopes);
        EXPECT_TRUE(state.make_pending(login_id, generation, redirect, std::move(pending)));
        log::set_max_level(log::Level::Info);
        auto followed = testing::follow_login(*browser, url, redirect);
        log::set_max_level(log::Level::Trace);
        EXPECT_TRUE(followed) << (followed ? "" : followed.error().to_string());
        return state.complete_login_callback(login_id, callback.get());
    }

    SessionRoot root;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::unique_ptr<ProviderPeer> peer;
    std::unique_ptr<net::http::Client> browser;
};

TEST_F(Session, SignsInRestoresRefreshesAndLogsOutWithRevocation) {
    auto& logs = testing::auth_test_log();
    logs.take();
    AuthState state = make_state();
    auto write = testing::must_ok(sign_in(state));
    ASSERT_TRUE(write);
    EXPECT_EQ(write->session, (AuthSession{session_user, "user@example.org", AuthSessionStatus::Authenticated}));
    EXPECT_EQ(write->generation, 1u);
    write.reset();  // releases the transition lock
    const auto stored = decode_token_data(secrets->peek(token_entry).value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id_token_sub, session_user);

    // A new state over the same store restores it; 60 s before expiry no grant.
    std::atomic<std::int64_t> now = stored->expires_at - 60;
    AuthState restarted = make_state([&] { return now.load(); });
    const auto grants = peer->count("/token");
    auto restored = testing::must_ok(restarted.initialize());
    EXPECT_EQ(restored.session.status, AuthSessionStatus::Authenticated);
    restored.guard.release();
    EXPECT_EQ(peer->count("/token"), grants);

    // 20 s before expiry one refresh grant.
    now = stored->expires_at - 20;
    auto refreshed = testing::must_ok(restarted.refresh_session());
    EXPECT_EQ(refreshed.session.user_id, session_user);
    refreshed.guard.release();
    EXPECT_EQ(peer->count("/token"), grants + 1);

    // Logout: signed out, the entry gone, the marker present, one revocation.
    auto [transition, pending] = restarted.logout();
    EXPECT_EQ(transition.session, AuthSession{});
    transition.guard.release();
    ASSERT_TRUE(pending);
    std::promise<void> revoked;
    restarted.set_spawner([&](std::function<void()> task) {
        task();
        revoked.set_value();
    });
    restarted.revoke_after_logout(std::move(pending));
    revoked.get_future().wait();
    EXPECT_EQ(peer->count("/token/revocation"), 1u);
    EXPECT_FALSE(secrets->peek(token_entry));
    EXPECT_TRUE(std::filesystem::exists(root.path / "auth" / "logged-out"));
    auto after = testing::must_ok(make_state().initialize());
    EXPECT_EQ(after.session, AuthSession{});

    // No token reached a log line.
    for (const auto& line : logs.take()) {
        EXPECT_EQ(line.find(stored->access_token), std::string::npos) << line;
        EXPECT_EQ(line.find(stored->refresh_token.value_or("-")), std::string::npos) << line;
    }
}

TEST_F(Session, ExpiredTokensWithTheProviderDownRestoreOffline) {
    AuthState state = make_state();
    ASSERT_TRUE(testing::must_ok(sign_in(state)));
    const auto stored = *decode_token_data(*secrets->peek(token_entry));
    ASSERT_TRUE(peer->control({{"status", {{"/token", 503}}}}));
    AuthState restarted = make_state([&] { return stored.expires_at; });
    auto restored = testing::must_ok(restarted.initialize());
    EXPECT_EQ(restored.session, (AuthSession{session_user, "user@example.org", AuthSessionStatus::AuthOffline}));
}

TEST_F(Session, ACallbackBeforeTheLoginIsReadyFailsAndOneOfAnotherLoginIsIgnored) {
    AuthState state = make_state();
    ASSERT_TRUE(state.begin_login("early", 1));
    auto early = state.complete_login_callback("early", "http://127.0.0.1:1/?code=c&state=s");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().to_string(), "OAuth callback arrived before login was ready");
    auto unknown = state.complete_login_callback("other", "http://127.0.0.1:1/?code=c&state=s");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
}

TEST_F(Session, AFailedClaimSignsOutDurablyWithOneEvent) {
    AuthState state = make_state();
    auto write = testing::must_ok(sign_in(state));
    ASSERT_TRUE(write);
    std::vector<std::string> steps;
    SessionSideEffects effects{
        .canvas_auth_changed = [&](const auto& owner) { steps.push_back("canvas " + owner.value_or("-")); },
        .claim_local_data = [&](const std::string&) -> Result<void> {
            steps.push_back("claim");
            return fail("embedded DB worker stopped before mutation response");
        },
        .sync_session_changed = [&](const AuthSession& s) { steps.push_back(fmt::format("sync {}", status_name(s.status))); },
        .reconcile_rclone = [&](const AuthSession&) { steps.push_back("rclone"); },
        .report_auth_status = [&](const AuthSession& s) { steps.push_back(fmt::format("analytics {}", status_name(s.status))); },
        .emit_session_changed = [&](const AuthSession& s) { steps.push_back(fmt::format("event {}", status_name(s.status))); },
    };
    auto finalized = finalize_session(state, effects, std::move(*write));
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().to_string(),
              "failed to apply auth session side effects: embedded DB worker stopped before mutation response");
    EXPECT_EQ(steps, (std::vector<std::string>{"canvas " + session_user, "claim", "canvas -", "sync unauthenticated",
                                               "rclone", "analytics unauthenticated", "event unauthenticated"}));
    EXPECT_EQ(state.session(), AuthSession{});
    EXPECT_FALSE(secrets->peek(token_entry));
    EXPECT_TRUE(std::filesystem::exists(root.path / "auth" / "logged-out"));

    // A logout runs the effects in order, without a claim.
    steps.clear();
    auto [transition, pending] = state.logout();
    EXPECT_FALSE(pending);
    ASSERT_TRUE(finalize_session(state, effects, std::move(transition)));
    EXPECT_EQ(steps, (std::vector<std::string>{"canvas -", "sync unauthenticated", "rclone", "analytics unauthenticated",
                                               "event unauthenticated"}));
}

}  // namespace
}  // namespace bc::plugins::auth
