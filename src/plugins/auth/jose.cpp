/*
 * Reads JSON Web Keys into OpenSSL public keys and checks compact signed tokens against them, with
 * helpers for random tokens and hashes. A token first goes through parse_compact, which decodes it
 * but proves nothing; its alg and kid then let KeySet::select find a key, and verify checks the
 * signature with it. The table of curves ties each curve to one algorithm and one length, and both
 * key reading and verification rely on it.
 */
#include "plugins/auth/jose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>

#include "util/base64.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::auth::jose {
namespace {

constexpr std::size_t max_keys = 100;
constexpr std::size_t max_token_bytes = 64 * 1024;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, PkeyFree{}); }

// Reads a required member as raw bytes. A member that is not a string counts as missing, and
// callers can rely on at least one byte.
Result<std::string> member_bytes(const Json& object, const char* name, std::string_view kty) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return fail("invalid {} key: missing {}", kty, name);
    auto bytes = base64url_decode(found->get_ref<const std::string&>());
    if (!bytes) return fail("invalid {} key: {} is not base64url", kty, name);
    if (bytes->empty()) return fail("invalid {} key: {} is empty", kty, name);
    return bytes;
}

std::optional<std::string> optional_text(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The builder refers to the pushed numbers and buffers until OSSL_PARAM_BLD_to_param copies them,
// so the caller's values must stay alive until this call.
Result<std::shared_ptr<EVP_PKEY>> from_params(const char* type, OSSL_PARAM_BLD* bld, std::string_view kty) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return fail("invalid {} key: OpenSSL refused it", kty);
    }
    return share(key);
}

Result<std::shared_ptr<EVP_PKEY>> rsa_key(const Json& object) {
    const auto n = BC_TRY(member_bytes(object, "n", "RSA"));
    const auto e = BC_TRY(member_bytes(object, "e", "RSA"));
    // Sizes are of the decoded bytes: 256 * 8 = 2048 bits. The upper bound also limits the cost of
    // a verification.
    if (n.size() < 256) return fail("invalid RSA key: modulus shorter than 2048 bits");
    if (n.size() > 1024) return fail("invalid RSA key: modulus longer than 8192 bits");
    std::unique_ptr<BIGNUM, BnFree> bn_n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> bn_e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
        return fail("invalid RSA key: out of memory");
    }
    return from_params("RSA", bld.get(), "RSA");
}

// `bytes` is the length of one coordinate and of each half of a signature: 521 bits need 66 bytes,
// as 65 * 8 is only 520.
struct Curve {
    std::string_view jwk_name;
    const char* group;
    std::size_t bytes;
    std::string_view alg;
};
constexpr std::array<Curve, 3> curves = {
    {{"P-256", "prime256v1", 32, "ES256"}, {"P-384", "secp384r1", 48, "ES384"}, {"P-521", "secp521r1", 66, "ES512"}}};

const Curve* curve_named(std::string_view name) {
    for (const auto& c : curves) {
        if (c.jwk_name == name) return &c;
    }
    return nullptr;
}

Result<std::shared_ptr<EVP_PKEY>> ec_key(const Json& object, const Curve& curve) {
    const auto x = BC_TRY(member_bytes(object, "x", "EC"));
    const auto y = BC_TRY(member_bytes(object, "y", "EC"));
    if (x.size() != curve.bytes || y.size() != curve.bytes)
        return fail("invalid EC key: coordinates of the wrong length");
    // The uncompressed point form: the byte 4, then x, then y, so 1 + 32 + 32 = 65 bytes for
    // P-256.
    std::string point = "\x04" + x + y;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
        return fail("invalid EC key: out of memory");
    }
    return from_params("EC", bld.get(), "EC");
}

Result<std::shared_ptr<EVP_PKEY>> ed25519_key(const Json& object) {
    const auto x = BC_TRY(member_bytes(object, "x", "OKP"));
    if (x.size() != 32) return fail("invalid OKP key: x of the wrong length");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(x.data()), x.size());
    if (key == nullptr) return fail("invalid OKP key: OpenSSL refused it");
    return share(key);
}

// Goes by the ending alone, so callers check the name with is_supported_alg first: HS256 would get
// SHA-256 here too. EdDSA gives null.
const EVP_MD* digest_for(std::string_view alg) {
    if (alg.ends_with("256")) return EVP_sha256();
    if (alg.ends_with("384")) return EVP_sha384();
    if (alg.ends_with("512")) return EVP_sha512();
    return nullptr;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return util::base64::encode_url(bytes); }

Result<std::string> base64url_decode(std::string_view text) {
    auto decoded = util::base64::decode(text, util::base64::Alphabet::UrlSafe, util::base64::Padding::Absent);
    if (!decoded) return fail("invalid base64url");
    return decoded;
}

Result<std::string> random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
        return fail("the system's random generator failed");
    }
    auto out = base64url_encode(raw);
    // Wipes the raw bytes; unlike a plain memset, OPENSSL_cleanse is not optimized away. The
    // encoded copy still holds the secret and goes to the caller.
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

std::string s256_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Builds the public key by kty and, for EC and OKP, crv. A missing crv becomes the empty string,
// which ends as an unsupported curve.
Result<Jwk> read_jwk(const Json& object) {
    if (!object.is_object()) return fail("invalid key: not an object");
    Jwk jwk;
    auto kty = optional_text(object, "kty");
    if (!kty) return fail("invalid key: no kty");
    jwk.kty = *kty;
    jwk.kid = optional_text(object, "kid");
    jwk.alg = optional_text(object, "alg");
    jwk.use = optional_text(object, "use");
    if (jwk.kty == "RSA") {
        jwk.key = BC_TRY(rsa_key(object));
    } else if (jwk.kty == "EC") {
        jwk.crv = optional_text(object, "crv").value_or("");
        const Curve* curve = curve_named(jwk.crv);
        if (curve == nullptr) return fail("unsupported curve {}", jwk.crv);
        jwk.key = BC_TRY(ec_key(object, *curve));
    } else if (jwk.kty == "OKP") {
        jwk.crv = optional_text(object, "crv").value_or("");
        if (jwk.crv != "Ed25519") return fail("unsupported curve {}", jwk.crv);
        jwk.key = BC_TRY(ed25519_key(object));
    } else {
        return fail("unsupported key type {}", jwk.kty);
    }
    return jwk;
}

// One unusable key does not spoil the set, as read_jwk's errors are dropped. The result can
// therefore be empty, and select then fails with no_matching_key.
Result<KeySet> KeySet::parse(std::string_view text) {
    auto json = BC_TRY(json::parse(text));
    if (!json.is_object() || !json.contains("keys") || !json["keys"].is_array()) {
        return fail("a key set is an object with an array of keys");
    }
    std::vector<Jwk> keys;
    for (const auto& entry : json["keys"]) {
        // Counts the keys kept so far, so skipped entries do not use up the limit.
        if (keys.size() >= max_keys) break;
        if (entry.is_object() && entry.contains("use") && entry["use"] != "sig") continue;
        auto jwk = read_jwk(entry);
        if (jwk) keys.push_back(std::move(*jwk));  // keys we cannot use are skipped
    }
    return of(std::move(keys));
}

KeySet KeySet::of(std::vector<Jwk> keys) {
    KeySet set;
    set.m_keys = std::move(keys);
    return set;
}

// The first fitting key in set order wins. The pointer leads into m_keys, so the set must outlive
// it.
Result<const Jwk*> KeySet::select(const std::optional<std::string>& kid, std::string_view alg) const {
    for (const auto& key : m_keys) {
        // When a kid is asked for, a key without one does not match either.
        if (kid && key.kid != kid) continue;
        if (key.alg && *key.alg != alg) continue;
        if (!key_fits(key, alg)) continue;
        return &key;
    }
    return fail(std::string(no_matching_key));
}

// Only takes the token apart: the alg is not judged and an empty signature part passes, so the
// payload stays unproven until verify succeeds.
Result<CompactJws> parse_compact(std::string_view token) {
    if (token.size() > max_token_bytes) return fail("JWS exceeds {} bytes", max_token_bytes);
    const auto first = token.find('.');
    // Without a first dot, `second` becomes npos too, so one test covers both cases. For "a.b.c.d"
    // the dots are at 1 and 3, and the search from 4 finds a third at 5.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return fail("JWS must have three parts");
    }
    CompactJws jws;
    auto header_bytes = base64url_decode(token.substr(0, first));
    if (!header_bytes) return fail("invalid JWS header: invalid base64url");
    auto header = json::parse(*header_bytes);
    if (!header || !header->is_object()) return fail("invalid JWS header: not a JSON object");
    jws.header = std::move(*header);
    auto alg = jws.header.find("alg");
    if (alg == jws.header.end() || !alg->is_string()) return fail("JWS header has no alg");
    jws.alg = alg->get<std::string>();
    jws.kid = optional_text(jws.header, "kid");
    auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return fail("invalid JWS payload: invalid base64url");
    jws.payload = std::move(*payload);
    auto signature = base64url_decode(token.substr(second + 1));
    if (!signature) return fail("invalid JWS signature: invalid base64url");
    jws.signature = std::move(*signature);
    // The signature covers the encoded text as received, including the dot. Writing the parsed
    // header out again could give other bytes.
    jws.signing_input = std::string(token.substr(0, second));
    return jws;
}

bool is_supported_alg(std::string_view alg) {
    static constexpr std::array<std::string_view, 10> supported = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                                   "PS512", "ES256", "ES384", "ES512", "EdDSA"};
    for (auto s : supported) {
        if (s == alg) return true;
    }
    return false;
}

// An ES algorithm is bound to its one curve, so ES256 with a P-384 key does not fit. The RS and PS
// branch checks the full name as well, which keeps out "RS1".
bool key_fits(const Jwk& key, std::string_view alg) {
    if (alg.starts_with("RS") || alg.starts_with("PS")) return key.kty == "RSA" && is_supported_alg(alg);
    if (alg.starts_with("ES")) {
        const Curve* curve = curve_named(key.crv);
        return key.kty == "EC" && curve != nullptr && curve->alg == alg;
    }
    if (alg == "EdDSA") return key.kty == "OKP" && key.crv == "Ed25519";
    return false;
}

// The alg comes from the token itself, so it is held against the accepted list and the key's type
// before any cryptography runs.
Result<void> verify(const CompactJws& jws, const Jwk& key) {
    const std::string_view alg = jws.alg;
    if (!is_supported_alg(alg)) return fail("unsupported JWS algorithm {}", alg.substr(0, 32));
    if (!key_fits(key, alg)) return fail("key does not fit {}", alg);
    std::string signature = jws.signature;
    if (alg.starts_with("ES")) {
        // key_fits has shown the curve to be in the table, so the pointer is not null. ES256 needs
        // 2 * 32 = 64 bytes, ES512 2 * 66 = 132.
        const std::size_t half = curve_named(key.crv)->bytes;
        if (signature.size() != 2 * half) return fail("invalid {} signature length", alg);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        BIGNUM* r =
            BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(half), nullptr);
        BIGNUM* s =
            BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data() + half), static_cast<int>(half), nullptr);
        // ECDSA_SIG_set0 takes over r and s only when it succeeds, so here they are still freed
        // one by one; the free calls accept null.
        if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
            ECDSA_SIG_free(sig);
            BN_free(r);
            BN_free(s);
            return fail("JWS signature does not verify");
        }
        // OpenSSL verifies the DER form, so r and s are encoded anew. A null `der` makes
        // i2d_ECDSA_SIG allocate the buffer, which is freed after the copy.
        unsigned char* der = nullptr;
        const int length = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        if (length <= 0) return fail("JWS signature does not verify");
        signature.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 does its own hashing, so OpenSSL wants a null digest for it. The init below fills
    // pctx, which belongs to ctx and is not freed here.
    const EVP_MD* md = alg == "EdDSA" ? nullptr : digest_for(alg);
    if (ctx == nullptr || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.key.get()) != 1) {
        return fail("JWS signature does not verify");
    }
    if (alg.starts_with("PS")) {
        // RSA defaults to PKCS#1 v1.5 padding, which the RS algorithms use. The PS ones need PSS
        // set after the init and before the check, with a salt as long as the digest: 32 bytes for
        // PS256.
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
            return fail("JWS signature does not verify");
        }
    }
    // The one-shot call is needed because Ed25519 has no update and final steps. A wrong signature
    // gives 0 and other errors may be negative, so only 1 counts as verified.
    const int ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(jws.signing_input.data()), jws.signing_input.size());
    if (ok != 1) return fail("JWS signature does not verify");
    return {};
}

std::optional<std::string> token_hash(std::string_view alg, const Jwk& key, std::string_view token) {
    const EVP_MD* md = nullptr;
    // EdDSA does not name its hash, so the key's curve decides. For the other algorithms the key
    // is not looked at.
    if (alg == "EdDSA") {
        if (key.crv == "Ed25519") md = EVP_sha512();
    } else if (is_supported_alg(alg)) {
        md = digest_for(alg);
    }
    if (md == nullptr) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &length, md, nullptr) != 1) return std::nullopt;
    // The digest is halved before encoding: SHA-256 gives 32 bytes, and the first 16 become 22
    // characters.
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length / 2));
}

}  // namespace bc::plugins::auth::jose
