/*
 * Talks to one configured OpenID Connect provider: finds its endpoints and keys, builds the login
 * address for the browser, trades codes and refresh tokens, reads userinfo and revokes tokens.
 * `make_config` creates the shared runtime that holds the HTTP client and the metadata cache;
 * `build_client` fills that cache through `discover` on first use or when forced. A login takes
 * its secrets from `new_pending_login`, puts them into `authorization_url`, and later hands the
 * same verifier to `exchange_code`. Failures mostly carry a class that tells a passing fault from
 * a final one or from a session that no longer holds.
 */
#include "plugins/auth/oauth.hpp"

#include <cctype>

#include "util/json_record.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::auth::oauth {
namespace {

// One mebibyte, 1048576 bytes. request_to() sets it on each request, so it bounds token and
// userinfo answers as well as the discovery documents.
constexpr std::uint64_t max_document_bytes = 1024 * 1024;
constexpr std::string_view discovery_context = "failed to discover OIDC provider";

// The fields of the discovery document that we read; others are ignored.
struct DiscoveryDocument {
    std::string issuer;
    std::string authorization_endpoint;
    // Discovery succeeds without a token or userinfo endpoint; token_request() and
    // fetch_userinfo() report the gap when they are called.
    std::optional<std::string> token_endpoint;
    std::optional<std::string> userinfo_endpoint;
    std::string jwks_uri;
    std::optional<std::string> registration_endpoint;
    std::optional<std::vector<std::string>> scopes_supported;
    std::vector<std::string> response_types_supported;
    std::vector<std::string> subject_types_supported;
    std::vector<std::string> id_token_signing_alg_values_supported;
    std::optional<std::string> end_session_endpoint;
    std::optional<std::string> introspection_endpoint;
    std::optional<std::string> revocation_endpoint;
};

constexpr auto json_record(json::Tag<DiscoveryDocument>) {
    using namespace bc::json;
    return record<DiscoveryDocument>("ProviderMetadata", Unknown::Ignore, field("issuer", &DiscoveryDocument::issuer),
                                     field("authorization_endpoint", &DiscoveryDocument::authorization_endpoint),
                                     field("token_endpoint", &DiscoveryDocument::token_endpoint),
                                     field("userinfo_endpoint", &DiscoveryDocument::userinfo_endpoint),
                                     field("jwks_uri", &DiscoveryDocument::jwks_uri),
                                     field("registration_endpoint", &DiscoveryDocument::registration_endpoint),
                                     field("scopes_supported", &DiscoveryDocument::scopes_supported),
                                     field("response_types_supported", &DiscoveryDocument::response_types_supported),
                                     field("subject_types_supported", &DiscoveryDocument::subject_types_supported),
                                     field("id_token_signing_alg_values_supported",
                                           &DiscoveryDocument::id_token_signing_alg_values_supported),
                                     field("end_session_endpoint", &DiscoveryDocument::end_session_endpoint),
                                     field("introspection_endpoint", &DiscoveryDocument::introspection_endpoint),
                                     field("revocation_endpoint", &DiscoveryDocument::revocation_endpoint));
}

std::unexpected<AuthError> discovery_failure(AuthErrorClass c, Failure cause) {
    return contextual(c, std::string(discovery_context), std::move(cause));
}

// A missing Content-Type passes, which leaves the decision to the parser that reads the body.
// Otherwise parameters, outer spaces and case are dropped: "Application/JSON; charset=utf-8" is
// compared as "application/json". The entries in `wanted` therefore have to be lower case.
bool media_type_in(const net::http::ResponseHead& head, std::initializer_list<std::string_view> wanted) {
    auto type = head.header("content-type");
    if (!type) return true;
    std::string media(type->substr(0, type->find(';')));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    while (!media.empty() && media.front() == ' ') media.erase(0, 1);
    for (auto& ch : media) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto w : wanted) {
        if (media == w) return true;
    }
    return false;
}

// Statuses that may go away on a later try: request timeout, too many requests and the whole 5xx
// range.
bool transient_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

net::http::Request request_to(const net::http::Url& url, std::string method = "GET") {
    net::http::Request request{.method = std::move(method), .url = url};
    request.max_body_bytes = max_document_bytes;
    return request;
}

std::expected<net::http::Response, net::http::FetchFailure> send(const AuthConfig& config, net::http::Request request) {
    // Counted before the request goes out, so failed attempts are included.
    config.runtime->requests.fetch_add(1);
    return config.runtime->http_client->fetch_classified(std::move(request));
}

// GET of a JSON document for discovery: status 200 and a JSON media type.
Result<std::string> fetch_document(const AuthConfig& config, const std::string& url_text,
                                   std::initializer_list<std::string_view> types, AuthErrorClass& error_class) {
    // Set on entry so that each failure below is Fatal unless its branch says otherwise. No answer
    // at all or a status such as 503 changes it to Transient; a 404 or a wrong media type stays
    // Fatal.
    error_class = AuthErrorClass::Fatal;
    auto url = net::http::Url::parse(url_text);
    if (!url) return fail(std::move(url.error()));
    auto request = request_to(*url);
    request.headers.emplace_back("Accept", "application/json");
    auto outcome = send(config, std::move(request));
    if (!outcome) {
        if (outcome.error().kind == net::http::FetchFailureKind::NoAnswer) error_class = AuthErrorClass::Transient;
        return fail(std::move(outcome.error().failure));
    }
    const long status = outcome->head.status;
    if (status != 200) {
        if (transient_status(status)) error_class = AuthErrorClass::Transient;
        return fail("{} answered with status {}", url->loggable(), status);
    }
    if (!media_type_in(outcome->head, types)) return fail("{} answered with another media type", url->loggable());
    return std::move(outcome->body);
}

Result<void> require_https(std::string_view key, const std::string& url_text) {
    auto url = net::http::Url::parse(url_text);
    if (!url) return fail(std::move(url.error()).context(fmt::format("invalid {}", key)));
    if (url->scheme() != "https") return fail("{} is not https", key);
    return {};
}

AuthResult<ProviderMetadata> discover(const AuthConfig& config) {
    if (!net::http::Url::parse(config.issuer_url)) {
        return classified(AuthErrorClass::Fatal, "invalid OAuth issuer URL");
    }
    // An issuer ending in "/tenant" and one ending in "/tenant/" both lead to
    // "/tenant/.well-known/openid-configuration", without a doubled slash.
    const std::string discovery_url =
        config.issuer_url + (config.issuer_url.ends_with("/") ? "" : "/") + ".well-known/openid-configuration";
    AuthErrorClass error_class = AuthErrorClass::Fatal;
    auto body = fetch_document(config, discovery_url, {"application/json"}, error_class);
    if (!body) return discovery_failure(error_class, std::move(body.error()));
    auto document = json::read_text<DiscoveryDocument>(*body);
    if (!document) return discovery_failure(AuthErrorClass::Fatal, std::move(document.error()));
    // Compared byte for byte. Although both spellings of a trailing slash fetch the same document,
    // only the one that the provider itself states is accepted. The verifier later takes its
    // issuer from this document, so a mismatch has to stop here.
    if (document->issuer != config.issuer_url) {
        // The foreign value is cut to 256 bytes, so a huge issuer in the document cannot swell the
        // error text.
        return discovery_failure(AuthErrorClass::Fatal,
                                 Failure(fmt::format("issuer {} is not the configured {}",
                                                     document->issuer.substr(0, 256), config.issuer_url)));
    }
    struct Endpoint {
        std::string_view key;
        const std::optional<std::string>* value;
    };
    // These two are plain strings in the document. Optional copies let the table below point at
    // one type, and they have to live until the loop is done.
    const std::optional<std::string> authorization = document->authorization_endpoint;
    const std::optional<std::string> jwks = document->jwks_uri;
    // Holds the addresses that are passed on in ProviderMetadata. The registration, end-session
    // and introspection endpoints are read but not passed on, so they are not checked.
    const Endpoint endpoints[] = {{"authorization_endpoint", &authorization},
                                  {"token_endpoint", &document->token_endpoint},
                                  {"userinfo_endpoint", &document->userinfo_endpoint},
                                  {"jwks_uri", &jwks},
                                  {"revocation_endpoint", &document->revocation_endpoint}};
    for (const auto& e : endpoints) {
        // An endpoint that the provider does not offer is no error here; one that is present has
        // to be https.
        if (!*e.value) continue;
        if (auto checked = require_https(e.key, **e.value); !checked) {
            return discovery_failure(AuthErrorClass::Fatal, std::move(checked.error()));
        }
    }
    // Comes after the loop so that `jwks_uri` is known to be https before the keys are requested
    // from it.
    auto keys_body =
        fetch_document(config, document->jwks_uri, {"application/json", "application/jwk-set+json"}, error_class);
    if (!keys_body) return discovery_failure(error_class, std::move(keys_body.error()));
    auto keys = jose::KeySet::parse(*keys_body);
    if (!keys) return discovery_failure(AuthErrorClass::Fatal, std::move(keys.error()).context("invalid key set"));
    // The values are matched by position, so their order has to follow the declaration of
    // ProviderMetadata. Several neighbours share a type, and a swap of those would still compile.
    return ProviderMetadata{std::move(document->issuer),
                            std::move(document->authorization_endpoint),
                            std::move(document->token_endpoint),
                            std::move(document->userinfo_endpoint),
                            std::move(document->jwks_uri),
                            std::move(document->id_token_signing_alg_values_supported),
                            std::move(document->revocation_endpoint),
                            std::move(*keys)};
}

// The shared path of both grants. The caller passes a body that is already form-encoded; nothing
// is escaped here.
AuthResult<TokenResponse> token_request(const AuthConfig& config, const OidcClient& client, std::string body) {
    if (!client.metadata.token_endpoint) {
        return classified(AuthErrorClass::Fatal, "OIDC token endpoint is not configured");
    }
    auto url = net::http::Url::parse(*client.metadata.token_endpoint);
    if (!url) return contextual(AuthErrorClass::Fatal, "OIDC token request failed", std::move(url.error()));
    auto request = request_to(*url, "POST");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = std::move(body);
    auto outcome = send(config, std::move(request));
    // The whole outcome is handed over, because the failure may be a missing answer or an answer
    // with another status, and the classifier gets to see which.
    if (!outcome || outcome->head.status != 200) return std::unexpected(classify_token_error(outcome));
    return read_token_response(*outcome);
}

}  // namespace

// Leaves letters, digits and "-._~" alone and writes each other byte as a percent sign with two
// hex digits. A space becomes "%20" and not "+", so the result fits both a query and a form body.
// Text is treated byte by byte: "a b/é" in UTF-8 gives "a%20b%2F%C3%A9".
std::string form_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        // With a signed char the shift below could yield a negative index. As unsigned, 0xC3 gives
        // 12 and 3, which are the digits 'C' and '3'.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

AuthResult<AuthConfig> make_config(std::string issuer_url, std::string client_id, RuntimeOptions options) {
    if (!issuer_url.starts_with("https://")) return classified(AuthErrorClass::Fatal, "OAuth issuer must use https://");
    if (auto parsed = net::http::Url::parse(issuer_url); !parsed) {
        return contextual(AuthErrorClass::Fatal, "invalid OAuth issuer URL", std::move(parsed.error()));
    }
    auto client =
        net::http::Client::make({.extra_ca_pem = std::move(options.extra_ca_pem), .total_timeout = options.timeout});
    if (!client)
        return contextual(AuthErrorClass::Fatal, "failed to build OIDC HTTP client", std::move(client.error()));
    // Held by pointer so that copies of the config use the same HTTP client, request counter and
    // metadata cache.
    auto runtime = std::make_shared<AuthRuntime>();
    runtime->http_client = std::move(*client);
    return AuthConfig{std::move(issuer_url),
                      std::move(client_id),
                      {"openid", "profile", "email", "resource.read", "resource.write"},
                      std::move(runtime)};
}

AuthResult<ProviderMetadata> provider_metadata(const AuthConfig& config, bool force) {
    // Held during the discovery itself. Callers that arrive meanwhile wait and then find the cache
    // filled instead of fetching again, at the price that a slow provider delays them all.
    std::lock_guard lock(config.runtime->metadata_lock);
    if (force || !config.runtime->provider_metadata) {
        // On failure this returns before the assignment, so a forced refresh that fails reports
        // the error but leaves the earlier metadata in the cache.
        auto fresh = BC_TRY(discover(config));
        config.runtime->provider_metadata = std::move(fresh);
    }
    // Copied out under the lock, as a forced call may replace the cached value right after it is
    // released.
    return *config.runtime->provider_metadata;
}

// Issuer, keys and algorithms come from the metadata this client was built with. Keys that the
// provider has changed since are not seen until a client is built after a forced refresh.
IdTokenVerifier OidcClient::verifier() const {
    return IdTokenVerifier{metadata.issuer, client_id, metadata.keys, metadata.id_token_signing_alg_values_supported};
}

// The metadata comes first, so a provider that cannot be reached is reported ahead of a bad
// redirect address. Without a `redirect_uri` the later requests leave that parameter out.
AuthResult<OidcClient> build_client(const AuthConfig& config, std::optional<std::string> redirect_uri, bool force) {
    auto metadata = BC_TRY(provider_metadata(config, force));
    if (redirect_uri && !net::http::Url::parse(*redirect_uri)) {
        return classified(AuthErrorClass::Fatal, "invalid OAuth redirect URL");
    }
    return OidcClient{std::move(metadata), config.client_id, std::move(redirect_uri)};
}

// Three independent values for one login: the state returns with the callback, the nonce returns
// inside the ID token, and the verifier stays here until the code is exchanged. If one of them
// cannot be drawn there is no login at all.
AuthResult<PendingLogin> new_pending_login() {
    auto state = jose::random_token(32);
    auto verifier = jose::random_token(32);
    auto nonce = jose::random_token(32);
    if (!state || !verifier || !nonce) return classified(AuthErrorClass::Fatal, "the system's random generator failed");
    return PendingLogin{std::move(*state), std::move(*verifier), std::move(*nonce)};
}

std::string authorization_url(const OidcClient& client, const PendingLogin& pending,
                              const std::vector<std::string>& scopes) {
    std::string scope;
    // Joins with single spaces and no leading one: {"openid", "email"} becomes "openid email",
    // which the encoding below turns into "openid%20email".
    for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
    const std::string& base = client.metadata.authorization_endpoint;
    // The provider's address may carry a query of its own. After "/auth?tenant=x" the parameters
    // have to go on with '&', as a second '?' would become part of the value.
    std::string url = base + (base.find('?') == std::string::npos ? "?" : "&");
    url += "response_type=code&client_id=" + form_encode(client.client_id);
    if (client.redirect_uri) url += "&redirect_uri=" + form_encode(*client.redirect_uri);
    url += "&scope=" + form_encode(scope);
    url += "&state=" + form_encode(pending.state);
    url += "&nonce=" + form_encode(pending.nonce);
    // Only the hash of the verifier passes through the browser. The provider can check it against
    // the verifier that exchange_code() sends directly.
    url += "&code_challenge=" + form_encode(jose::s256_challenge(pending.verifier));
    url += "&code_challenge_method=S256&prompt=login";
    return url;
}

AuthResult<TokenResponse> exchange_code(const AuthConfig& config, const OidcClient& client, std::string_view code,
                                        std::string_view verifier) {
    std::string body = "grant_type=authorization_code&code=" + form_encode(code) +
                       "&code_verifier=" + form_encode(verifier) + "&client_id=" + form_encode(client.client_id);
    // Has to repeat the address that was sent in authorization_url(), so the client used here
    // needs the same `redirect_uri` as the one that began the login.
    if (client.redirect_uri) body += "&redirect_uri=" + form_encode(*client.redirect_uri);
    return token_request(config, client, std::move(body));
}

// Sends no redirect address, so a client built without one will do.
AuthResult<TokenResponse> refresh_grant(const AuthConfig& config, const OidcClient& client,
                                        std::string_view refresh_token) {
    return token_request(config, client,
                         "grant_type=refresh_token&refresh_token=" + form_encode(refresh_token) +
                             "&client_id=" + form_encode(client.client_id));
}

AuthResult<Json> fetch_userinfo(const AuthConfig& config, const OidcClient& client, std::string_view access_token,
                                std::string_view expected_subject) {
    constexpr std::string_view context = "failed to fetch OIDC userinfo";
    auto failure = [&](AuthErrorClass c, std::string why) {
        return contextual(c, std::string(context), Failure(std::move(why)));
    };
    if (!client.metadata.userinfo_endpoint) {
        return classified(AuthErrorClass::Fatal, "OIDC userinfo endpoint is not configured");
    }
    auto url = net::http::Url::parse(*client.metadata.userinfo_endpoint);
    if (!url) return contextual(AuthErrorClass::Fatal, std::string(context), std::move(url.error()));
    auto request = request_to(*url);
    request.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Accept", "application/json"}};
    auto outcome = send(config, std::move(request));
    if (!outcome) {
        // Only a missing answer is treated as passing; other fetch failures are final.
        const auto c = outcome.error().kind == net::http::FetchFailureKind::NoAnswer ? AuthErrorClass::Transient
                                                                                     : AuthErrorClass::Fatal;
        return contextual(c, std::string(context), std::move(outcome.error().failure));
    }
    const long status = outcome->head.status;
    // A refusal of the access token speaks about the session and not about the provider, so it
    // gets a class of its own, apart from the retryable statuses and the final ones below.
    if (status == 401 || status == 403)
        return failure(AuthErrorClass::InvalidSession, fmt::format("status {}", status));
    if (transient_status(status)) return failure(AuthErrorClass::Transient, fmt::format("status {}", status));
    if (status != 200) return failure(AuthErrorClass::Fatal, fmt::format("status {}", status));
    if (!media_type_in(outcome->head, {"application/json"})) return failure(AuthErrorClass::Fatal, "not JSON");
    auto claims = json::parse(outcome->body);
    if (!claims || !claims->is_object()) return failure(AuthErrorClass::Fatal, "not a JSON object");
    auto sub = claims->find("sub");
    // JSON without a usable subject counts as an invalid session, while a body that is no JSON
    // object at all is a fatal provider error.
    if (sub == claims->end() || !sub->is_string()) return failure(AuthErrorClass::InvalidSession, "no subject");
    // The subject has to be a UUID. It is compared in the form that the parser returns, so
    // `expected_subject` has to be in that form too. Without this match, claims about another user
    // could be taken for those of the token's owner.
    auto canonical = uuid::parse_canonical(sub->get_ref<const std::string&>());
    if (!canonical || *canonical != expected_subject) {
        return failure(AuthErrorClass::InvalidSession, "the subject is not the token owner");
    }
    return std::move(*claims);
}

AuthResult<void> revoke_refresh_token(const AuthConfig& config, std::string_view refresh_token) {
    // Uses the cached metadata when there is some; otherwise this runs a full discovery first, and
    // a failure there is returned as it is.
    auto metadata = BC_TRY(provider_metadata(config, false));
    // From here on errors go through plain() and are given no class, unlike those of the other
    // requests.
    if (!metadata.revocation_endpoint) return plain("OIDC revocation endpoint is not configured");
    auto url = net::http::Url::parse(*metadata.revocation_endpoint);
    if (!url) return plain(std::move(url.error()).context("failed to build OAuth token revocation request"));
    auto request = request_to(*url, "POST");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "token=" + form_encode(refresh_token) +
                   "&token_type_hint=refresh_token&client_id=" + form_encode(config.client_id);
    auto outcome = send(config, std::move(request));
    if (!outcome) return plain(std::move(outcome.error().failure).context("failed to revoke OAuth refresh token"));
    // Success rests on the status alone; the body of the answer is not read.
    if (outcome->head.status != 200) {
        return plain(
            Failure(fmt::format("status {}", outcome->head.status)).context("failed to revoke OAuth refresh token"));
    }
    return {};
}

}  // namespace bc::plugins::auth::oauth
