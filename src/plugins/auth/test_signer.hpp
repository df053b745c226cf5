/*
 * Makes key pairs with OpenSSL and signs compact JWS with them, so that tests can feed a verifier
 * tokens for RSA, EC and Ed25519 keys. generate returns the private key together with its public
 * JWK, and sign takes the algorithm from the caller's header, not from the key, so the two have to
 * be paired by the caller. ECDSA signatures come out of OpenSSL as DER and are turned into the
 * fixed-width form JWS uses, unless the caller asks for the DER.
 */
#pragma once

// For tests: fresh key pairs, their public JWKs, and compact JWS signing
// (also with a DER ECDSA signature, to check that it is refused).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>

#include "plugins/auth/jose.hpp"
#include "util/json.hpp"

namespace bc::plugins::auth::jose::testing {

struct TestSigner {
    // Copies of a signer share one key; the last copy frees it through EVP_PKEY_free.
    std::shared_ptr<EVP_PKEY> key;
    Json public_jwk;

    // kind must be exactly one of the five names below, since any other leaves raw null for the
    // calls that follow.
    static inline TestSigner generate(std::string_view kind) {
        EVP_PKEY* raw = nullptr;
        if (kind == "RSA") raw = EVP_RSA_gen(2048);
        if (kind == "P-256") raw = EVP_EC_gen("prime256v1");
        if (kind == "P-384") raw = EVP_EC_gen("secp384r1");
        if (kind == "P-521") raw = EVP_EC_gen("secp521r1");
        if (kind == "Ed25519") raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        TestSigner signer{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), Json::object()};
        // Width 0 gives the shortest big-endian form, as a JWK wants for RSA numbers: 65537
        // becomes the bytes 01 00 01, "AQAB". A set width pads with leading zeros, because EC
        // coordinates must keep the curve's full length even when the number is small.
        auto bn_text = [&](const char* name, std::size_t width) {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(raw, name, &bn);
            std::string bytes(width == 0 ? static_cast<std::size_t>(BN_num_bytes(bn)) : width, '\0');
            BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            BN_free(bn);
            return base64url_encode(bytes);
        };
        if (kind == "RSA") {
            signer.public_jwk = {{"kty", "RSA"},
                                 {"n", bn_text(OSSL_PKEY_PARAM_RSA_N, 0)},
                                 {"e", bn_text(OSSL_PKEY_PARAM_RSA_E, 0)}};
        } else if (kind == "Ed25519") {
            std::string x(32, '\0');
            std::size_t length = x.size();
            EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(x.data()), &length);
            signer.public_jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", base64url_encode(x)}};
        } else {
            // Bytes per coordinate are the curve's bits rounded up: 521 bits need 66 bytes.
            const std::size_t width = kind == "P-256" ? 32 : kind == "P-384" ? 48 : 66;
            signer.public_jwk = {{"kty", "EC"},
                                 {"crv", std::string(kind)},
                                 {"x", bn_text(OSSL_PKEY_PARAM_EC_PUB_X, width)},
                                 {"y", bn_text(OSSL_PKEY_PARAM_EC_PUB_Y, width)}};
        }
        return signer;
    }

    // Signs header.payload; ES* as raw R||S unless `der`.
    std::string sign(const Json& header, std::string_view payload, bool der = false) const {
        const std::string alg = header.value("alg", "");
        const std::string input = base64url_encode(json::dump(header)) + "." + base64url_encode(payload);
        // Ed25519 hashes internally and OpenSSL wants a null digest for it. SHA-512 is the
        // fallback, so it also serves a header without "alg".
        const EVP_MD* md = alg == "EdDSA"         ? nullptr
                           : alg.ends_with("256") ? EVP_sha256()
                           : alg.ends_with("384") ? EVP_sha384()
                                                  : EVP_sha512();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        // pctx belongs to ctx and is freed with it, so it gets no free of its own.
        EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get());
        // JWS fixes the PSS salt at the digest's length, 32 bytes for PS256.
        if (alg.starts_with("PS")) {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        }
        std::size_t length = 0;
        // The first call, with no buffer, gives the largest possible size. A DER signature varies
        // in length, so the second call reports the real one and the string is cut to it.
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string signature(length, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        signature.resize(length);
        EVP_MD_CTX_free(ctx);
        if (alg.starts_with("ES") && !der) {
            // DER drops leading zeros and may add a sign byte, so R and S are parsed and padded to
            // half each: ES256 always gives 64 bytes.
            const std::size_t half = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
            // d2i_ECDSA_SIG moves the pointer it is given, so it gets this separate one.
            const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
            std::string raw(2 * half, '\0');
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data() + half),
                         static_cast<int>(half));
            ECDSA_SIG_free(sig);
            signature = raw;
        }
        return input + "." + base64url_encode(signature);
    }
};

}  // namespace bc::plugins::auth::jose::testing
