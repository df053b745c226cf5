/*
 * Tests the URL pattern compiler with tables of cases: what a pattern turns into, which parsed
 * URLs it admits, and which texts are refused for which reason. Each row runs under a scoped trace
 * that shows its pattern, so a failure inside the loop points to its row. URLs are given already
 * split, in the form UrlParts asks for, so no URL parser takes part.
 */
#include "platform/shell/url_pattern/url_pattern.hpp"

#include <gtest/gtest.h>

namespace bc::platform::shell {
namespace {

using Part = UrlPattern::Part;

// User name and password stay empty, which the "*" that parse sets for both still matches. Paths
// are passed with their leading slash, because the pathname pattern holds it too.
UrlParts parts(std::string_view protocol, std::string_view host, std::string_view port, std::string_view path,
               std::string_view search = "", std::string_view hash = "") {
    return UrlParts{protocol, "", "", host, port, path, search, hash};
}

TEST(UrlPattern, TheScopeFormsWidenAsTheTableMeansThem) {
    struct Case {
        std::string_view pattern;
        std::string_view protocol, hostname, port, pathname, search, hash;
    };
    const Case cases[] = {
        {"https://*", "https", "*", "", "*", "*", "*"},
        {"http://127.0.0.1:*/*", "http", "127.0.0.1", "*", "/*", "*", "*"},
        {"HTTPS://Example.COM/", "https", "example.com", "", "*", "*", "*"},
        {"https://example.com:443/a?#", "https", "example.com", "", "/a", "*", "*"},
        {"http://h:8080/p?q=1#top", "http", "h", "8080", "/p", "q=1", "top"},
        {"http://h/p#x?y", "http", "h", "", "/p", "*", "x?y"},
        {"http://[::1]:*/", "http", "[::1]", "*", "*", "*", "*"},
        {"http://h/a\\*b", "http", "h", "", "/a*b", "*", "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto pattern = UrlPattern::parse(c.pattern);
        // Ends the test at a pattern that does not parse, as the lines below would read a value
        // that is not there.
        ASSERT_TRUE(pattern) << pattern.error().to_string();
        EXPECT_EQ(pattern->part(Part::Protocol), c.protocol);
        EXPECT_EQ(pattern->part(Part::Username), "*");
        EXPECT_EQ(pattern->part(Part::Password), "*");
        EXPECT_EQ(pattern->part(Part::Hostname), c.hostname);
        EXPECT_EQ(pattern->part(Part::Port), c.port);
        EXPECT_EQ(pattern->part(Part::Pathname), c.pathname);
        EXPECT_EQ(pattern->part(Part::Search), c.search);
        EXPECT_EQ(pattern->part(Part::Hash), c.hash);
    }
}

TEST(UrlPattern, MatchesParsedUrlParts) {
    struct Case {
        std::string_view pattern;
        UrlParts url;
        bool admitted;
        std::string_view why;
    };
    const Case cases[] = {
        {"https://*", parts("https", "example.com", "", "/a/b", "q=1", "f"), true, "any host, path, query, hash"},
        {"https://*", parts("https", "127.0.0.1", "", "/"), true, "an address is a host too"},
        {"https://*", parts("https", "example.com", "8443", "/"), false, "not the default port"},
        {"https://*", parts("http", "example.com", "", "/"), false, "another scheme"},
        {"http://127.0.0.1:*/*", parts("http", "127.0.0.1", "", "/"), true, "no port"},
        {"http://127.0.0.1:*/*", parts("http", "127.0.0.1", "5173", "/x/y", "a"), true, "any port and path"},
        {"http://127.0.0.1:*/*", parts("http", "localhost", "5173", "/"), false, "a loopback name is another host"},
        {"http://127.0.0.1:*/*", parts("http", "127.0.0.2", "", "/"), false, "another address"},
        {"http://127.0.0.1:*/*", parts("https", "127.0.0.1", "", "/"), false, "https is another scheme"},
        {"http://h/a*c*e", parts("http", "h", "", "/abcde"), true, "wildcards in the middle"},
        {"http://h/a*c*e", parts("http", "h", "", "/ace"), true, "a wildcard matches the empty text"},
        {"http://h/a*c*e", parts("http", "h", "", "/acex"), false, "the last run ends the text"},
        {"http://h/a*aa", parts("http", "h", "", "/aa"), false, "runs do not overlap"},
        {"http://h/Case", parts("http", "h", "", "/case"), false, "paths are case-sensitive"},
        {"http://h/a\\*b", parts("http", "h", "", "/axb"), false, "an escaped star is literal"},
        {"http://h/a\\*b", parts("http", "h", "", "/a*b"), true, "an escaped star matches itself"},
        {"http://h:80/", parts("http", "h", "", "/"), true, "an explicit default port is no port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({})", c.pattern, c.why));
        auto pattern = UrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << pattern.error().to_string();
        EXPECT_EQ(pattern->matches(c.url), c.admitted);
    }
}

TEST(UrlPattern, RefusesEveryOtherForm) {
    // The first offending unit decides the reason: "{a}?" stops at the brace before its "?" is
    // looked at, and the regular expression group at its parenthesis before the "+". The text is a
    // std::string because the last row is built at run time; with its 9-byte prefix it has 2057
    // bytes, past the limit of 2048.
    const std::pair<std::string, std::string_view> cases[] = {
        {"https://:host", "named groups are not supported"},
        {"https://*/:id", "named groups are not supported"},
        {"https://*/(\\d+)", "regular expression groups are not supported"},
        {"https://*/{a}?", "groups are not supported"},
        {"https://*/a+", "modifiers are not supported"},
        {"https://*/*?", "modifiers are not supported"},
        {"https://user@*", "user names and passwords are not supported"},
        {"mailto:*", "a pattern without \"//\" and a host is not supported"},
        {"*", "it names no scheme"},
        {"https:///path", "it names no host"},
        {"http://h:8a/", "its port is not a number"},
        {"ht_tp://h/", "its scheme holds a character a scheme cannot"},
        {"http://[::1/", "an IPv6 host is not closed by \"]\""},
        {"http://h/a b", "it holds a space or control character"},
        {"http://h/\\", "it ends with a lone backslash"},
        {"http://h/" + std::string(max_url_pattern_length, 'a'), "it is longer than 2048 bytes"},
    };
    for (const auto& [text, why] : cases) {
        // Cut short, as the last row would otherwise fill the trace.
        SCOPED_TRACE(text.substr(0, 40));
        auto pattern = UrlPattern::parse(text);
        ASSERT_FALSE(pattern);
        // The whole message is compared. The pattern in it is cut to 200 bytes, as parse does,
        // which matters for the last row.
        EXPECT_EQ(pattern.error().to_string(), fmt::format("invalid url pattern {}: {}", text.substr(0, 200), why));
    }
}

}  // namespace
}  // namespace bc::platform::shell
