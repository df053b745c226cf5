/*
 * Drives Url through its public calls with tables of inputs: parsing that normalises, refusals
 * with their exact message, and references resolved against a base. The calls under test return a
 * Result, so each row asserts its outcome before it reads the value or the error. The rows of a
 * table share one test body, and a trace of the input tells which row broke.
 */
#include "net/http/url.hpp"

#include <gtest/gtest.h>

namespace bc::net::http {
namespace {

TEST(HttpUrl, ParsesAndNormalisesOnce) {
    struct Case {
        std::string_view input;
        std::string_view text;
        std::string_view host;
        std::string_view port;
        std::string_view path;
        std::string_view query;
    };
    // An explicit port goes only when it is the default of its own scheme: 443 is dropped from
    // https and 80 from http, but https with port 80 keeps it. An IPv6 host keeps its brackets.
    const Case cases[] = {
        {"HTTPS://Example.COM/A?b=1#f", "https://example.com/A?b=1#f", "example.com", "", "/A", "b=1"},
        {"https://example.com:443/x", "https://example.com/x", "example.com", "", "/x", ""},
        {"http://127.0.0.1:80", "http://127.0.0.1/", "127.0.0.1", "", "/", ""},
        {"http://127.0.0.1:8080/a/../b", "http://127.0.0.1:8080/b", "127.0.0.1", "8080", "/b", ""},
        {"https://127.0.0.1:80/", "https://127.0.0.1:80/", "127.0.0.1", "80", "/", ""},
        {"http://[::1]:9/", "http://[::1]:9/", "[::1]", "9", "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        // A failed ASSERT returns from the test, so url is not dereferenced without a value, and
        // later rows are not run.
        ASSERT_TRUE(url) << url.error().to_string();
        EXPECT_EQ(url->text(), c.text);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
    }
}

TEST(HttpUrl, RefusesWithClearTexts) {
    // The NUL row gives its length, 11, because a string built from the bare literal would end at
    // the NUL, after nine characters.
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://example.com/", "scheme ftp not supported"},
        {"FILE:///etc/passwd", "scheme file not supported"},
        {"http://", "invalid URL http://: No host part in the URL"},
        {"http://exa mple.com/", "invalid URL http://exa mple.com/: Bad hostname"},
        {"https://example.com:99999/",
         "invalid URL https://example.com:99999/: Port number was not a decimal number between 0 and 65535"},
        {std::string("http://a/\0b", 11), "invalid URL: it holds a NUL byte"},
        {"http://a/" + std::string(max_url_length, 'x'), "URL is longer than 65536 bytes"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.substr(0, 40));
        auto url = Url::parse(input);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().to_string(), expected);
    }
}

TEST(HttpUrl, ResolvesRedirectTargetsAgainstItself) {
    auto base = Url::parse("http://127.0.0.1:8080/a/b?q=1");
    ASSERT_TRUE(base);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"c", "http://127.0.0.1:8080/a/c"},
        {"/root", "http://127.0.0.1:8080/root"},
        {"?z=2", "http://127.0.0.1:8080/a/b?z=2"},
        {"//example.com/x", "http://example.com/x"},
        {"https://Other.example:443/y", "https://other.example/y"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        auto next = base->resolve(reference);
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_EQ(next->text(), expected);
    }
    // The scheme check holds for resolved references too, so a redirect cannot lead out of http
    // and https.
    auto ftp = base->resolve("ftp://example.com/");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().to_string(), "scheme ftp not supported");
    // The base is left as it was.
    EXPECT_EQ(base->text(), "http://127.0.0.1:8080/a/b?q=1");
}

}  // namespace
}  // namespace bc::net::http
