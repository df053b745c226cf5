/*
 * Runs literal addresses through ParsedUrl, web_origin and web_address and compares the results
 * with tables of expected values. The first two tests look at the parsed parts: scheme, host and
 * form-decoded query pairs. The last two look at the text that comes out after normalisation,
 * where an empty optional stands for a refused address. The tests share no state, and each loop
 * names its input through SCOPED_TRACE, so a failure shows which row broke.
 */
#include "util/url/url.hpp"

#include <gtest/gtest.h>

namespace {

using bc::relaunch::url::ParsedUrl;
using bc::relaunch::url::QueryPair;
using bc::relaunch::url::web_address;
using bc::relaunch::url::web_origin;

TEST(LaunchUrl, SchemeAndHost) {
    struct Case {
        const char* text;
        bool parses;
        std::string scheme;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"BRINDLECOURT://Exit", true, "brindlecourt", "Exit"},
        {"brindlecourt:exit", true, "brindlecourt", std::nullopt},
        {"brindlecourt:///exit", true, "brindlecourt", ""},
        {"  https://a.example/x \n", true, "https", "a.example"},
        {"http://[::1]:8080/", true, "http", "[::1]"},
        {"no scheme here", false, "", std::nullopt},
        {"/relative/path", false, "", std::nullopt},
        {"1http://a.example/", false, "", std::nullopt},
        {"https://a.example/\xff", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParsedUrl::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.parses);
        // The assertion above has already matched the outcome to the row, so this skips just the
        // rows expected to be refused.
        if (!parsed) continue;
        EXPECT_EQ(parsed->scheme(), c.scheme);
        EXPECT_EQ(parsed->host(), c.host);
    }
    const auto mixed = ParsedUrl::parse("brindlecourt://NoTiFiCaTiOn?x=1");
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->host_is("notification"));
    // One letter short of the host, so a prefix comparison would be caught here.
    EXPECT_FALSE(mixed->host_is("notificatio"));
    EXPECT_FALSE(ParsedUrl::parse("brindlecourt:notification")->host_is("notification"));
}

TEST(LaunchUrl, QueryPairsAreFormDecoded) {
    // Between them the pairs cover a repeated name, an escaped address as a value, "+" and "%20"
    // both read as spaces, an empty piece between "&&" that yields no pair, a name without "=", a
    // value without a name, and raw characters left unescaped.
    const auto parsed = ParsedUrl::parse(
        "brindlecourt://open?url=&url=https%3A%2F%2Fa.example%2F%3Fq%3D1&a+b=c+d%20e&&flag&=v&"
        "ru=%D0%B6&bad=%FF&raw=ж x");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->query(), (std::vector<QueryPair>{
                                   {"url", ""},
                                   {"url", "https://a.example/?q=1"},
                                   {"a b", "c d e"},
                                   {"flag", ""},
                                   {"", "v"},
                                   {"ru", "ж"},
                                   {"bad", "\uFFFD"},
                                   {"raw", "ж x"},
                               }));
    // The first "url" pair is empty, so the lookup has to move on to the second. "flag" is present
    // but has no value, and gives the same answer as a name that is absent.
    EXPECT_EQ(parsed->param("url"), "https://a.example/?q=1");
    EXPECT_EQ(parsed->param("flag"), std::nullopt);
    EXPECT_EQ(parsed->param("URL"), std::nullopt);
    EXPECT_EQ(parsed->param("missing"), std::nullopt);
}

TEST(LaunchUrl, WebOriginIsSchemeHostAndAnOtherThanDefaultPort) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // The user and password disappear from an origin, whereas web_address keeps them. A port stays
    // when it differs from the scheme's default, as 8080 does for http.
    const Case cases[] = {
        {"HTTPS://A.example:443/x?q#f", "https://a.example"},
        {"http://a.example:8080", "http://a.example:8080"},
        {"https://user:pw@A.example/p", "https://a.example"},
        {"http://[::1]:9/", "http://[::1]:9"},
        {"ftp://a.example/", std::nullopt},
        {"about:blank", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(web_origin(c.text), c.expected);
    }
}

TEST(LaunchUrl, WebAddressNormalisation) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Ports are compared as numbers, so "0443" counts as 443, and 99999 is refused as beyond
    // 65535. In "/a/b/../../c/./d" the two ".." steps undo "b" and "a", leaving "/c/d". An
    // existing escape such as "%41" stays as written, while a stray "%" becomes "%25" and a second
    // "#" becomes "%23".
    const Case cases[] = {
        {"https://EXAMPLE.com", "https://example.com/"},
        {"HTTP://Example.COM:80", "http://example.com/"},
        {"https://a.example:443/x", "https://a.example/x"},
        {"https://a.example:0443/x", "https://a.example/x"},
        {"http://a.example:8080", "http://a.example:8080/"},
        {"http://a.example:/p", "http://a.example/p"},
        {"https://a.example/a/b/../../c/./d", "https://a.example/c/d"},
        {"https://a.example?q=A%41#Frag", "https://a.example/?q=A%41#Frag"},
        {"https://user:pw@A.example/", "https://user:pw@a.example/"},
        {"https://a.example/ж ы", "https://a.example/%D0%B6%20%D1%8B"},
        {"http://[::1]", "http://[::1]/"},
        {"https://a.example/100%", "https://a.example/100%25"},
        {"https://a.example/#a#b", "https://a.example/#a%23b"},
        {"https://a.example/{x}?q=<1>", "https://a.example/%7Bx%7D?q=%3C1%3E"},
        {"https://a.example:99999/", std::nullopt},
        {"ftp://a.example/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"//a.example/", std::nullopt},
        {"/relative", std::nullopt},
        {"https:", std::nullopt},
        {"https://", std::nullopt},
        {"https:a.example", std::nullopt},
        {"https://a%20b.example/", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(web_address(c.text), c.expected);
    }
}

}  // namespace
