/*
 * Runs the client of oauth.hpp against a local TLS server whose answers a test chooses, and
 * compares error classes, messages and sent requests with exact text. A test sets the answer for a
 * path in CannedProvider, takes a config from it, calls the client, then looks at the result or at
 * the recorded requests. The answer table and the record are shared between the test's thread and
 * the server's handler, so both sides take the same mutex. Metadata is cached per config, so a
 * test that needs a fresh discovery takes a new config or forces one.
 */
#include "plugins/auth/oauth.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "net/http/testing/peer.hpp"
#include "plugins/auth/test_signer.hpp"

namespace bc::plugins::auth::oauth {
namespace {

using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// For set-up steps that are expected to succeed. ADD_FAILURE records the error but does not
// return, so value() is reached either way.
template <class T>
T must(AuthResult<T> result) {
    if (!result) ADD_FAILURE() << result.error().to_string();
    return std::move(result).value();
}

// Joins class and message, so that one comparison checks both, as in "Transient: failed to
// discover ...". An error without a class gives its message alone.
std::string outcome_of(const AuthError& e) {
    return (e.error_class ? std::string(class_name(*e.error_class)) + ": " : "") + e.to_string();
}

// A provider made of canned answers over TLS, editable per test.
struct CannedProvider {
    // The handler gets the authority by pointer at start, and config() hands its certificate to
    // the client, which is how the client comes to accept the server.
    net::http::testing::TestAuthority authority = net::http::testing::make_test_authority();
    jose::testing::TestSigner signer = jose::testing::TestSigner::generate("P-256");
    std::mutex mutex;
    // Guarded by mutex. Status 0 is a marker for withholding the answer and is not sent; a path
    // without an entry gets 404 with an empty object.
    std::map<std::string, std::pair<int, std::string>> answers;  // path -> status, body
    // In order of arrival and guarded by mutex. Requests that get 404 or no answer are recorded
    // too.
    std::vector<PeerRequest> seen;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Declared last, so it is destroyed first, while the mutex, the answers and the future that
    // its handler uses still exist.
    std::unique_ptr<Peer> peer;

    CannedProvider() {
        peer = Peer::start(
            [this](const PeerRequest& request, PeerResponse& response) {
                std::pair<int, std::string> answer{404, "{}"};
                {
                    // The lock ends before the wait and the send below. Held across the wait, it
                    // would block set() and all other requests for as long as an answer is
                    // withheld.
                    std::lock_guard lock(mutex);
                    seen.push_back(request);
                    // The query is cut off for the lookup: "/auth?state=x" finds "/auth". Without
                    // a "?" find gives npos, and substr keeps the whole target.
                    const auto path = request.target.substr(0, request.target.find('?'));
                    if (auto found = answers.find(path); found != answers.end()) answer = found->second;
                }
                if (answer.first == 0) {
                    released.wait_for(std::chrono::seconds(20));  // never answers within the client's limit
                    return;
                }
                std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
                // Discovery must report a 302 as a failure. Were the redirect followed, the error
                // would be about this other address and not about the status.
                if (answer.first == 302) headers.emplace_back("Location", "https://127.0.0.1:1/elsewhere");
                response.send(answer.first, headers, answer.second);
            },
            &authority);
        // The discovery document contains the server's own origin, so it can be built only once
        // the peer has started.
        Json jwk = signer.public_jwk;
        jwk["kid"] = "k1";
        set("/.well-known/openid-configuration", 200, json::dump(document()));
        set("/jwks", 200, json::dump(Json{{"keys", Json::array({jwk})}}));
    }
    // Wakes a handler that still withholds an answer, before the members are destroyed; otherwise
    // it would sit out the rest of its 20 seconds.
    ~CannedProvider() { release.set_value(); }

    std::string issuer() const { return peer->origin(); }
    // A complete, valid document that the failure cases edit one field at a time.
    Json document() const {
        const auto i = issuer();
        return {{"issuer", i},
                {"authorization_endpoint", i + "/auth"},
                {"token_endpoint", i + "/token"},
                {"userinfo_endpoint", i + "/me"},
                {"jwks_uri", i + "/jwks"},
                {"revocation_endpoint", i + "/token/revocation"},
                {"response_types_supported", {"code"}},
                {"subject_types_supported", {"public"}},
                {"id_token_signing_alg_values_supported", {"ES256", "RS256"}}};
    }
    // Replaces the earlier answer for the path, so a test can change the provider's behaviour
    // between two calls.
    void set(const std::string& path, int status, std::string body) {
        std::lock_guard lock(mutex);
        answers[path] = {status, std::move(body)};
    }
    std::size_t count(std::string_view path) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& r : seen) n += r.target.starts_with(path) ? 1 : 0;
        return n;
    }
    // Each call makes a config with an empty metadata cache and a request counter at zero.
    AuthConfig config(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return must(
            make_config(issuer(), "brindlecourt-desktop", {.timeout = timeout, .extra_ca_pem = authority.ca_pem}));
    }
};

TEST(OidcConfig, IssuerChecks) {
    struct Case {
        const char* issuer;
        const char* error;
    };
    const Case cases[] = {{"http://127.0.0.1:1", "Fatal: OAuth issuer must use https://"},
                          {"HTTPS://127.0.0.1:1", "Fatal: OAuth issuer must use https://"},
                          {"https://", "Fatal: invalid OAuth issuer URL: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer);
        auto config = make_config(c.issuer, "x");
        ASSERT_FALSE(config);
        EXPECT_TRUE(outcome_of(config.error()).starts_with(c.error)) << outcome_of(config.error());
    }
    // The issuer is valid here, so the failure can come only from the certificate text, when the
    // HTTP client is built.
    auto broken = make_config("https://127.0.0.1:1", "x", {.extra_ca_pem = "not a certificate"});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(outcome_of(broken.error()).starts_with("Fatal: failed to build OIDC HTTP client: invalid extra CA"));
}

TEST(OidcDiscovery, CachesTheDocumentAndKeysAndKeepsThemWhenAForcedDiscoveryFails) {
    CannedProvider p;
    auto config = p.config();
    auto first = provider_metadata(config, false);
    ASSERT_TRUE(first) << outcome_of(first.error());
    EXPECT_EQ(first->keys.size(), 1u);
    // One request for the document and one for the keys.
    EXPECT_EQ(config.runtime->requests.load(), 2u);
    ASSERT_TRUE(build_client(config, "http://127.0.0.1:5000", false));
    EXPECT_EQ(config.runtime->requests.load(), 2u);  // from the cache

    // From here on the provider refuses discovery, so any later success must come from the cache.
    p.set("/.well-known/openid-configuration", 503, "{}");
    auto forced = provider_metadata(config, true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(outcome_of(forced.error()), fmt::format("Transient: failed to discover OIDC provider: {}/.well-known/"
                                                      "openid-configuration answered with status 503",
                                                      p.issuer()));
    // The failed forced discovery must leave the old metadata in place; a cleared cache would
    // cause a new request and another 503.
    auto cached = provider_metadata(config, false);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->issuer, p.issuer());

    // The metadata still comes from the cache, so the error is about the redirect URL and not
    // about the 503.
    auto bad_redirect = build_client(config, "::", false);
    ASSERT_FALSE(bad_redirect);
    EXPECT_EQ(outcome_of(bad_redirect.error()), "Fatal: invalid OAuth redirect URL");
}

TEST(OidcDiscovery, ClassesOfFailure) {
    CannedProvider p;
    const std::string well_known = "/.well-known/openid-configuration";
    const auto document = p.document();
    // Edits a copy, so one case's change does not carry over into the next.
    auto edited = [&](std::function<void(Json&)> edit) {
        Json d = document;
        edit(d);
        return json::dump(d);
    };
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string outcome;
    };
    const std::string prefix = "failed to discover OIDC provider: ";
    // The issuer must match exactly: one trailing slash is Fatal. A Json object cannot hold a
    // field twice, so that case is put together as text: substr(1) drops the opening brace of the
    // dump, and a new start with a first issuer goes in front. The last case removes three
    // endpoints, and discovery still succeeds because they are optional.
    const Case cases[] = {
        {"503", 503, "{}", "Transient: " + prefix + p.issuer() + well_known + " answered with status 503"},
        {"429", 429, "{}", "Transient: " + prefix + p.issuer() + well_known + " answered with status 429"},
        {"404", 404, "{}", "Fatal: " + prefix + p.issuer() + well_known + " answered with status 404"},
        {"302", 302, "{}", "Fatal: " + prefix + p.issuer() + well_known + " answered with status 302"},
        {"issuer with /", 200, edited([&](Json& d) { d["issuer"] = p.issuer() + "/"; }),
         "Fatal: " + prefix + "issuer " + p.issuer() + "/ is not the configured " + p.issuer()},
        {"issuer twice", 200, "{\"issuer\":\"x\"," + json::dump(document).substr(1),
         "Fatal: " + prefix + "duplicate field `issuer`"},
        {"revocation not a URL", 200, edited([](Json& d) { d["revocation_endpoint"] = "not a url"; }),
         "Fatal: " + prefix + "invalid revocation_endpoint: invalid URL not a url: "},
        {"http token endpoint", 200, edited([](Json& d) { d["token_endpoint"] = "http://127.0.0.1:9/token"; }),
         "Fatal: " + prefix + "token_endpoint is not https"},
        {"http jwks", 200, edited([](Json& d) { d["jwks_uri"] = "http://127.0.0.1:9/jwks"; }),
         "Fatal: " + prefix + "jwks_uri is not https"},
        {"no jwks_uri", 200, edited([](Json& d) { d.erase("jwks_uri"); }),
         "Fatal: " + prefix + "missing field `jwks_uri`"},
        {"no token or revocation endpoint", 200, edited([](Json& d) {
             d.erase("token_endpoint");
             d.erase("revocation_endpoint");
             d.erase("userinfo_endpoint");
         }),
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.set(well_known, c.status, c.body);
        // A new config per case; with a shared one, a successful case would fill the cache and
        // hide what follows.
        auto config = p.config();
        auto metadata = provider_metadata(config, false);
        const std::string outcome = metadata ? "ok" : outcome_of(metadata.error());
        // This message ends with the URL parser's own detail, so only its beginning is compared.
        if (std::string_view(c.name) == "revocation not a URL") {
            EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
    }
}

TEST(OidcDiscovery, ATimeOutIsTransient) {
    CannedProvider p;
    // The handler holds the request for up to 20 seconds, well past the client's limit of 1
    // second, so the client gives up first.
    p.set("/.well-known/openid-configuration", 0, "");
    auto config = p.config(std::chrono::seconds(1));
    auto metadata = provider_metadata(config, false);
    ASSERT_FALSE(metadata);
    EXPECT_EQ(outcome_of(metadata.error()), "Transient: failed to discover OIDC provider: request timed out");
}

TEST(OidcClient, RequestsCarryWhatTheProtocolAsksAndNoSecretHeader) {
    CannedProvider p;
    auto config = p.config();
    auto client = must(build_client(config, "http://127.0.0.1:5000", false));
    const PendingLogin pending = must(new_pending_login());
    const auto url = authorization_url(client, pending, config.scopes);
    // Spaces between scopes become %20, not "+", and the redirect's colons and slashes are encoded
    // as well.
    EXPECT_TRUE(url.starts_with(p.issuer() +
                                "/auth?response_type=code&client_id=brindlecourt-desktop&redirect_uri="
                                "http%3A%2F%2F127.0.0.1%3A5000&scope=openid%20profile%20email%20resource."
                                "read%20resource.write&state=" +
                                pending.state))
        << url;
    EXPECT_NE(url.find("&code_challenge=" + jose::s256_challenge(pending.verifier) +
                       "&code_challenge_method=S256&prompt=login"),
              std::string::npos);
    // The URL passes through the browser, so it may carry the hash of the verifier but not the
    // verifier itself; that goes out only with the code exchange.
    EXPECT_EQ(url.find(pending.verifier), std::string::npos);

    p.set("/token", 200, R"({"access_token":"at","token_type":"Bearer","expires_in":60})");
    auto tokens = exchange_code(config, client, "the code", pending.verifier);
    ASSERT_TRUE(tokens) << outcome_of(tokens.error());
    // The same path now refuses. An invalid_grant means the refresh token is no longer accepted,
    // hence InvalidSession and not Transient.
    p.set("/token", 400, R"({"error":"invalid_grant"})");
    auto refused = refresh_grant(config, client, "rt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(outcome_of(refused.error()), "InvalidSession: OIDC token request failed: invalid_grant");

    p.set("/token/revocation", 200, "");
    // The slash in the token shows that form values are encoded: it must arrive as %2F.
    ASSERT_TRUE(revoke_refresh_token(config, "rt/1"));
    std::lock_guard lock(p.mutex);
    // The last three requests are the code exchange, the refresh and the revocation. With the two
    // of discovery before them there are five, so this is index 2.
    const auto& code_request = p.seen[p.seen.size() - 3];
    EXPECT_EQ(code_request.body, "grant_type=authorization_code&code=the%20code&code_verifier=" + pending.verifier +
                                     "&client_id=brindlecourt-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000");
    const auto& revocation = p.seen.back();
    EXPECT_EQ(revocation.target, "/token/revocation");
    EXPECT_EQ(revocation.body, "token=rt%2F1&token_type_hint=refresh_token&client_id=brindlecourt-desktop");
    // A public client has no secret, so it names itself by client_id in the body.
    EXPECT_FALSE(revocation.header("authorization"));
}

TEST(OidcClient, UserInfoClasses) {
    CannedProvider p;
    auto config = p.config();
    auto client = must(build_client(config, std::nullopt, false));
    // Lower case, while the first answer below has the same subject in upper case and must be
    // accepted: the comparison ignores case. The fifth answer differs in its first digit and is
    // refused although its status is 200.
    const std::string sub = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
    struct Case {
        int status;
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {200, R"({"sub":"0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44","email":"a@b.c"})", "ok"},
        {401, "{}", "InvalidSession: failed to fetch OIDC userinfo: status 401"},
        {403, "{}", "InvalidSession: failed to fetch OIDC userinfo: status 403"},
        {503, "{}", "Transient: failed to fetch OIDC userinfo: status 503"},
        {200, R"({"sub":"1b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44"})",
         "InvalidSession: failed to fetch OIDC userinfo: the subject is not the token owner"},
        {404, "{}", "Fatal: failed to fetch OIDC userinfo: status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + std::to_string(c.status));
        p.set("/me", c.status, c.body);
        auto claims = fetch_userinfo(config, client, "at", sub);
        EXPECT_EQ(claims ? "ok" : outcome_of(claims.error()), c.outcome);
    }
    std::lock_guard lock(p.mutex);
    // The last case was a 404, so the token is seen to go out as a bearer header whatever the
    // answer turns out to be.
    EXPECT_EQ(p.seen.back().header("authorization"), "Bearer at");
}

}  // namespace
}  // namespace bc::plugins::auth::oauth
