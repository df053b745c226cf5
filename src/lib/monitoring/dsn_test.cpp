#include "lib/monitoring/dsn.hpp"

#include <gtest/gtest.h>

#include "lib/monitoring/transport.hpp"

namespace bc::monitoring {
namespace {

TEST(Dsn, ParsesTheEndpointsWeAccept) {
    const struct {
        std::string_view text;
        Dsn expected;
        std::string_view envelope_url;
    } cases[] = {
        {"https://0123456789abcdef0123456789abcdef@errors.example.com/4500000000000001",
         {"https", "0123456789abcdef0123456789abcdef", "errors.example.com", "4500000000000001"},
         "https://errors.example.com/api/4500000000000001/envelope/"},
        {"https://k1@errors.example.com:8443/7",
         {"https", "k1", "errors.example.com:8443", "7"},
         "https://errors.example.com:8443/api/7/envelope/"},
        {"http://k@127.0.0.1:40123/42",
         {"http", "k", "127.0.0.1:40123", "42"},
         "http://127.0.0.1:40123/api/42/envelope/"},
        {"http://k@localhost/1", {"http", "k", "localhost", "1"}, "http://localhost/api/1/envelope/"},
        {"http://k@[::1]:9000/1", {"http", "k", "[::1]:9000", "1"}, "http://[::1]:9000/api/1/envelope/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dsn = parse_dsn(c.text);
        ASSERT_TRUE(dsn) << dsn.error().to_string();
        EXPECT_EQ(*dsn, c.expected);
        EXPECT_EQ(dsn->to_string(), c.text);
        EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
    }
}

TEST(Dsn, RefusesMalformedTextAndPlainHttpToOtherHosts) {
    const struct {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"errors.example.com/1", "invalid DSN: no scheme"},
        {"ftp://k@errors.example.com/1", "invalid DSN: unsupported scheme"},
        {"https://errors.example.com/1", "invalid DSN: no public key"},
        {"https://@errors.example.com/1", "invalid DSN: malformed public key"},
        {"https://k:secret@errors.example.com/1", "invalid DSN: malformed public key"},
        {"https://k@errors.example.com", "invalid DSN: no project id"},
        {"https://k@errors.example.com/", "invalid DSN: malformed project id"},
        {"https://k@errors.example.com/12a", "invalid DSN: malformed project id"},
        {"https://k@errors.example.com/1/2", "invalid DSN: malformed project id"},
        {"https://k@/1", "invalid DSN: malformed host"},
        {"https://k@errors.example.com:/1", "invalid DSN: malformed host"},
        {"https://k@errors.example.com:1234567/1", "invalid DSN: malformed host"},
        {"https://k@exa mple.com/1", "invalid DSN: malformed host"},
        {"http://k@errors.example.com/1", "invalid DSN: http is allowed only for a loopback host"},
        {"http://k@127.0.0.1.example.com/1", "invalid DSN: http is allowed only for a loopback host"},
        {"http://k@localhost.example.com:80/1", "invalid DSN: http is allowed only for a loopback host"},
        {"http://k@10.0.0.1/1", "invalid DSN: http is allowed only for a loopback host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dsn = parse_dsn(c.text);
        ASSERT_FALSE(dsn);
        EXPECT_EQ(dsn.error().to_string(), c.error);
    }
}

TEST(Dsn, FormsTheTextFromTheThreeSettings) {
    EXPECT_EQ(form_dsn("k", "errors.example.com", "1"), "https://k@errors.example.com/1");
    EXPECT_EQ(form_dsn("k", "https://errors.example.com", "1"), "https://k@errors.example.com/1");
    EXPECT_EQ(form_dsn("k", "http://127.0.0.1:5000", "1"), "http://k@127.0.0.1:5000/1");
}

TEST(Dsn, AuthHeaderNamesProtocolClientAndKey) {
    const auto dsn = parse_dsn("https://abc@errors.example.com/1");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(Transport::auth_header(*dsn),
              "Sentry sentry_version=7, sentry_client=brindlecourt-native/0.7.62, sentry_key=abc");
}

}  // namespace
}  // namespace bc::monitoring
