#pragma once

// The JOSE pieces sign-in needs, over OpenSSL 3: base64url, JSON Web Keys to
// public keys, compact JWS verification, the hash of at_hash and of the PKCE
// S256 challenge, and secret random tokens.
//
// Accepted signatures: RS256/384/512, PS256/384/512, ES256/384/512 (raw R||S,
// as JWS writes them; a DER signature is refused) and EdDSA (Ed25519). "none"
// and every HS* are refused: a public client has no shared secret.
//
// Threads: any; keys are immutable once read and shared by reference.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

using EVP_PKEY = struct evp_pkey_st;

namespace bc::plugins::auth::jose {

// Without padding.
std::string base64url_encode(std::string_view bytes);
// Refuses padding, white space and characters outside the alphabet:
// "invalid base64url".
Result<std::string> base64url_decode(std::string_view text);

// `bytes` of CSPRNG output (RAND_bytes), base64url encoded.
Result<std::string> random_token(std::size_t bytes);
// base64url(SHA-256(verifier)).
std::string s256_challenge(std::string_view verifier);

struct Jwk {
    std::string kty{};
    std::optional<std::string> kid{};
    std::optional<std::string> alg{};
    std::optional<std::string> use{};
    // "P-256", "P-384", "P-521", "Ed25519"; empty for RSA.
    std::string crv{};
    std::shared_ptr<EVP_PKEY> key{};
};

// Reads one JWK; "unsupported key type {}", "unsupported curve {}",
// "invalid {kty} key: {why}".
Result<Jwk> read_jwk(const Json& object);

// The message of the failure of a token whose kid and alg no key matches: a
// key rotation at the provider, worth one fresh discovery.
inline constexpr std::string_view no_matching_key = "no key of the key set matches the token's kid and alg";

class KeySet {
public:
    // A JWK Set ({"keys": [...]}); keys of kinds we cannot use (symmetric,
    // encryption, unknown curves) are skipped; at most 100 keys are read.
    static Result<KeySet> parse(std::string_view text);
    static KeySet of(std::vector<Jwk> keys);

    // The key for a token's kid (none: any) that fits `alg`, or the
    // `no_matching_key` failure.
    Result<const Jwk*> select(const std::optional<std::string>& kid, std::string_view alg) const;
    std::size_t size() const { return m_keys.size(); }

private:
    std::vector<Jwk> m_keys;
};

struct CompactJws {
    Json header;
    std::string alg;
    std::optional<std::string> kid;
    std::string payload;  // decoded bytes
    std::string signing_input;
    std::string signature;  // decoded bytes
};

// Splits and decodes "header.payload.signature"; the header must be an
// object with a string "alg". Failures: "JWS must have three parts",
// "invalid JWS header: ...", "invalid JWS payload: ...", "invalid JWS
// signature: ...", "JWS header has no alg".
Result<CompactJws> parse_compact(std::string_view token);

// Whether `alg` is one we verify (RS*, PS*, ES*, EdDSA).
bool is_supported_alg(std::string_view alg);
// Whether the key's type (and curve) fits `alg`.
bool key_fits(const Jwk& key, std::string_view alg);

// Verifies the signature; "unsupported JWS algorithm {}", "key does not fit
// {alg}", "invalid {alg} signature length", "JWS signature does not verify".
Result<void> verify(const CompactJws& jws, const Jwk& key);

// The at_hash of an access token for a signature alg and key: the left half
// of its hash (SHA-256 for *256, SHA-384, SHA-512, and SHA-512 for Ed25519),
// base64url. None for an alg without a hash.
std::optional<std::string> token_hash(std::string_view alg, const Jwk& key, std::string_view token);

}  // namespace bc::plugins::auth::jose
