/*
 * Runs the checks of the sign-in callback, the ID token and the token answer over tables of
 * inputs, and compares what comes out as one line of text. `outcome_of` flattens a result into
 * "ok" or the error's class and text, so a row fixes both the class and the wording. `Provider`
 * signs tokens with a key made for the test and holds the verifier that knows this key as "k1";
 * rows alter its valid claims or header. Time comes from the constant `now`, not from a clock, so
 * the expiry rows give the same result on any day.
 */
#include "plugins/auth/validation.hpp"

#include <gtest/gtest.h>

#include "plugins/auth/test_signer.hpp"
#include "plugins/auth/token_store.hpp"

namespace bc::plugins::auth {
namespace {

using jose::testing::TestSigner;

// Expected texts below spell this number out: the "exp = now" row holds 1800000000 and the expiry
// rows hold 1800000900 and 1800000060. Changing it means changing those texts too.
constexpr std::int64_t now = 1'800'000'000;
// Already in the canonical form, lower case with hyphens, so the value answered for the upper-case
// row can be compared with it directly.
const std::string subject = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";

// The class prefix appears only when the error carries a class. Callback errors have none and read
// "OAuth state mismatch"; token errors read "InvalidSession: ..." or "Fatal: ...".
std::string outcome_of(const AuthResult<void>& r) {
    if (r) return "ok";
    return (r.error().error_class ? std::string(class_name(*r.error().error_class)) + ": " : "") +
           r.error().to_string();
}
// Gives the same text for results that carry a value. The value itself is not in the text, so a
// test that cares about it compares it separately. For `AuthResult<void>` the plain overload above
// is chosen, as a non-template wins an equal match.
template <class T>
std::string outcome_of(const AuthResult<T>& r) {
    if (r) return "ok";
    return (r.error().error_class ? std::string(class_name(*r.error().error_class)) + ": " : "") +
           r.error().to_string();
}

// The `outcome` column holds the decoded value when the parameter is found and the error text when
// it is not.
TEST(Callback, Parameters) {
    struct Case {
        std::string url;
        std::string name;
        std::string outcome;
    };
    // The first parameter of a name decides alone: "state=&state=abc" counts as missing although a
    // later one has a value. Names are decoded like values, so "st%61te" is "state", while
    // "%41%zz" becomes "A%zz" because a malformed escape stays as it is.
    const Case cases[] = {
        {"http://127.0.0.1:5000/?state=abc&code=x", "state", "abc"},
        {"http://127.0.0.1:5000/?state=&state=abc", "state", "OAuth callback is missing state"},
        {"http://127.0.0.1:5000/?state=first&state=second", "state", "first"},
        {"http://127.0.0.1:5000/?state=+a+b+", "state", " a b "},
        {"http://127.0.0.1:5000/?st%61te=%41%zz", "state", "A%zz"},
        {"http://127.0.0.1:5000/", "state", "OAuth callback is missing state"},
        {"http://127.0.0.1:5000/?code=%20%20", "code", "OAuth callback is missing code"},
        {"not a url ?code=secret", "code", "invalid OAuth callback URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto value = callback_param(c.url, c.name);
        EXPECT_EQ(value ? *value : value.error().to_string(), c.outcome);
    }
    // "+s" decodes to " s" and equals the expected text with its leading space. The next line
    // drops the space and must fail, which shows that neither side is trimmed. The last pair has
    // equal length and differs only in its final character.
    EXPECT_EQ(outcome_of(validate_callback_state("http://127.0.0.1:1/?state=+s", " s")), "ok");
    EXPECT_EQ(outcome_of(validate_callback_state("http://127.0.0.1:1/?state=s", " s")), "OAuth state mismatch");
    EXPECT_EQ(outcome_of(validate_callback_state("http://127.0.0.1:1/?state=s1", "s2")), "OAuth state mismatch");
}

TEST(Callback, Origin) {
    struct Case {
        std::string redirect;
        std::string callback;
        std::string outcome;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000/other/path?code=1", "ok"},
        {"http://127.0.0.1:5000", "http://localhost:5000/?code=1", "OAuth callback origin mismatch"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5001/", "OAuth callback origin mismatch"},
        {"http://127.0.0.1:5000", "https://127.0.0.1:5000/", "OAuth callback origin mismatch"},
        {"http://127.0.0.1", "http://127.0.0.1:80/x", "ok"},
        {"http://127.0.0.1:80", "http://127.0.0.1/", "ok"},
        {"::", "http://127.0.0.1/", "invalid OAuth redirect URL"},
        {"http://127.0.0.1", "::", "invalid OAuth callback URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect + " " + c.callback);
        EXPECT_EQ(outcome_of(validate_callback_redirect(c.redirect, c.callback)), c.outcome);
    }
}

// An identity provider in memory: a generated RSA key to sign with, and a verifier that holds the
// public half of it.
struct Provider {
    TestSigner signer = TestSigner::generate("RSA");
    IdTokenVerifier verifier;
    Provider() {
        Json jwk = signer.public_jwk;
        // The default header of `answer` names this id, so the key is found. A header that names
        // "k2" finds no key, which the unknown key rows rely on.
        jwk["kid"] = "k1";
        // ES256 is accepted although the set holds only an RSA key. PS256 is left out on purpose
        // of the row "alg not announced", whose header names it.
        verifier = IdTokenVerifier{"https://127.0.0.1:9443",
                                   "brindlecourt-desktop",
                                   BC_MUST(jose::KeySet::parse(json::dump(Json{{"keys", Json::array({jwk})}}))),
                                   {"RS256", "ES256"}};
    }
    // The baseline passes the login checks with the nonce "n1": it expires 300 seconds after `now`
    // and has no at_hash, which is an optional claim.
    Json claims() const {
        return {
            {"iss", verifier.issuer}, {"aud", verifier.client_id}, {"sub", subject}, {"exp", now + 300}, {"iat", now},
            {"nonce", "n1"}};
    }
    // The header is a parameter, so a row can name another key or algorithm while the token is
    // still signed with the same key. The access token "at-1" is the text an at_hash claim has to
    // cover.
    TokenResponse answer(const Json& claims, Json header = {{"alg", "RS256"}, {"kid", "k1"}}) const {
        return TokenResponse{.access_token = "at-1",
                             .token_type = "Bearer",
                             .refresh_token = "rt-1",
                             .id_token = signer.sign(header, json::dump(claims)),
                             .expires_in = 3600};
    }
};

TEST(IdToken, LoginChecks) {
    Provider p;
    // Hashes "at-1", the access token that `Provider::answer` puts into its answers. If the two
    // texts drift apart, the "valid at_hash" row fails.
    const auto at_hash = *jose::token_hash("RS256", jose::Jwk{.kty = "RSA"}, "at-1");
    // Edits a fresh copy of the valid claims, so a row differs from the baseline only in what its
    // edit changes.
    auto with = [&](std::function<void(Json&)> edit) {
        Json c = p.claims();
        edit(c);
        return c;
    };
    struct Case {
        const char* name;
        TokenResponse response;
        std::string outcome;
    };
    TokenResponse no_token = p.answer(p.claims());
    no_token.id_token.reset();
    // The issuer is compared exactly, so a trailing slash is enough to fail. `exp` must lie after
    // `now`: 1800000000 is refused and 1800000001 would be the first to pass. The subject is not
    // trimmed, so a leading space makes it no UUID. A wrong at_hash has its own text and does not
    // come under "failed to verify OIDC ID token".
    const Case cases[] = {
        {"valid", p.answer(p.claims()), "ok"},
        {"valid at_hash", p.answer(with([&](Json& c) { c["at_hash"] = at_hash; })), "ok"},
        {"upper-case subject", p.answer(with([](Json& c) { c["sub"] = "0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44"; })),
         "ok"},
        {"no id_token", no_token, "InvalidSession: OIDC provider did not return id_token"},
        {"wrong iss", p.answer(with([](Json& c) { c["iss"] = "https://127.0.0.1:9443/"; })),
         "InvalidSession: failed to verify OIDC ID token: ID token issuer is not https://127.0.0.1:9443"},
        {"aud without client", p.answer(with([](Json& c) { c["aud"] = "other"; })),
         "InvalidSession: failed to verify OIDC ID token: ID token audience does not contain brindlecourt-desktop"},
        {"second audience", p.answer(with([](Json& c) {
             // The client is in the list, but a second audience is refused all the same.
             c["aud"] = Json::array({"brindlecourt-desktop", "other"});
         })),
         "InvalidSession: failed to verify OIDC ID token: ID token has an audience other than brindlecourt-desktop"},
        {"exp = now", p.answer(with([](Json& c) { c["exp"] = now; })),
         "InvalidSession: failed to verify OIDC ID token: ID token expired: exp 1800000000 is not after now 1800000000"},
        {"nonce missing", p.answer(with([](Json& c) { c.erase("nonce"); })),
         "InvalidSession: failed to verify OIDC ID token: ID token has no nonce"},
        {"nonce different", p.answer(with([](Json& c) { c["nonce"] = "n2"; })),
         "InvalidSession: failed to verify OIDC ID token: ID token nonce does not match"},
        {"bad at_hash", p.answer(with([](Json& c) { c["at_hash"] = "AAAAAAAAAAAAAAAAAAAAAA"; })),
         "InvalidSession: OIDC access token hash mismatch"},
        {"unknown kid", p.answer(p.claims(), {{"alg", "RS256"}, {"kid", "k2"}}),
         "InvalidSession: failed to verify OIDC ID token: no key of the key set matches the token's kid and alg"},
        {"alg not announced", p.answer(p.claims(), {{"alg", "PS256"}, {"kid", "k1"}}),
         "InvalidSession: failed to verify OIDC ID token: ID token algorithm PS256 is not accepted"},
        {"subject not a UUID", p.answer(with([](Json& c) { c["sub"] = " " + subject; })),
         "InvalidSession: Auth token owner must be a UUID: invalid character: expected an optional prefix of "
         "`urn:uuid:` followed by [0-9a-fA-F-], found ` ` at 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sub = validate_login_id_token(p.verifier, c.response, "n1", now);
        EXPECT_EQ(outcome_of(sub), c.outcome);
        if (sub) {
            // Also holds for the upper-case row, since the subject comes back in canonical form.
            EXPECT_EQ(*sub, subject);
        } else {
            // Of all the failing rows only the one with the unknown kid may be reported as an
            // unknown signing key.
            EXPECT_EQ(is_unknown_signing_key(sub.error()), std::string_view(c.name) == "unknown kid");
        }
    }
    // The check looks at the root of the error, so two further layers of context must not hide it.
    auto unknown =
        validate_login_id_token(p.verifier, p.answer(p.claims(), {{"alg", "RS256"}, {"kid", "k2"}}), "n1", now);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(is_unknown_signing_key(AuthError(unknown.error()).context("more").context("context")));
}

TEST(IdToken, RefreshRules) {
    Provider p;
    TokenData stored{.access_token = "old", .id_token_sub = subject, .id_token_nonce = "n1"};
    TokenData stored_without_nonce{.access_token = "old", .id_token_sub = subject};
    // A refreshed token without a nonce passes even though a nonce is stored. The same claims fail
    // at login, in the row "nonce missing".
    Json no_nonce = p.claims();
    no_nonce.erase("nonce");
    // Differs from `subject` in its first digit only and is still a valid UUID, so the row fails
    // on the comparison of subjects and not on parsing.
    Json other = p.claims();
    other["sub"] = "1b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
    TokenResponse bare{.access_token = "at-2"};
    struct Case {
        const char* name;
        TokenResponse response;
        const TokenData* stored;
        std::string outcome;
    };
    const Case cases[] = {
        {"no id_token", bare, &stored, "ok"},
        {"same nonce", p.answer(p.claims()), &stored, "ok"},
        {"no nonce claim", p.answer(no_nonce), &stored, "ok"},
        {"nonce but none stored", p.answer(p.claims()), &stored_without_nonce,
         "InvalidSession: failed to verify refreshed OIDC ID token: refresh ID token contains an unverifiable nonce"},
        {"other subject", p.answer(other), &stored, "InvalidSession: refreshed OIDC ID token subject mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_of(validate_refresh_id_token(p.verifier, c.response, *c.stored, subject, now)), c.outcome);
    }
}

// An empty `type` leaves the Content-Type header out altogether instead of sending an empty one.
net::http::Response answer(long status, std::string body, std::string type = "application/json") {
    net::http::Response r;
    r.head.status = status;
    if (!type.empty()) r.head.headers.emplace_back("Content-Type", type);
    r.body = std::move(body);
    return r;
}

TEST(TokenAnswer, ExpiryAndClassification) {
    struct Read {
        std::string body;
        std::string outcome;
    };
    // A successful row prints the expiry as an absolute time: without `expires_in` it is now +
    // 900, with 60 it is 1800000060. A value of 18446744073709551615 does not fit the signed field
    // and ends at the 64-bit maximum, while 1e30 is refused because it is not written as an
    // integer. A missing token_type is accepted, a missing access_token is not.
    const Read reads[] = {
        {R"({"access_token":"a","token_type":"Bearer"})", "ok 1800000900"},
        {R"({"access_token":"a","expires_in":60})", "ok 1800000060"},
        {R"({"access_token":"a","expires_in":-1})",
         "Fatal: OIDC token request failed: unreadable token response: expires_in must be a non-negative integer"},
        {R"({"access_token":"a","expires_in":1e30})",
         "Fatal: OIDC token request failed: unreadable token response: expires_in must be a non-negative integer"},
        {R"({"access_token":"a","expires_in":18446744073709551615})", "ok 9223372036854775807"},
        {R"({"token_type":"Bearer"})", "Fatal: OIDC token request failed: unreadable token response: no access_token"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.body);
        auto read = read_token_response(answer(200, r.body));
        EXPECT_EQ(read ? fmt::format("ok {}", token_expires_at(read->expires_in, now)) : outcome_of(read), r.outcome);
    }
    // Called directly, since `read_token_response` refuses negative values. The sum would fall
    // below the smallest 64-bit number and stays there instead of wrapping round.
    EXPECT_EQ(token_expires_at(-10, std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::min());

    struct Classify {
        const char* name;
        std::expected<net::http::Response, net::http::FetchFailure> outcome;
        std::string text;
    };
    // The error code in the body decides, not the status: an HTML page with 503 is Fatal, although
    // "temporarily_unavailable" with the same status is Transient. Codes are compared with their
    // case, so "SERVER_ERROR" is not "server_error".
    const Classify classes[] = {
        {"no answer",
         std::unexpected(net::http::FetchFailure{net::http::FetchFailureKind::NoAnswer, Failure("request timed out")}),
         "Transient: OIDC token request failed: request timed out"},
        {"invalid_grant", answer(400, R"({"error":"invalid_grant"})"),
         "InvalidSession: OIDC token request failed: invalid_grant"},
        {"server_error", answer(500, R"({"error":"server_error"})"),
         "Transient: OIDC token request failed: server_error"},
        {"temporarily_unavailable", answer(503, R"({"error":"temporarily_unavailable"})"),
         "Transient: OIDC token request failed: temporarily_unavailable"},
        {"SERVER_ERROR", answer(500, R"({"error":"SERVER_ERROR"})"), "Fatal: OIDC token request failed: SERVER_ERROR"},
        {"invalid_client", answer(401, R"({"error":"invalid_client"})"),
         "Fatal: OIDC token request failed: invalid_client"},
        {"HTML 503", answer(503, "<html>busy</html>", "text/html"),
         "Fatal: OIDC token request failed: unreadable answer with status 503"},
        {"empty 500", answer(500, "", ""), "Fatal: OIDC token request failed: unreadable answer with status 500"},
    };
    for (const auto& c : classes) {
        SCOPED_TRACE(c.name);
        // The classifier answers a bare error; it is put into a result so that `outcome_of` can
        // print it with its class.
        AuthResult<void> r = std::unexpected(classify_token_error(c.outcome));
        EXPECT_EQ(outcome_of(r), c.text);
    }
    EXPECT_EQ(userinfo_email(Json{{"email", "  a@b.c "}}), "a@b.c");
    EXPECT_EQ(userinfo_email(Json{{"email", "   "}}), std::nullopt);
    EXPECT_EQ(userinfo_email(Json::object()), std::nullopt);
}

}  // namespace
}  // namespace bc::plugins::auth
