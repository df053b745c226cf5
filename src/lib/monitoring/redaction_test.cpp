#include "lib/monitoring/redaction.hpp"

#include <gtest/gtest.h>

namespace bc::monitoring {
namespace {

TEST(Redaction, RemovesCredentialsAndKeepsTheRest) {
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        // Bearer tokens.
        {"Authorization: Bearer eyJhbGciOi.J9x-_~+/=", "Authorization: Bearer [redacted]"},
        {"request failed (bearer abc123) at sync", "request failed (bearer [redacted]) at sync"},
        {"BEARER\tabc", "BEARER\t[redacted]"},
        {"a bearer of bad news", "a bearer [redacted] bad news"},
        {"Bearer", "Bearer"},
        // Queries, fragments and passwords of http(s) URLs.
        {"GET https://api.example.com/v1/items?access_token=abc&x=1 failed",
         "GET https://api.example.com/v1/items?[redacted] failed"},
        {"redirect to HTTP://example.com/cb#id_token=abc", "redirect to HTTP://example.com/cb#[redacted]"},
        {"\"https://example.com/a?b=c#d\"", "\"https://example.com/a?[redacted]#[redacted]\""},
        {"https://user:hunter2@example.com/path", "https://user:[redacted]@example.com/path"},
        {"https://user@example.com/path", "https://user@example.com/path"},
        {"see https://example.com/docs/page.", "see https://example.com/docs/page."},
        {"ftp://example.com/a?b=c", "ftp://example.com/a?b=c"},
        // Key-value pairs.
        {"password=hunter2&user=bob", "password=[redacted]&user=bob"},
        {"db passwd: s3cr3t, retrying", "db passwd: [redacted], retrying"},
        {"client_secret = abc;", "client_secret = [redacted];"},
        {"X-Auth-Token: 9f8e7d", "X-Auth-Token: [redacted]"},
        {"{\"refresh_token\": \"a \\\"quoted\\\" b\", \"id\": 3}", "{\"refresh_token\": \"[redacted]\", \"id\": 3}"},
        {"api.secret='x y'", "api.secret='[redacted]'"},
        {"token=\"unterminated", "token=\"[redacted]"},
        {"token=", "token="},
        {"tokenizer failed at line 3", "tokenizer failed at line 3"},
        {"password reset failed", "password reset failed"},
        // Rules together.
        {"token: Bearer abc", "token: [redacted] [redacted]"},
        {"no credentials here: 42 items", "no credentials here: 42 items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string once = redact_secrets(c.text);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(redact_secrets(once), once);
    }
}

TEST(Redaction, ReachesEveryStringOfAJsonValue) {
    Json value = Json::parse(R"({"url":"https://x.example/?q=1","list":["password=a",3],"token":"plain"})");
    redact_json_strings(value);
    EXPECT_EQ(json::dump(value),
              R"({"url":"https://x.example/?[redacted]","list":["password=[redacted]",3],"token":"[redacted]"})");
}

}  // namespace
}  // namespace bc::monitoring
