#include "plugins/auth/jose.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace bc::plugins::auth::jose {
namespace {

// RFC 7515, A.3: ES256.
constexpr std::string_view es256_jwk =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
constexpr std::string_view es256_token =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

// RFC 8037, A.4: Ed25519.
constexpr std::string_view ed25519_jwk = R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
constexpr std::string_view ed25519_token =
    "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
    "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

Jwk jwk_of(std::string_view text) { return BC_MUST(read_jwk(BC_MUST(json::parse(text)))); }

// For tests: a fresh key pair, its public JWK, and compact signing.
struct TestSigner {
    std::shared_ptr<EVP_PKEY> key;
    Json public_jwk;

    static TestSigner generate(std::string_view kind) {
        EVP_PKEY* raw = nullptr;
        if (kind == "RSA") raw = EVP_RSA_gen(2048);
        if (kind == "P-256") raw = EVP_EC_gen("prime256v1");
        if (kind == "P-384") raw = EVP_EC_gen("secp384r1");
        if (kind == "P-521") raw = EVP_EC_gen("secp521r1");
        if (kind == "Ed25519") raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        TestSigner signer{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), Json::object()};
        auto bn_text = [&](const char* name, std::size_t width) {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(raw, name, &bn);
            std::string bytes(width == 0 ? static_cast<std::size_t>(BN_num_bytes(bn)) : width, '\0');
            BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            BN_free(bn);
            return base64url_encode(bytes);
        };
        if (kind == "RSA") {
            signer.public_jwk = {{"kty", "RSA"}, {"n", bn_text(OSSL_PKEY_PARAM_RSA_N, 0)}, {"e", bn_text(OSSL_PKEY_PARAM_RSA_E, 0)}};
        } else if (kind == "Ed25519") {
            std::string x(32, '\0');
            std::size_t length = x.size();
            EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(x.data()), &length);
            signer.public_jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", base64url_encode(x)}};
        } else {
            const std::size_t width = kind == "P-256" ? 32 : kind == "P-384" ? 48 : 66;
            signer.public_jwk = {{"kty", "EC"}, {"crv", std::string(kind)},
                                 {"x", bn_text(OSSL_PKEY_PARAM_EC_PUB_X, width)},
                                 {"y", bn_text(OSSL_PKEY_PARAM_EC_PUB_Y, width)}};
        }
        return signer;
    }

    // Signs header.payload; ES* as raw R||S unless `der`.
    std::string sign(const Json& header, std::string_view payload, bool der = false) const {
        const std::string alg = header.value("alg", "");
        const std::string input = base64url_encode(json::dump(header)) + "." + base64url_encode(payload);
        const EVP_MD* md = alg == "EdDSA" ? nullptr
                           : alg.ends_with("256") ? EVP_sha256()
                           : alg.ends_with("384") ? EVP_sha384()
                                                  : EVP_sha512();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get());
        if (alg.starts_with("PS")) {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        }
        std::size_t length = 0;
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string signature(length, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        signature.resize(length);
        EVP_MD_CTX_free(ctx);
        if (alg.starts_with("ES") && !der) {
            const std::size_t half = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
            const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
            std::string raw(2 * half, '\0');
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data() + half), static_cast<int>(half));
            ECDSA_SIG_free(sig);
            signature = raw;
        }
        return input + "." + base64url_encode(signature);
    }
};

std::string verify_text(std::string_view token, const Jwk& key) {
    auto jws = parse_compact(token);
    if (!jws) return jws.error().to_string();
    auto verified = verify(*jws, key);
    return verified ? "ok" : verified.error().to_string();
}

TEST(Jose, Base64urlWithoutPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        EXPECT_EQ(base64url_decode(c.text), c.bytes);
    }
    for (std::string_view bad : {"Zg==", "Zm9v+", "Z", "Zh", "Zm 9v", "Zm/v"}) {
        SCOPED_TRACE(bad);
        auto decoded = base64url_decode(bad);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().to_string(), "invalid base64url");
    }
}

TEST(Jose, KnownAnswers) {
    EXPECT_EQ(verify_text(es256_token, jwk_of(es256_jwk)), "ok");
    EXPECT_EQ(verify_text(ed25519_token, jwk_of(ed25519_jwk)), "ok");
    // One changed byte of the payload breaks both.
    std::string tampered(es256_token);
    tampered[25] = tampered[25] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verify_text(tampered, jwk_of(es256_jwk)), "JWS signature does not verify");
    // OpenID Connect Core's hash example (c_hash of its code, the same rule
    // as at_hash) and RFC 7636's S256 example.
    EXPECT_EQ(token_hash("RS256", Jwk{.kty = "RSA"}, "Qcb0Orv1zh30vL1MPRsbm-diHiMwcLyZvn1arpZv-Jxf_11jnpEX3Tgfvk"),
              "LDktKdoQak3Pk0cnXxCltA");
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Jose, EveryAcceptedAlgorithmRoundTrips) {
    struct Case {
        const char* alg;
        const char* kind;
    };
    const Case cases[] = {{"RS256", "RSA"}, {"RS512", "RSA"}, {"PS256", "RSA"}, {"PS384", "RSA"}, {"ES256", "P-256"},
                          {"ES384", "P-384"}, {"ES512", "P-521"}, {"EdDSA", "Ed25519"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const auto signer = TestSigner::generate(c.kind);
        const auto key = BC_MUST(read_jwk(signer.public_jwk));
        EXPECT_EQ(verify_text(signer.sign({{"alg", c.alg}}, R"({"sub":"x"})"), key), "ok");
    }
}

TEST(Jose, Refusals) {
    const auto rsa = TestSigner::generate("RSA");
    const auto ec = TestSigner::generate("P-256");
    const auto rsa_key = BC_MUST(read_jwk(rsa.public_jwk));
    const auto ec_key = BC_MUST(read_jwk(ec.public_jwk));
    const std::string payload = base64url_encode(R"({"sub":"x"})");
    struct Case {
        const char* name;
        std::string token;
        const Jwk* key;
        std::string error;
    };
    const Case cases[] = {
        {"two parts", "eyJhbGciOiJSUzI1NiJ9." + payload, &rsa_key, "JWS must have three parts"},
        {"four parts", "a.b.c.d", &rsa_key, "JWS must have three parts"},
        {"bad base64url", "eyJhbGciOiJSUzI1NiJ9=." + payload + ".AA", &rsa_key, "invalid JWS header: invalid base64url"},
        {"header not an object", base64url_encode("[1]") + "." + payload + ".AA", &rsa_key,
         "invalid JWS header: not a JSON object"},
        {"alg missing", base64url_encode(R"({"kid":"k"})") + "." + payload + ".AA", &rsa_key, "JWS header has no alg"},
        {"none", base64url_encode(R"({"alg":"none"})") + "." + payload + ".", &rsa_key, "unsupported JWS algorithm none"},
        {"HS256", base64url_encode(R"({"alg":"HS256"})") + "." + payload + ".AAAA", &rsa_key,
         "unsupported JWS algorithm HS256"},
        {"RS256 over an EC key", rsa.sign({{"alg", "RS256"}}, "{}"), &ec_key, "key does not fit RS256"},
        {"DER ES256 signature", ec.sign({{"alg", "ES256"}}, "{}", true), &ec_key, "invalid ES256 signature length"},
        {"ES384 with a P-256 key", base64url_encode(R"({"alg":"ES384"})") + "." + payload + ".AA", &ec_key,
         "key does not fit ES384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_text(c.token, *c.key), c.error);
    }
}

TEST(Jose, KeySetSelectsByKidAndType) {
    const auto rsa = TestSigner::generate("RSA");
    const auto ec = TestSigner::generate("P-256");
    Json rsa_jwk = rsa.public_jwk;
    rsa_jwk["kid"] = "r1";
    Json ec_jwk = ec.public_jwk;
    ec_jwk["kid"] = "e1";
    const Json set = {{"keys", Json::array({{{"kty", "oct"}, {"k", "AAAA"}, {"kid", "h"}}, rsa_jwk, ec_jwk,
                                            {{"kty", "RSA"}, {"use", "enc"}, {"kid", "x"}}})}};
    auto keys = KeySet::parse(json::dump(set));
    ASSERT_TRUE(keys) << keys.error().to_string();
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_EQ(BC_MUST(keys->select("r1", "RS256"))->kid, "r1");
    EXPECT_EQ(BC_MUST(keys->select(std::nullopt, "ES256"))->kid, "e1");
    for (const auto& [kid, alg] : {std::pair<std::optional<std::string>, std::string>{"r1", "ES256"},
                                   {"gone", "RS256"}, {"h", "HS256"}}) {
        SCOPED_TRACE(alg);
        auto none = keys->select(kid, alg);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().to_string(), no_matching_key);
    }
}

TEST(Jose, RandomTokensAreFreshAndUrlSafe) {
    const auto a = BC_MUST(random_token(32));
    const auto b = BC_MUST(random_token(32));
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace bc::plugins::auth::jose
