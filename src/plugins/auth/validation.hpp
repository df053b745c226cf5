#pragma once

// Checks of the sign-in callback and of the provider's token answers: the
// callback's parameters, state and origin; the ID token of a login or a
// refresh (signature, issuer, audience, expiry, nonce, at_hash); the token
// answer's expiry; and the class of a failed token request. None of these
// texts quotes a secret (codes, tokens, state, nonce): a callback URL that
// does not parse is refused without the parser's text, which would quote it.
//
// Threads: any; nothing here keeps state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/client.hpp"
#include "plugins/auth/error.hpp"
#include "plugins/auth/jose.hpp"
#include "util/json.hpp"

namespace bc::plugins::auth {

struct TokenData;

// The first `name` parameter of the callback URL's query (form-decoded, "+"
// a space), untrimmed. "invalid OAuth callback URL", "OAuth callback is
// missing {name}" (also for a value that is empty or only white space).
AuthResult<std::string> callback_param(std::string_view callback_url, std::string_view name);
// Compares in time independent of where the texts differ; "OAuth state mismatch".
AuthResult<void> validate_callback_state(std::string_view callback_url, std::string_view expected_state);
// Same scheme, host and port (80/443 by default); "invalid OAuth redirect
// URL", "invalid OAuth callback URL", "OAuth redirect URL is missing port",
// "OAuth callback URL is missing port", "OAuth callback origin mismatch".
AuthResult<void> validate_callback_redirect(std::string_view expected_redirect, std::string_view callback_url);

// A successful answer of the token endpoint.
struct TokenResponse {
    std::string access_token{};
    std::string token_type{};
    std::optional<std::string> refresh_token{};
    std::optional<std::string> id_token{};
    std::optional<std::int64_t> expires_in{};
};
// Fatal "OIDC token request failed" with "unreadable token response: ..."
// when the body is not a token answer; `expires_in` must be a non-negative
// integer when present.
AuthResult<TokenResponse> read_token_response(const net::http::Response& response);

// What an ID token is checked against: from the configured client.
struct IdTokenVerifier {
    std::string issuer;
    std::string client_id;
    jose::KeySet keys;
    std::vector<std::string> algorithms;
};

// Verifies the login's ID token and answers its subject, made canonical
// (lower-case hyphenated UUID). InvalidSession "OIDC provider did not
// return id_token", "failed to verify OIDC ID token" (with the reason), and
// the at_hash texts; a subject that is no UUID gives "Auth token owner must
// be a UUID". `now` in Unix seconds: expired at or after exp, no skew.
AuthResult<std::string> validate_login_id_token(const IdTokenVerifier& verifier, const TokenResponse& response,
                                                std::string_view nonce, std::int64_t now);
// A refreshed ID token: none passes; otherwise verified with the stored
// nonce rule and the same subject as `expected_subject`.
AuthResult<void> validate_refresh_id_token(const IdTokenVerifier& verifier, const TokenResponse& response,
                                           const TokenData& stored, std::string_view expected_subject,
                                           std::int64_t now);
// The at_hash rule: no claim passes; otherwise it must equal the left half
// of the access token's hash.
AuthResult<void> validate_access_token_hash(const jose::CompactJws& id_token, const Json& claims,
                                            std::string_view access_token, const IdTokenVerifier& verifier);
// True when the error's root is a key set without the token's key.
bool is_unknown_signing_key(const AuthError& error);

// The trimmed `email` claim; none when absent or blank.
std::optional<std::string> userinfo_email(const Json& claims);
// now + expires_in (900 without), saturating at the 64-bit limits.
std::int64_t token_expires_at(std::optional<std::int64_t> expires_in, std::int64_t now);

// The class of a failed token request (code exchange or refresh), under
// "OIDC token request failed": no answer Transient; "invalid_grant"
// InvalidSession; "server_error" and "temporarily_unavailable" Transient;
// other error codes and unreadable answers Fatal.
AuthError classify_token_error(const std::expected<net::http::Response, net::http::FetchFailure>& outcome);

}  // namespace bc::plugins::auth
