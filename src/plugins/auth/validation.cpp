/*
 * Checks what sign-in and token refresh receive from outside: the callback URL, the token
 * endpoint's answer and the ID token. An ID token goes through verify_id_token first, and the
 * subject and access token hash are then read from the claims it returns, so nothing is taken from
 * a token whose signature has not been verified. Failures carry an error class that separates a
 * lost session from a passing fault and a fatal one. The code keeps no state, and the current time
 * is passed in as Unix seconds.
 */
#include "plugins/auth/validation.hpp"

#include <cmath>
#include <limits>

#include "plugins/auth/token_store.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::auth {
namespace {

// Checked before parsing, for successful answers and error answers alike.
constexpr std::size_t max_token_response_bytes = 256 * 1024;

// Answers -1 for a character that is no hex digit; form_decode tests for that before it combines
// two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding; a "%" not followed by two hex
// digits stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is "/".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Collects the differences of all byte pairs before deciding, so the time taken does not tell
// where the first mismatch is. Only a difference in length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<unsigned> port_of(const net::http::Url& url) {
    if (!url.port().empty()) return static_cast<unsigned>(std::stoul(url.port()));
    if (url.scheme() == "http") return 80u;
    if (url.scheme() == "https") return 443u;
    return std::nullopt;
}

// The reason becomes the root message with the context around it. Pass it on unchanged:
// is_unknown_signing_key compares that root message with a fixed text, and an added prefix would
// make it answer false.
std::unexpected<AuthError> id_token_failure(std::string_view context, std::string reason) {
    return contextual(AuthErrorClass::InvalidSession, std::string(context), Failure(std::move(reason)));
}

// An answer without the header passes. Parameters are cut off and case is ignored, so
// "Application/JSON; charset=utf-8" matches "application/json". Only the received side is lowered,
// so `wanted` must be given in lower case.
bool media_type_is(const net::http::ResponseHead& head, std::string_view wanted) {
    auto type = head.header("content-type");
    if (!type) return true;
    auto media = util::text::trim(type->substr(0, type->find(';')));
    if (media.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < media.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(media[i])) != wanted[i]) return false;
    }
    return true;
}

// A login must bring back the nonce it sent. A refreshed token may leave the nonce out, but one
// that is present has to match the stored one.
enum class NonceRule { MustEqual, Refresh };

// The parsed token is kept beside its claims because the access token hash check needs its alg and
// kid again.
struct VerifiedIdToken {
    jose::CompactJws jws;
    Json claims;
};

// OpenID Connect Core 3.1.3.7 for our public client: signature, iss, aud,
// exp (no skew), then the nonce.
Result<VerifiedIdToken> verify_id_token(const IdTokenVerifier& verifier, std::string_view token,
                                        const std::optional<std::string>& nonce, NonceRule rule, std::int64_t now) {
    auto jws = BC_TRY(jose::parse_compact(token));
    // The algorithm is named by the token itself, so it must be both on the verifier's list and
    // supported by the jose code before a key is chosen with it.
    bool accepted = false;
    for (const auto& alg : verifier.algorithms) accepted = accepted || alg == jws.alg;
    if (!jose::is_supported_alg(jws.alg) || !accepted) {
        // This text comes from a token not yet verified, so at most 32 characters of it reach the
        // message.
        return fail("ID token algorithm {} is not accepted", jws.alg.substr(0, 32));
    }
    const auto* key = BC_TRY(verifier.keys.select(jws.kid, jws.alg));
    // Must stay ahead of the claim checks: the payload means nothing until the signature holds.
    BC_TRY(jose::verify(jws, *key));
    auto claims = json::parse(jws.payload);
    if (!claims || !claims->is_object()) return fail("ID token claims are not a JSON object");
    const Json& c = *claims;
    auto iss = c.find("iss");
    if (iss == c.end() || !iss->is_string() || iss->get_ref<const std::string&>() != verifier.issuer) {
        return fail("ID token issuer is not {}", verifier.issuer);
    }
    auto aud = c.find("aud");
    // Two flags, because the client must be present and also alone. ["client", "other"] sets both
    // and is refused, and an array element that is not a string counts as other. A missing aud
    // sets neither and fails the first check.
    bool has_client = false;
    bool has_other = false;
    if (aud != c.end() && aud->is_string()) {
        has_client = aud->get_ref<const std::string&>() == verifier.client_id;
        has_other = !has_client;
    } else if (aud != c.end() && aud->is_array()) {
        for (const auto& a : *aud) {
            const bool ours = a.is_string() && a.get_ref<const std::string&>() == verifier.client_id;
            has_client = has_client || ours;
            has_other = has_other || !ours;
        }
    }
    if (!has_client) return fail("ID token audience does not contain {}", verifier.client_id);
    if (has_other) return fail("ID token has an audience other than {}", verifier.client_id);
    auto exp = c.find("exp");
    if (exp == c.end() || !exp->is_number()) return fail("ID token has no exp");
    // Read as a double because exp may have a fraction. With now = 1000 an exp of 1000 is already
    // expired, while 1000.5 still passes.
    const double exp_value = exp->get<double>();
    if (!(exp_value > static_cast<double>(now))) {
        return fail("ID token expired: exp {} is not after now {}", static_cast<std::int64_t>(std::floor(exp_value)),
                    now);
    }
    auto claimed_nonce = c.find("nonce");
    const bool has_nonce = claimed_nonce != c.end();
    if (has_nonce && !claimed_nonce->is_string()) return fail("ID token nonce is not a string");
    if (rule == NonceRule::MustEqual) {
        if (!has_nonce) return fail("ID token has no nonce");
        if (!nonce || !constant_time_equal(claimed_nonce->get_ref<const std::string&>(), *nonce)) {
            return fail("ID token nonce does not match");
        }
    } else if (has_nonce) {
        // With no stored nonce there is nothing to compare against, so the token is refused and
        // the claim is not ignored.
        if (!nonce) return fail("refresh ID token contains an unverifiable nonce");
        if (!constant_time_equal(claimed_nonce->get_ref<const std::string&>(), *nonce)) {
            return fail("ID token nonce does not match");
        }
    }
    return VerifiedIdToken{std::move(jws), std::move(*claims)};
}

// Returns the UUID in canonical form, so that callers can compare owners as plain strings.
AuthResult<std::string> canonical_subject(const Json& claims) {
    auto sub = claims.find("sub");
    if (sub == claims.end() || !sub->is_string()) {
        return classified(AuthErrorClass::InvalidSession, "Auth token owner is missing");
    }
    auto canonical = uuid::parse_canonical(sub->get_ref<const std::string&>());
    if (!canonical) {
        return contextual(AuthErrorClass::InvalidSession, "Auth token owner must be a UUID",
                          std::move(canonical.error()));
    }
    return std::move(*canonical);
}

}  // namespace

// The first parameter with this name decides. If its value is blank the search ends and the
// parameter counts as missing, so "code=&code=x" has no code. A value that is found is returned
// decoded but not trimmed.
AuthResult<std::string> callback_param(std::string_view callback_url, std::string_view name) {
    auto url = net::http::Url::parse(callback_url);
    if (!url) return plain("invalid OAuth callback URL");
    std::string_view query = url->query();
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const auto equals = pair.find('=');
        // The name is decoded before the comparison too, so "st%61te=x" is found as "state".
        if (!pair.empty() && form_decode(pair.substr(0, equals)) == name) {
            // A name without "=" has an empty value and so ends up as missing.
            std::string value = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
            if (util::text::trim(value).empty()) break;
            return value;
        }
        if (end == std::string_view::npos) break;
        // Drops the pair and its "&": for "a=1&state=x", end is 3 and "state=x" remains.
        query.remove_prefix(end + 1);
    }
    return plain(fmt::format("OAuth callback is missing {}", name));
}

AuthResult<void> validate_callback_state(std::string_view callback_url, std::string_view expected_state) {
    auto state = BC_TRY(callback_param(callback_url, "state"));
    if (!constant_time_equal(state, expected_state)) return plain("OAuth state mismatch");
    return {};
}

// Compares scheme, host and port. Ports are compared after the defaults are filled in, so one side
// may spell out the port that the other leaves to its scheme.
AuthResult<void> validate_callback_redirect(std::string_view expected_redirect, std::string_view callback_url) {
    auto redirect = net::http::Url::parse(expected_redirect);
    if (!redirect) return plain("invalid OAuth redirect URL");
    auto callback = net::http::Url::parse(callback_url);
    if (!callback) return plain("invalid OAuth callback URL");
    auto redirect_port = port_of(*redirect);
    if (!redirect_port) return plain("OAuth redirect URL is missing port");
    auto callback_port = port_of(*callback);
    if (!callback_port) return plain("OAuth callback URL is missing port");
    if (redirect->scheme() != callback->scheme() || redirect->host() != callback->host() ||
        *redirect_port != *callback_port) {
        return plain("OAuth callback origin mismatch");
    }
    return {};
}

// Only access_token is required, and it must not be empty. The HTTP status is not looked at here.
AuthResult<TokenResponse> read_token_response(const net::http::Response& response) {
    auto unreadable = [](std::string why) {
        return contextual(AuthErrorClass::Fatal, "OIDC token request failed",
                          Failure("unreadable token response: " + why));
    };
    if (response.body.size() > max_token_response_bytes) return unreadable("too large");
    if (!media_type_is(response.head, "application/json")) return unreadable("not JSON");
    auto json = json::parse(response.body);
    if (!json || !json->is_object()) return unreadable("not a JSON object");
    const Json& j = *json;
    TokenResponse out;
    // A value of the wrong type reads as absent, so a numeric refresh_token is dropped without an
    // error.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = j.find(key);
        if (found == j.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto access = text("access_token");
    if (!access || access->empty()) return unreadable("no access_token");
    out.access_token = std::move(*access);
    out.token_type = text("token_type").value_or("");
    out.refresh_token = text("refresh_token");
    out.id_token = text("id_token");
    // A missing or null lifetime leaves expires_in empty, and token_expires_at then applies its
    // default. A negative number, a fraction or a string such as "3600" refuses the whole answer.
    if (auto expires = j.find("expires_in"); expires != j.end() && !expires->is_null()) {
        if (expires->is_number_unsigned()) {
            const auto value = expires->get<std::uint64_t>();
            // The JSON number may be as large as 2^64 - 1; above the signed maximum it is held at
            // that maximum, since a plain cast would turn it negative.
            out.expires_in = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(value);
        } else {
            return unreadable("expires_in must be a non-negative integer");
        }
    }
    return out;
}

AuthResult<std::string> validate_login_id_token(const IdTokenVerifier& verifier, const TokenResponse& response,
                                                std::string_view nonce, std::int64_t now) {
    if (!response.id_token) return classified(AuthErrorClass::InvalidSession, "OIDC provider did not return id_token");
    auto verified = verify_id_token(verifier, *response.id_token, std::string(nonce), NonceRule::MustEqual, now);
    if (!verified) return id_token_failure("failed to verify OIDC ID token", verified.error().to_string());
    // Ties the access token to this ID token, and uses claims whose signature was checked just
    // above.
    BC_TRY(validate_access_token_hash(verified->jws, verified->claims, response.access_token, verifier));
    return canonical_subject(verified->claims);
}

AuthResult<void> validate_refresh_id_token(const IdTokenVerifier& verifier, const TokenResponse& response,
                                           const TokenData& stored, std::string_view expected_subject,
                                           std::int64_t now) {
    // A refresh may come without a new ID token; there is then no subject or hash to check and the
    // refresh stands.
    if (!response.id_token) return {};
    auto verified = verify_id_token(verifier, *response.id_token, stored.id_token_nonce, NonceRule::Refresh, now);
    if (!verified) return id_token_failure("failed to verify refreshed OIDC ID token", verified.error().to_string());
    auto subject = canonical_subject(verified->claims);
    // A subject that is missing or no UUID gets the same answer as a different one.
    // `expected_subject` must be in canonical form, or an equal UUID in another spelling would be
    // refused.
    if (!subject || *subject != expected_subject) {
        return classified(AuthErrorClass::InvalidSession, "refreshed OIDC ID token subject mismatch");
    }
    return validate_access_token_hash(verified->jws, verified->claims, response.access_token, verifier);
}

AuthResult<void> validate_access_token_hash(const jose::CompactJws& id_token, const Json& claims,
                                            std::string_view access_token, const IdTokenVerifier& verifier) {
    auto at_hash = claims.find("at_hash");
    // The claim is optional: without it the access token is accepted on the other checks alone.
    if (at_hash == claims.end()) return {};
    if (!jose::is_supported_alg(id_token.alg)) {
        return classified(AuthErrorClass::InvalidSession, "missing ID token signing algorithm");
    }
    // Picks the key again by the same kid and alg that verified the signature, because the hash is
    // computed with the key as well as the algorithm.
    auto key = verifier.keys.select(id_token.kid, id_token.alg);
    if (!key) return classified(AuthErrorClass::InvalidSession, "missing ID token signing key");
    auto expected = jose::token_hash(id_token.alg, **key, access_token);
    if (!expected) return classified(AuthErrorClass::InvalidSession, "failed to verify OIDC access token hash");
    // An at_hash that is not a string is a mismatch, not an absent claim.
    if (!at_hash->is_string() || at_hash->get_ref<const std::string&>() != *expected) {
        return classified(AuthErrorClass::InvalidSession, "OIDC access token hash mismatch");
    }
    return {};
}

bool is_unknown_signing_key(const AuthError& error) {
    // Our ID-token failures carry the verifier's reason as the root message.
    return error.failure.message() == jose::no_matching_key;
}

// The address is optional, so a missing, non-string or blank one gives none and is never an error.
std::optional<std::string> userinfo_email(const Json& claims) {
    auto email = claims.find("email");
    if (email == claims.end() || !email->is_string()) return std::nullopt;
    auto trimmed = util::text::trim(email->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::int64_t token_expires_at(std::optional<std::int64_t> expires_in, std::int64_t now) {
    std::int64_t out = 0;
    // Without a stated lifetime the token counts as valid for 900 seconds: now = 1000 gives 1900.
    const std::int64_t add = expires_in.value_or(900);
    if (__builtin_add_overflow(now, add, &out)) {
        // A sum overflows only when both parts have the same sign, so the sign of `add` tells
        // which end was passed. A huge lifetime then ends at the latest time and does not wrap
        // into the past.
        return add > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Takes both outcomes of the request: a fetch that failed, or an answer whose body names an error
// code. The class follows that code and not the HTTP status, which only appears in the message for
// unreadable answers.
AuthError classify_token_error(const std::expected<net::http::Response, net::http::FetchFailure>& outcome) {
    auto as = [](AuthErrorClass c, Failure cause) {
        return AuthError{c, std::move(cause).context("OIDC token request failed")};
    };
    if (!outcome) {
        // Only a request that got no answer counts as passing; other fetch failures are fatal.
        const auto c = outcome.error().kind == net::http::FetchFailureKind::NoAnswer ? AuthErrorClass::Transient
                                                                                     : AuthErrorClass::Fatal;
        return as(c, outcome.error().failure);
    }
    const auto& response = *outcome;
    auto unreadable = [&] {
        return as(AuthErrorClass::Fatal,
                  Failure(fmt::format("unreadable answer with status {}", response.head.status)));
    };
    // A proxy's HTML page with status 503 ends here and is fatal, since it holds no error code to
    // go by.
    if (response.body.size() > max_token_response_bytes || !media_type_is(response.head, "application/json")) {
        return unreadable();
    }
    auto json = json::parse(response.body);
    if (!json || !json->is_object()) return unreadable();
    auto code = json->find("error");
    if (code == json->end() || !code->is_string()) return unreadable();
    const std::string& error = code->get_ref<const std::string&>();
    // Only the displayed text is cut to 64 characters; the comparisons below use the full code.
    const std::string shown = error.substr(0, 64);
    if (error == "invalid_grant") return as(AuthErrorClass::InvalidSession, Failure("invalid_grant"));
    if (error == "server_error" || error == "temporarily_unavailable")
        return as(AuthErrorClass::Transient, Failure(shown));
    // Unlisted codes are fatal, so a new code that should be retried has to be added above.
    return as(AuthErrorClass::Fatal, Failure(shown));
}

}  // namespace bc::plugins::auth
