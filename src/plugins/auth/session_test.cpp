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

// A folder for one test, holding the part of the token store that lives on disk, such as the
// auth/logged-out marker. It is removed with the fixture.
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

// Signs in against a running provider peer with a fake secret store. States made by one test share
// that store and the folder, so a second state stands for a restart of the program: tokens and the
// logout marker carry over, the session in memory does not.
class Session : public ::testing::Test {
public:
    void SetUp() override {
        if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
        auto started = ProviderPeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
        browser = BC_MUST(
            net::http::Client::make({.extra_ca_pem = peer->ca_pem(), .total_timeout = std::chrono::seconds(10)}));
        ASSERT_TRUE(peer->control({{"subject", session_user}, {"email", "user@example.org"}}));
    }

    // The clock belongs to the state, so a test can make tokens due by moving it instead of
    // waiting.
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
        // Shared, because std::function needs a copyable callable and a promise can only be moved.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto callback = promise->get_future();
        auto listener =
            BC_MUST(LoopbackListener::start("<p>done</p>", [promise](std::string url) { promise->set_value(url); }));
        const std::string redirect = fmt::format("http://127.0.0.1:{}", listener->port());
        const std::string login_id = "login-1";
        // The listener is started first, since begin_login() and the redirect both need its port.
        const auto generation = testing::must_ok(state.begin_login(login_id, listener->port()));
        auto config = testing::must_ok(state.config());
        auto client = testing::must_ok(oauth::build_client(config, redirect, false));
        auto pending = testing::must_ok(oauth::new_pending_login());
        const auto url = oauth::authorization_url(client, pending, config.scopes);
        EXPECT_TRUE(state.make_pending(login_id, generation, redirect, std::move(pending)));
        // Lines below Info are dropped for the browser's trip alone. The completion runs at Trace
        // again, so the check for tokens in the log covers it in full detail.
        log::set_max_level(log::Level::Info);
        auto followed = testing::follow_login(*browser, url, redirect);
        log::set_max_level(log::Level::Trace);
        EXPECT_TRUE(followed) << (followed ? "" : followed.error().to_string());
        // Waits until the listener has delivered the URL. A write in the result holds the
        // transition lock, so a test must reset or destroy it before the state can make another
        // transition.
        return state.complete_login_callback(login_id, callback.get());
    }

    SessionRoot root;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::unique_ptr<ProviderPeer> peer;
    std::unique_ptr<net::http::Client> browser;
};

// Follows one token entry through its life: stored by the sign-in, restored by a second state,
// replaced by a refresh and removed by the logout. The counts of provider requests show which
// steps cost a grant.
TEST_F(Session, SignsInRestoresRefreshesAndLogsOutWithRevocation) {
    auto& logs = testing::auth_test_log();
    // Empties the log, so the scan at the end does not see lines of earlier tests.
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
    // With 60 s left the tokens lie outside the 30 s skew, so initialize() takes the branch that
    // asks userinfo only; the 20 s used later fall inside it.
    AuthState restarted = make_state([&] { return now.load(); });
    const auto grants = peer->count("/token");
    auto restored = testing::must_ok(restarted.initialize());
    EXPECT_EQ(restored.session.status, AuthSessionStatus::Authenticated);
    // Frees the transition lock, which the refresh below needs for its own write.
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
    // With the entry gone and the marker set, a further start finds no tokens and ends signed out.
    auto after = testing::must_ok(make_state().initialize());
    EXPECT_EQ(after.session, AuthSession{});

    // No token reached a log line.
    for (const auto& line : logs.take()) {
        EXPECT_EQ(line.find(stored->access_token), std::string::npos) << line;
        EXPECT_EQ(line.find(stored->refresh_token.value_or("-")), std::string::npos) << line;
    }
}

// The refresh grant meets status 503, which is Transient, so initialize() keeps the stored tokens
// and builds the session from them. User and e-mail come from the store, as no userinfo request is
// made.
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
    // The first callback has removed the attempt, so this one finds no login and gives an empty
    // write without an error.
    auto unknown = state.complete_login_callback("other", "http://127.0.0.1:1/?code=c&state=s");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
}

// The sign-in is already in memory and in the store when the claim fails, so finalize_session()
// has to undo both. The effects record their calls, which puts their order under test.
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
        .sync_session_changed =
            [&](const AuthSession& s) { steps.push_back(fmt::format("sync {}", status_name(s.status))); },
        .reconcile_rclone = [&](const AuthSession&) { steps.push_back("rclone"); },
        .report_auth_status =
            [&](const AuthSession& s) { steps.push_back(fmt::format("analytics {}", status_name(s.status))); },
        .emit_session_changed =
            [&](const AuthSession& s) { steps.push_back(fmt::format("event {}", status_name(s.status))); },
    };
    // Takes over the write and with it the transition lock, which must be free again for the
    // logout further down.
    auto finalized = finalize_session(state, effects, std::move(*write));
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().to_string(),
              "failed to apply auth session side effects: embedded DB worker stopped before mutation response");
    // The canvas first learns of the new owner, and after the failed claim it is told that there
    // is none. Sync, rclone, analytics and the event run once, for the signed-out session, so no
    // event reports the short sign-in.
    EXPECT_EQ(steps, (std::vector<std::string>{"canvas " + session_user, "claim", "canvas -", "sync unauthenticated",
                                               "rclone", "analytics unauthenticated", "event unauthenticated"}));
    EXPECT_EQ(state.session(), AuthSession{});
    EXPECT_FALSE(secrets->peek(token_entry));
    EXPECT_TRUE(std::filesystem::exists(root.path / "auth" / "logged-out"));

    // A logout runs the effects in order, without a claim.
    steps.clear();
    auto [transition, pending] = state.logout();
    // The failed claim already dropped the tokens, so there is no refresh token left to revoke.
    EXPECT_FALSE(pending);
    ASSERT_TRUE(finalize_session(state, effects, std::move(transition)));
    EXPECT_EQ(steps, (std::vector<std::string>{"canvas -", "sync unauthenticated", "rclone",
                                               "analytics unauthenticated", "event unauthenticated"}));
}

}  // namespace
}  // namespace bc::plugins::auth

namespace bc::plugins::auth {
namespace {

// One row of the refusal tables: `forge` tells the peer how to alter its token answer, `text` is
// the full expected error, and an empty error_class stands for an unclassified failure.
struct ForgedAnswer {
    std::string name;
    Json forge;
    std::string text;
    std::optional<AuthErrorClass> error_class;
};

// Every forged token answer ends the attempt with its exact error, stores
// nothing and leaves the user signed out. The clock stands still, so an
// `exp` of "now" is this second.
void expect_refused(Session& fixture, AuthState& state, const std::vector<ForgedAnswer>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fixture.peer->control({{"forge", row.forge}}));
        auto outcome = fixture.sign_in(state);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_FALSE(outcome) << "signed in";
        EXPECT_EQ(outcome.error().to_string(), row.text);
        EXPECT_EQ(outcome.error().error_class, row.error_class);
        EXPECT_FALSE(fixture.secrets->peek(token_entry));
        EXPECT_EQ(state.session(), AuthSession{});
        // The attempt must be gone too, as the next row begins a login with the same id.
        EXPECT_FALSE(state.with_inner([](const AuthInner& inner) { return inner.login.has_value(); }));
    }
    ASSERT_TRUE(fixture.peer->control({{"forge", nullptr}}));
}

// Read once for the process and used both as the state's clock and in the forged `exp`, so the two
// are equal to the second.
const std::int64_t forged_now = testing::wall_unix_now();

// The rows go from the token's form over its algorithm and signature to its claims. The claims are
// strict at their edges: an `exp` equal to now is expired, and a second audience is refused
// although the right one is present.
TEST_F(Session, AMalformedOrForgedIdTokenIsRefused) {
    AuthState state = make_state([] { return forged_now; });
    const auto invalid = AuthErrorClass::InvalidSession;
    const std::string verify = "failed to verify OIDC ID token: ";
    expect_refused(
        *this, state,
        {
            {"two parts", {{"idToken", "e30.e30"}}, verify + "JWS must have three parts", invalid},
            {"bad base64url",
             {{"idToken", "e30!.e30.AAAA"}},
             verify + "invalid JWS header: invalid base64url",
             invalid},
            {"header not an object",
             {{"idToken", "W10.e30.AAAA"}},
             verify + "invalid JWS header: not a JSON object",
             invalid},
            {"alg missing", {{"header", {{"alg", nullptr}}}}, verify + "JWS header has no alg", invalid},
            {"alg none",
             {{"header", {{"alg", "none"}}}, {"signature", "none"}},
             verify + "ID token algorithm none is not accepted",
             invalid},
            {"HS256 keyed with the public key",
             {{"header", {{"alg", "HS256"}}}, {"signature", "hs256-public"}},
             verify + "ID token algorithm HS256 is not accepted",
             invalid},
            {"RS256 over an EC key",
             {{"header", {{"alg", "RS256"}}}},
             verify + "ID token algorithm RS256 is not accepted",
             invalid},
            {"DER ES256 signature", {{"signature", "der"}}, verify + "invalid ES256 signature length", invalid},
            {"wrong issuer",
             {{"claims", {{"iss", "https://127.0.0.1:1"}}}},
             verify + "ID token issuer is not " + peer->issuer(),
             invalid},
            {"audience without the client",
             {{"claims", {{"aud", "another-client"}}}},
             verify + "ID token audience does not contain brindlecourt-desktop",
             invalid},
            {"a second audience",
             {{"claims", {{"aud", {"brindlecourt-desktop", "another-client"}}}}},
             verify + "ID token has an audience other than brindlecourt-desktop",
             invalid},
            {"exp is now",
             {{"claims", {{"exp", forged_now}}}},
             verify + fmt::format("ID token expired: exp {0} is not after now {0}", forged_now),
             invalid},
            {"nonce missing", {{"claims", {{"nonce", nullptr}}}}, verify + "ID token has no nonce", invalid},
            {"another nonce",
             {{"claims", {{"nonce", "another-nonce"}}}},
             verify + "ID token nonce does not match",
             invalid},
            {"bad at_hash",
             {{"claims", {{"at_hash", "AAAAAAAAAAAAAAAAAAAAAA"}}}},
             "OIDC access token hash mismatch",
             invalid},
            {"no id_token", {{"fields", {{"id_token", nullptr}}}}, "OIDC provider did not return id_token", invalid},
        });
    // An unknown key id: exactly one more discovery, then the same failure.
    const auto discoveries = peer->count("/.well-known/openid-configuration");
    expect_refused(*this, state,
                   {{"unknown kid",
                     {{"header", {{"kid", "rotated-away"}}}},
                     "failed to verify OIDC ID token: no key of the key set matches the token's kid and alg",
                     AuthErrorClass::InvalidSession}});
    // The first check uses the cached keys and the forced rediscovery adds one request. A key that
    // is still unknown after that fails without a third try.
    EXPECT_EQ(peer->count("/.well-known/openid-configuration"), discoveries + 1);
}

// A restart of the provider on its port with a new signing key: the cached
// key set no longer holds the key of the new ID tokens, so a refresh and a
// sign-in each cost exactly one more discovery, and then the cache serves.
TEST_F(Session, AfterAKeyRotationOneRediscoveryFindsTheNewKey) {
    std::atomic<std::int64_t> now = testing::wall_unix_now();
    AuthState state = make_state([&] { return now.load(); });
    auto write = testing::must_ok(sign_in(state));
    ASSERT_TRUE(write);
    write.reset();
    EXPECT_EQ(peer->count("/.well-known/openid-configuration"), 1u);
    // Refreshes are due 20 s before the expiry.
    auto near_expiry = [&] { now = state.current_tokens()->second.expires_at - 20; };

    // The peer's request counts start again with a restart, so the values below count from here
    // and not from the sign-in.
    ASSERT_TRUE(peer->restart());
    ASSERT_TRUE(peer->control({{"subject", session_user}, {"email", "user@example.org"}}));
    near_expiry();
    auto refreshed = testing::must_ok(state.refresh_session());
    EXPECT_EQ(refreshed.session, (AuthSession{session_user, "user@example.org", AuthSessionStatus::Authenticated}));
    refreshed.guard.release();
    EXPECT_EQ(peer->count("/token"), 1u) << "one grant: the retry verifies the same answer";
    // The first client came from the cache, so this one request is the forced rediscovery.
    EXPECT_EQ(peer->count("/.well-known/openid-configuration"), 1u);
    EXPECT_EQ(peer->count("/jwks"), 1u);

    // The fresh set is cached: the next refresh discovers nothing.
    near_expiry();
    // Verifies with the key set kept from the rediscovery: a second grant, but no second
    // discovery.
    refreshed = testing::must_ok(state.refresh_session());
    refreshed.guard.release();
    EXPECT_EQ(peer->count("/token"), 2u);
    EXPECT_EQ(peer->count("/.well-known/openid-configuration"), 1u);

    // A sign-in after another rotation: the same single rediscovery.
    ASSERT_TRUE(peer->restart());
    ASSERT_TRUE(peer->control({{"subject", session_user}, {"email", "user@example.org"}}));
    // near_expiry() moved the clock ahead twice; the new sign-in starts from wall time again.
    now = testing::wall_unix_now();
    write = testing::must_ok(sign_in(state));
    ASSERT_TRUE(write);
    EXPECT_EQ(write->session.user_id, session_user);
    write.reset();
    EXPECT_EQ(peer->count("/.well-known/openid-configuration"), 1u);
}

// The class follows the error code and not the status alone. Both codes arrive with status 500,
// yet server_error is Transient and SERVER_ERROR is Fatal, because the case of the code counts. A
// 503 without a readable code is Fatal as well.
TEST_F(Session, TokenErrorsAndUnreadableExpiriesAreClassified) {
    AuthState state = make_state([] { return forged_now; });
    auto raw = [](int status, std::string body, std::string type = "application/json") {
        return Json{{"raw", {{"status", status}, {"body", std::move(body)}, {"contentType", std::move(type)}}}};
    };
    // The last two rows give an expires_in that is negative or far too large for an integer. Both
    // are refused with the same text, so no expiry is computed from them.
    expect_refused(
        *this, state,
        {
            {"invalid_grant", raw(400, R"({"error":"invalid_grant"})"), "OIDC token request failed: invalid_grant",
             AuthErrorClass::InvalidSession},
            {"server_error", raw(500, R"({"error":"server_error"})"), "OIDC token request failed: server_error",
             AuthErrorClass::Transient},
            {"SERVER_ERROR", raw(500, R"({"error":"SERVER_ERROR"})"), "OIDC token request failed: SERVER_ERROR",
             AuthErrorClass::Fatal},
            {"an HTML 503", raw(503, "<html><body>down</body></html>", "text/html"),
             "OIDC token request failed: unreadable answer with status 503", AuthErrorClass::Fatal},
            {"negative expires_in",
             {{"fields", {{"expires_in", -1}}}},
             "OIDC token request failed: unreadable token response: expires_in must be a non-negative integer",
             AuthErrorClass::Fatal},
            {"expires_in 1e30",
             {{"fields", {{"expires_in", 1e30}}}},
             "OIDC token request failed: unreadable token response: expires_in must be a non-negative integer",
             AuthErrorClass::Fatal},
        });
    // Without expires_in the tokens last 900 s.
    ASSERT_TRUE(peer->control({{"forge", {{"fields", {{"expires_in", nullptr}}}}}}));
    // The null removes expires_in from an otherwise normal answer, so this sign-in succeeds.
    auto write = testing::must_ok(sign_in(state));
    ASSERT_TRUE(write);
    write.reset();
    const auto stored = decode_token_data(secrets->peek(token_entry).value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->expires_at, forged_now + 900);
}

}  // namespace
}  // namespace bc::plugins::auth

namespace bc::plugins::auth {
namespace {

// Until the provider has seen `count` requests to `path` (bounded as a
// guard against a lost request, not as a timing assumption).
bool provider_saw(ProviderPeer& peer, std::string_view path, std::uint64_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.count(path) < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
    }
    return true;
}

// The held token request stops the sign-in between claiming the attempt and saving it, the stretch
// in which complete_login_callback() holds none of the locks.
TEST_F(Session, ALogoutDuringTheTokenRequestWinsOverTheCallback) {
    AuthState state = make_state();
    ASSERT_TRUE(peer->control({{"hold", {{"/token", true}}}}));
    auto signing = std::async(std::launch::async, [&] { return sign_in(state); });
    // The request has reached the provider, so the attempt is LoginCompleting when the logout
    // runs.
    ASSERT_TRUE(provider_saw(*peer, "/token", 1));
    auto [transition, pending] = state.logout();
    // No tokens are in memory yet, so there is nothing to revoke.
    EXPECT_FALSE(pending);
    // Without this the sign-in would wait for the transition lock in its save, and signing.get()
    // would not return.
    transition.guard.release();
    ASSERT_TRUE(peer->control({{"release", "/token"}}));
    auto outcome = signing.get();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_FALSE(*outcome);  // ignored: the attempt is gone
    EXPECT_EQ(state.session(), AuthSession{});
    EXPECT_FALSE(secrets->peek(token_entry));
    // The marker comes from the logout. The late completion stops at its first check and does not
    // touch the store.
    EXPECT_TRUE(std::filesystem::exists(root.path / "auth" / "logged-out"));
}

// refresh_lock makes the second call wait for the first. It reads its tokens after that, finds
// them fresh and takes the branch without a grant.
TEST_F(Session, TwoRefreshesAtOnceSendOneGrant) {
    std::atomic<std::int64_t> now = testing::wall_unix_now();
    AuthState state = make_state([&] { return now.load(); });
    auto write = testing::must_ok(sign_in(state));
    ASSERT_TRUE(write);
    write.reset();
    now = state.current_tokens()->second.expires_at - 20;
    const auto grants = peer->count("/token");
    ASSERT_TRUE(peer->control({{"hold", {{"/token", true}}}}));
    auto first = std::async(std::launch::async, [&] { return state.refresh_session(); });
    ASSERT_TRUE(provider_saw(*peer, "/token", grants + 1));
    // Whether this call waits for the lock or begins after the first is done, it reads the new
    // tokens, so the count does not depend on timing.
    auto second = std::async(std::launch::async, [&] { return state.refresh_session(); });
    ASSERT_TRUE(peer->control({{"release", "/token"}}));
    auto refreshed = first.get();
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    // The second call also makes a transition and would block on this guard.
    refreshed->guard.release();
    auto reused = second.get();
    ASSERT_TRUE(reused) << reused.error().to_string();
    EXPECT_EQ(reused->session, refreshed->session);
    EXPECT_EQ(reused->session.status, AuthSessionStatus::Authenticated);
    EXPECT_EQ(peer->count("/token"), grants + 1);
}

// Initialization reads its generation first and is then held in its userinfo request while a login
// completes, so its own result is stale when the answer arrives.
TEST_F(Session, ALoginThatCompletesDuringInitializationWins) {
    {
        AuthState earlier = make_state();
        // Leaves tokens in the shared store. The write is a temporary, so its guard is released at
        // the end of the statement.
        ASSERT_TRUE(testing::must_ok(sign_in(earlier)));
    }
    AuthState state = make_state();
    const auto infos = peer->count("/me");
    ASSERT_TRUE(peer->control({{"hold", {{"/me", true}}}}));
    auto initializing = std::async(std::launch::async, [&] { return state.initialize(); });
    ASSERT_TRUE(provider_saw(*peer, "/me", infos + 1));
    auto login = testing::must_ok(sign_in(state));
    ASSERT_TRUE(login);
    // Initialization needs the transition lock to find out that the generation has moved.
    login.reset();
    ASSERT_TRUE(peer->control({{"release", "/me"}}));
    auto initialized = initializing.get();
    ASSERT_FALSE(initialized);
    // The late result is an error and not an empty write, because initialize() turns a refused
    // write into this text.
    EXPECT_EQ(initialized.error().to_string(), "Auth session changed during initialization");
    EXPECT_EQ(state.session().status, AuthSessionStatus::Authenticated);
}

// Userinfo decides how the sign-in ends: a 401 or 403 fails it, a 503 gives AuthOffline, and a
// blank address leaves the e-mail empty.
TEST_F(Session, UserInfoAnswersAtSignIn) {
    struct Row {
        std::string name;
        Json control;
        std::string outcome;  // the session's status and e-mail, or the error
    };
    // The refused rows come first: the secret store is shared, and the 503 row leaves tokens in it
    // that would fail their check for an absent entry.
    const std::vector<Row> rows = {
        {"401", {{"status", {{"/me", 401}}}}, "InvalidSession: failed to fetch OIDC userinfo: status 401"},
        {"403", {{"status", {{"/me", 403}}}}, "InvalidSession: failed to fetch OIDC userinfo: status 403"},
        {"503", {{"status", {{"/me", 503}}}}, "authOffline -"},
        {"a blank e-mail", {{"status", Json::object()}, {"email", "   "}}, "authenticated -"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AuthState state = make_state();
        ASSERT_TRUE(peer->control(row.control));
        auto outcome = sign_in(state);
        std::string seen;
        if (!outcome) {
            seen = fmt::format("{}: {}", class_name(outcome.error().error_class.value_or(AuthErrorClass::Fatal)),
                               outcome.error().to_string());
            EXPECT_FALSE(secrets->peek(token_entry));
        } else if (*outcome) {
            seen =
                fmt::format("{} {}", status_name((*outcome)->session.status), (*outcome)->session.email.value_or("-"));
        }
        EXPECT_EQ(seen, row.outcome);
    }
}

}  // namespace
}  // namespace bc::plugins::auth

namespace bc::plugins::auth {
namespace {

// The logout is complete before the revocation is tried, so a failing endpoint changes nothing but
// the log.
TEST_F(Session, ARevocationEndpointThatIsDownCostsOneWarningAndTheUserStaysSignedOut) {
    auto& logs = testing::auth_test_log();
    AuthState state = make_state();
    ASSERT_TRUE(testing::must_ok(sign_in(state)));
    ASSERT_TRUE(peer->control({{"status", {{"/token/revocation", 503}}}}));
    // Drops the lines of the sign-in, so the warning count covers the logout and the revocation.
    logs.take();
    auto [transition, pending] = state.logout();
    transition.guard.release();
    // Runs the revocation inside the call, so the request count and the warning are there when
    // they are read next.
    state.set_spawner([](std::function<void()> task) { task(); });
    state.revoke_after_logout(std::move(pending));
    EXPECT_EQ(peer->count("/token/revocation"), 1u);
    std::vector<std::string> warnings;
    for (auto& line : logs.take()) {
        if (line.starts_with("WARN ")) warnings.push_back(std::move(line));
    }
    ASSERT_EQ(warnings.size(), 1u);
    // rfind() limited to position 0 tests for a prefix; the text of the failure itself follows and
    // is left open.
    EXPECT_EQ(
        warnings[0].rfind("WARN brindlecourt_lib::plugins::auth::state [auth] token revocation failed after local "
                          "logout: ",
                          0),
        0u)
        << warnings[0];
    EXPECT_EQ(state.session(), AuthSession{});
    EXPECT_FALSE(secrets->peek(token_entry));
}

}  // namespace
}  // namespace bc::plugins::auth
