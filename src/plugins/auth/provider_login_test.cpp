// Sign-in against the real OpenID provider peer: discovery, the browser's
// trip through the provider to the loopback listener, the code exchange with
// PKCE, the ID token, user info, refresh and revocation.

#include <gtest/gtest.h>

#include <future>

#include "plugins/auth/loopback_listener.hpp"
#include "plugins/auth/oauth.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/auth/token_store.hpp"
#include "plugins/auth/test_log.hpp"
#include "plugins/auth/validation.hpp"

namespace bc::plugins::auth {
namespace {

using testing::ProviderPeer;

using testing::must_ok;
using testing::wall_unix_now;

// One sign-in as the application starts it: a loopback listener, fresh secrets and the redirect
// URL. The listener's callback fulfils the promise and sign_in waits on the future. Both work
// once, so an attempt serves a single sign-in.
struct Attempt {
    std::unique_ptr<LoopbackListener> listener;
    // Must stay above callback, whose initialiser takes the future from it.
    std::shared_ptr<std::promise<std::string>> reported = std::make_shared<std::promise<std::string>>();
    std::future<std::string> callback = reported->get_future();
    oauth::PendingLogin pending = must_ok(oauth::new_pending_login());
    std::string redirect;

    Attempt() {
        // The lambda holds its own share of the promise instead of this, so the promise lives as
        // long as the listener's callback does.
        auto promise = reported;
        listener =
            BC_MUST(LoopbackListener::start("<p>done</p>", [promise](std::string url) { promise->set_value(url); }));
        // The port is known only after the listener has started.
        redirect = fmt::format("http://127.0.0.1:{}", listener->port());
    }
};

class ProviderLogin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
        auto started = ProviderPeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
        // No request goes out yet; the first build_client call in sign_in causes the discovery.
        config = must_ok(oauth::make_config(peer->issuer(), "brindlecourt-desktop", {.extra_ca_pem = peer->ca_pem()}));
        browser = BC_MUST(
            net::http::Client::make({.extra_ca_pem = peer->ca_pem(), .total_timeout = std::chrono::seconds(10)}));
    }

    // The browser's trip: the callback URL the listener reported.
    std::string sign_in(Attempt& attempt) {
        auto client = must_ok(oauth::build_client(config, attempt.redirect, false));
        const auto url = oauth::authorization_url(client, attempt.pending, config.scopes);
        // The browser stands for the system's: its own requests stay out of
        // the log that the secrets are looked for in.
        log::set_max_level(log::Level::Info);
        auto followed = testing::follow_login(*browser, url, attempt.redirect);
        // Back to the most detailed level at once, so that everything the client logs during the
        // exchange and later can be searched for secrets.
        log::set_max_level(log::Level::Trace);
        EXPECT_TRUE(followed) << (followed ? "" : followed.error().to_string());
        // Without a finished trip the listener may never report, and waiting on the future would
        // hang the test.
        if (!followed) return "";
        // Blocks until the listener has reported the URL, which it does through its own callback.
        return attempt.callback.get();
    }

    std::unique_ptr<ProviderPeer> peer;
    oauth::AuthConfig config;
    std::unique_ptr<net::http::Client> browser;
};

TEST_F(ProviderLogin, SignsInRefreshesAndRevokes) {
    auto& logs = testing::auth_test_log();
    // Drops lines left by earlier tests, so the search at the end sees those of this sign-in.
    logs.take();
    const std::string subject = "0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44";  // upper case at the provider
    // The spaces around the address are deliberate: userinfo_email must return it trimmed.
    ASSERT_TRUE(peer->control({{"subject", subject}, {"email", " user@example.org "}}));
    Attempt attempt;
    const auto callback = sign_in(attempt);
    // Redirect and state are checked before the code is taken from the URL, so a callback that
    // belongs to another sign-in is turned away before anything is exchanged.
    ASSERT_TRUE(validate_callback_redirect(attempt.redirect, callback));
    ASSERT_TRUE(validate_callback_state(callback, attempt.pending.state));
    const auto code = must_ok(callback_param(callback, "code"));

    auto client = must_ok(oauth::build_client(config, attempt.redirect, false));
    auto tokens = must_ok(oauth::exchange_code(config, client, code, attempt.pending.verifier));
    ASSERT_TRUE(tokens.refresh_token);
    // Checks the ID token against this attempt's nonce. The subject comes back in lower case, and
    // that form is the owner used in all later comparisons.
    const auto owner =
        must_ok(validate_login_id_token(client.verifier(), tokens, attempt.pending.nonce, wall_unix_now()));
    EXPECT_EQ(owner, "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44");
    auto claims = must_ok(oauth::fetch_userinfo(config, client, tokens.access_token, owner));
    EXPECT_EQ(userinfo_email(claims), "user@example.org");

    // What a sign-in leaves behind for later: the refreshed ID token is checked against this
    // subject and nonce.
    const TokenData stored{.access_token = tokens.access_token,
                           .refresh_token = tokens.refresh_token,
                           .id_token_sub = owner,
                           .id_token_nonce = attempt.pending.nonce};
    // A refresh sends no redirect URL, so this client is built without one; its metadata comes
    // from the cache.
    auto plain_client = must_ok(oauth::build_client(config, std::nullopt, false));
    auto refreshed = must_ok(oauth::refresh_grant(config, plain_client, *tokens.refresh_token));
    EXPECT_TRUE(validate_refresh_id_token(plain_client.verifier(), refreshed, stored, owner, wall_unix_now()));
    // The provider may issue a new refresh token or leave it out of the answer. In the second case
    // the old one stays in use, and the one in use is what must be revoked.
    const std::string refresh_token = refreshed.refresh_token.value_or(*tokens.refresh_token);

    ASSERT_TRUE(oauth::revoke_refresh_token(config, refresh_token));
    EXPECT_EQ(peer->count("/token/revocation"), 1u);
    // Shows that the revocation took effect at the provider: the same token that could have been
    // refreshed before now ends the session.
    auto revoked = oauth::refresh_grant(config, plain_client, refresh_token);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().error_class, AuthErrorClass::InvalidSession);
    EXPECT_EQ(peer->count("/.well-known/openid-configuration"), 1u);  // one discovery for all of it

    // None of the secrets reached a log line.
    const auto lines = logs.take();
    // With no lines at all the search below would pass without having checked anything.
    EXPECT_FALSE(lines.empty());
    // Taken from both the sign-in and the refresh, since either could leak. A token that was not
    // replaced appears twice, which does no harm.
    const std::vector<std::string> secrets = {code,
                                              attempt.pending.state,
                                              attempt.pending.nonce,
                                              attempt.pending.verifier,
                                              tokens.access_token,
                                              *tokens.refresh_token,
                                              refreshed.access_token,
                                              refresh_token,
                                              *tokens.id_token};
    for (const auto& line : lines) {
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(ProviderLogin, ACodeOfOneAttemptWithTheVerifierOfAnotherIsRefused) {
    Attempt first;
    // Never signs in; it only supplies a verifier that does not match the challenge sent with the
    // first attempt.
    Attempt second;
    const auto code = must_ok(callback_param(sign_in(first), "code"));
    auto client = must_ok(oauth::build_client(config, first.redirect, false));
    // The provider hashes this verifier, compares it with the challenge bound to the code and
    // refuses. A code that is intercepted is therefore of no use without its own verifier.
    auto refused = oauth::exchange_code(config, client, code, second.pending.verifier);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "OIDC token request failed: invalid_grant");
    EXPECT_EQ(refused.error().error_class, AuthErrorClass::InvalidSession);
}

TEST_F(ProviderLogin, TheSameCodeTwiceIsRefused) {
    Attempt attempt;
    const auto code = must_ok(callback_param(sign_in(attempt), "code"));
    auto client = must_ok(oauth::build_client(config, attempt.redirect, false));
    // The first exchange has to succeed, so that the refusal of the second can be put down to
    // reuse alone.
    ASSERT_TRUE(oauth::exchange_code(config, client, code, attempt.pending.verifier));
    auto again = oauth::exchange_code(config, client, code, attempt.pending.verifier);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "OIDC token request failed: invalid_grant");
}

TEST_F(ProviderLogin, AnUnavailableTokenEndpointIsTransient) {
    Attempt attempt;
    const auto code = must_ok(callback_param(sign_in(attempt), "code"));
    auto client = must_ok(oauth::build_client(config, attempt.redirect, false));
    // Set after the sign-in, so that the browser's trip and the discovery work normally and the
    // 503 meets only the exchange.
    ASSERT_TRUE(peer->control({{"status", {{"/token", 503}}}}));
    auto refused = oauth::exchange_code(config, client, code, attempt.pending.verifier);
    ASSERT_FALSE(refused);
    // An outage says nothing about the grant, so it must not be classed as InvalidSession like the
    // invalid_grant refusals above.
    EXPECT_EQ(refused.error().error_class, AuthErrorClass::Transient);
    EXPECT_EQ(refused.error().to_string(), "OIDC token request failed: server_error");
}

}  // namespace
}  // namespace bc::plugins::auth
