#pragma once

// The OpenID Connect client of sign-in: the configuration, the shared
// runtime (one HTTP client, the cached provider metadata), discovery with its
// one-permit cache, configured clients, and the protocol requests: the
// authorisation URL, the code exchange and refresh grants, user info and
// revocation (RFC 7009, public client: client_id as a form field, no
// Authorization header).
//
// Every endpoint that the discovery document names must be https: a plain
// http endpoint would carry the code, the tokens or the keys in the clear.
//
// Threads: all calls block (HTTP); run them on the blocking pool. The
// metadata lock is held across a discovery, so concurrent first uses cause
// one discovery.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/client.hpp"
#include "plugins/auth/error.hpp"
#include "plugins/auth/jose.hpp"
#include "plugins/auth/validation.hpp"
#include "util/json.hpp"

namespace bc::plugins::auth::oauth {

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::optional<std::string> userinfo_endpoint;
    std::string jwks_uri;
    std::vector<std::string> id_token_signing_alg_values_supported;
    std::optional<std::string> revocation_endpoint;
    jose::KeySet keys;
};

struct AuthRuntime {
    std::unique_ptr<net::http::Client> http_client;
    std::mutex metadata_lock;
    std::optional<ProviderMetadata> provider_metadata;  // guarded by metadata_lock
    // Requests sent to the provider, for tests and benchmarks.
    std::atomic<std::uint64_t> requests{0};
};

struct AuthConfig {
    std::string issuer_url;
    std::string client_id;
    std::vector<std::string> scopes;
    std::shared_ptr<AuthRuntime> runtime;
};

struct RuntimeOptions {
    // The overall limit of every provider request.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    // An extra trusted authority (PEM), for tests only.
    std::string extra_ca_pem{};
};

// The checks of AuthState::configure: Fatal "OAuth issuer must use
// https://", "invalid OAuth issuer URL", "failed to build OIDC HTTP client".
AuthResult<AuthConfig> make_config(std::string issuer_url, std::string client_id, RuntimeOptions options = {});

// The cached metadata, or a fresh discovery when forced or none is cached.
// Failures are under "failed to discover OIDC provider", classified.
AuthResult<ProviderMetadata> provider_metadata(const AuthConfig& config, bool force);

struct OidcClient {
    ProviderMetadata metadata;
    std::string client_id;
    std::optional<std::string> redirect_uri;
    IdTokenVerifier verifier() const;
};

// Fatal "invalid OAuth redirect URL" after the metadata was obtained.
AuthResult<OidcClient> build_client(const AuthConfig& config, std::optional<std::string> redirect_uri, bool force);

// The three secrets of one started sign-in.
struct PendingLogin {
    std::string state;
    std::string verifier;
    std::string nonce;
};
AuthResult<PendingLogin> new_pending_login();

// The authorisation-code request: S256 challenge, state, nonce, prompt=login.
std::string authorization_url(const OidcClient& client, const PendingLogin& pending,
                              const std::vector<std::string>& scopes);

// The token endpoint's answer, read or classified (classify_token_error);
// Fatal "OIDC token endpoint is not configured" without one.
AuthResult<TokenResponse> exchange_code(const AuthConfig& config, const OidcClient& client, std::string_view code,
                                        std::string_view verifier);
AuthResult<TokenResponse> refresh_grant(const AuthConfig& config, const OidcClient& client,
                                        std::string_view refresh_token);

// The user-info claims, under "failed to fetch OIDC userinfo": no answer,
// 408, 429 and 5xx Transient; 401 and 403 InvalidSession; a subject other
// than `expected_subject` InvalidSession; others Fatal.
AuthResult<Json> fetch_userinfo(const AuthConfig& config, const OidcClient& client, std::string_view access_token,
                                std::string_view expected_subject);

// RFC 7009 for a public client; failures unclassified: "OIDC revocation
// endpoint is not configured", "failed to revoke OAuth refresh token: ...".
AuthResult<void> revoke_refresh_token(const AuthConfig& config, std::string_view refresh_token);

// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view value);

}  // namespace bc::plugins::auth::oauth
