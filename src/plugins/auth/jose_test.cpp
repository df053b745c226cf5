/*
 * Checks the token code against published examples, against freshly generated keys and against
 * tokens it has to refuse. Most signature cases go through verify_text, which parses and verifies
 * in one step and turns the outcome into text, so a table can name the exact error expected.
 * Signatures by generated keys come from TestSigner, whose public half is read back through
 * read_jwk, so key reading is tested along with verification.
 */
#include "plugins/auth/jose.hpp"

#include <gtest/gtest.h>

#include "plugins/auth/test_signer.hpp"

namespace bc::plugins::auth::jose {
namespace {

using testing::TestSigner;

// RFC 7515, A.3: ES256.
constexpr std::string_view es256_jwk = R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
                                       R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
constexpr std::string_view es256_token =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

// RFC 8037, A.4: Ed25519.
constexpr std::string_view ed25519_jwk =
    R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
constexpr std::string_view ed25519_token =
    "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
    "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

Jwk jwk_of(std::string_view text) { return BC_MUST(read_jwk(BC_MUST(json::parse(text)))); }

// Answers "ok" or the message of the first step that failed; a token that does not parse never
// reaches verify.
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
    // The last pair covers the two characters that differ from standard base64: fb ff splits into
    // the values 62, 63 and 60, written "-", "_" and "8".
    const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        EXPECT_EQ(base64url_decode(c.text), c.bytes);
    }
    // "Z" holds only 6 bits, less than a byte. "Zh" has the length of one byte, but its four spare
    // bits are 0001 where "Zg" has zeros, so accepting it would give one byte two spellings.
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
    // The header takes indexes 0 to 19 and the dot 20, so 25 lies in the payload. The new
    // character is still valid base64url, so parsing succeeds and the signature check has to catch
    // the change.
    tampered[25] = tampered[25] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verify_text(tampered, jwk_of(es256_jwk)), "JWS signature does not verify");
    // OpenID Connect Core's hash example (c_hash of its code, the same rule
    // as at_hash) and RFC 7636's S256 example.
    EXPECT_EQ(token_hash("RS256", Jwk{.kty = "RSA"}, "Qcb0Orv1zh30vL1MPRsbm-diHiMwcLyZvn1arpZv-Jxf_11jnpEX3Tgfvk"),
              "LDktKdoQak3Pk0cnXxCltA");
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Jose, EveryAcceptedAlgorithmRoundTrips) {
    struct Case {
        const char* alg;
        const char* kind;
    };
    // The kind fixes the key: each ES algorithm needs its own curve, with ES512 on P-521, while RS
    // and PS share the RSA kind.
    const Case cases[] = {{"RS256", "RSA"},   {"RS512", "RSA"},   {"PS256", "RSA"},   {"PS384", "RSA"},
                          {"ES256", "P-256"}, {"ES384", "P-384"}, {"ES512", "P-521"}, {"EdDSA", "Ed25519"}};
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
    // The expected errors also pin the order of the checks. "none" with its empty signature gets
    // through parsing and is stopped by its alg, and HS256 is refused before the RSA key is
    // considered. The RS256 token carries a real signature, so only the misfit with the EC key can
    // refuse it. The DER signature fails by its length, which is not the raw 64 bytes.
    const Case cases[] = {
        {"two parts", "eyJhbGciOiJSUzI1NiJ9." + payload, &rsa_key, "JWS must have three parts"},
        {"four parts", "a.b.c.d", &rsa_key, "JWS must have three parts"},
        {"bad base64url", "eyJhbGciOiJSUzI1NiJ9=." + payload + ".AA", &rsa_key,
         "invalid JWS header: invalid base64url"},
        {"header not an object", base64url_encode("[1]") + "." + payload + ".AA", &rsa_key,
         "invalid JWS header: not a JSON object"},
        {"alg missing", base64url_encode(R"({"kid":"k"})") + "." + payload + ".AA", &rsa_key, "JWS header has no alg"},
        {"none", base64url_encode(R"({"alg":"none"})") + "." + payload + ".", &rsa_key,
         "unsupported JWS algorithm none"},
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
    // Two of the four entries must drop out: the symmetric one because read_jwk does not support
    // its type, and the last because its use is not "sig", which is checked before its missing
    // numbers matter.
    const Json set = {{"keys", Json::array({{{"kty", "oct"}, {"k", "AAAA"}, {"kid", "h"}},
                                            rsa_jwk,
                                            ec_jwk,
                                            {{"kty", "RSA"}, {"use", "enc"}, {"kid", "x"}}})}};
    auto keys = KeySet::parse(json::dump(set));
    ASSERT_TRUE(keys) << keys.error().to_string();
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_EQ(BC_MUST(keys->select("r1", "RS256"))->kid, "r1");
    // Without a kid, the RSA key that comes first is passed over because its type does not fit
    // ES256.
    EXPECT_EQ(BC_MUST(keys->select(std::nullopt, "ES256"))->kid, "e1");
    // Three ways to miss: a known kid with the wrong key type, an unknown kid, and the kid of the
    // symmetric key that parsing dropped. All of them must give the same message.
    for (const auto& [kid, alg] :
         {std::pair<std::optional<std::string>, std::string>{"r1", "ES256"}, {"gone", "RS256"}, {"h", "HS256"}}) {
        SCOPED_TRACE(alg);
        auto none = keys->select(kid, alg);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().to_string(), no_matching_key);
    }
}

TEST(Jose, RandomTokensAreFreshAndUrlSafe) {
    const auto a = BC_MUST(random_token(32));
    const auto b = BC_MUST(random_token(32));
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 without padding.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

}  // namespace
}  // namespace bc::plugins::auth::jose
