#include "platform/cef/url_display/url_display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bc::platform::cef {
namespace {

TEST(SecurityDisplay, ShowsSchemeHostAndOnlyANonDefaultPort) {
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    const Case cases[] = {
        {"https://example.com", "https://example.com"},
        {"HTTPS://Example.COM/path?q=1#frag", "https://example.com"},
        {"  https://exa\tmple.com\n ", "https://example.com"},
        {"http:example.com", "http://example.com"},
        {"http:\\\\example.com\\x", "http://example.com"},
        {"http://example.com:80", "http://example.com"},
        {"http://example.com:0080/", "http://example.com"},
        {"http://example.com:", "http://example.com"},
        {"http://example.com:8080", "http://example.com:8080"},
        {"http://example.com:443", "http://example.com:443"},
        {"https://example.com:443", "https://example.com"},
        {"https://example.com:8443/a", "https://example.com:8443"},
        {"https://example.com:80", "https://example.com:80"},
        {"ws://example.com:80", "ws://example.com"},
        {"ws://example.com:443", "ws://example.com:443"},
        {"wss://example.com:443", "wss://example.com"},
        {"wss://example.com:8443", "wss://example.com:8443"},
        {"ftp://example.com:21", "ftp://example.com"},
        {"ftp://example.com:2121", "ftp://example.com:2121"},
        {"http://example.com:65535", "http://example.com:65535"},
        {"http://example.com.", "http://example.com."},
        {"http://%65xample.com", "http://example.com"},
        // User information never shows; the host follows the last "@".
        {"https://user:pass@example.com/p", "https://example.com"},
        {"https://a@b:c@example.com:8443", "https://example.com:8443"},
        {"https://@example.com", "https://example.com"},
        {"https://example.com/@evil.com", "https://example.com"},
        // Addresses.
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://0x7f.1", "http://127.0.0.1"},
        {"http://2130706433", "http://127.0.0.1"},
        {"http://0300.0250.0.1", "http://192.168.0.1"},
        {"http://192.168.0.1.", "http://192.168.0.1"},
        {"http://[2001:DB8:0:0:0:0:0:1]:8080/x", "http://[2001:db8::1]:8080"},
        {"http://[::1]:80", "http://[::1]"},
        {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
        {"https://[::ffff:192.0.2.1]", "https://[::ffff:c000:201]"},
        {"https://user@[::]", "https://[::]"},
        // A blob URL shows the origin it was made under.
        {"blob:https://example.com:8443/0b8e-11", "https://example.com:8443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cef_format_url_for_security_display(c.url), c.shown);
    }
}

TEST(SecurityDisplay, ShowsUnicodeHostsOnlyWhenTheSpoofCheckerPassesThem) {
    struct Case {
        std::string_view url;
        std::string_view shown;
        std::string_view why;
    };
    const Case cases[] = {
        {"https://münchen.de", "https://münchen.de", "all Latin"},
        {"https://MÜNCHEN.de:8443", "https://münchen.de:8443", "mapped to lower case"},
        {"https://xn--mnchen-3ya.de", "https://münchen.de", "punycode of a safe name"},
        {"https://faß.de", "https://faß.de", "non-transitional: ß is kept"},
        {"https://пример.рф", "https://пример.рф", "all Cyrillic"},
        {"https://xn--e1afmkfd.xn--p1ai/", "https://пример.рф", "punycode of an all-Cyrillic name"},
        {"https://аpple.com", "https://xn--pple-43d.com", "Cyrillic а among Latin letters"},
        {"https://xn--pple-43d.com", "https://xn--pple-43d.com", "punycode of the mixed look-alike"},
        {"https://аррӏе.com", "https://xn--80ak6aa92e.com", "Cyrillic letters spelling a Latin name"},
        {"https://аррӏе.рф", "https://аррӏе.рф", "the same letters under a Cyrillic domain"},
        {"https://аpple.münchen.de", "https://xn--pple-43d.xn--mnchen-3ya.de", "one unsafe label keeps all ASCII"},
        {"https://xn--80ak6aa92e.xn--p1ai", "https://аррӏе.рф", "punycode under a Cyrillic domain"},
        {"https://例え.テスト", "https://例え.テスト", "Han with Katakana"},
        {"https://ωmega.com", "https://xn--mega-fpd.com", "Greek ω among Latin letters"},
        {"https://xn--ls8h.la", "https://xn--ls8h.la", "an emoji is no recommended character"},
        {"https://ｅｘａｍｐｌｅ.com", "https://example.com", "full-width letters map to ASCII"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(cef_format_url_for_security_display(c.url), c.shown);
    }
}

TEST(HttpOriginAscii, IsTheSerialisedOriginWithTheHostInItsAsciiForm) {
    struct Case {
        std::string_view url;
        std::string_view origin;
        std::string_view why;
    };
    const Case cases[] = {
        {"https://münchen.de/path?q#f", "https://xn--mnchen-3ya.de", "a safe IDN still compares in ASCII"},
        {"https://MÜNCHEN.de:8443/", "https://xn--mnchen-3ya.de:8443", "mapped to lower case, port kept"},
        {"https://m%C3%BCnchen.de/", "https://xn--mnchen-3ya.de", "a percent-escaped host is decoded first"},
        {"https://XN--MNCHEN-3YA.de", "https://xn--mnchen-3ya.de", "punycode in capitals"},
        {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai", "all Cyrillic"},
        {"https://аpple.com", "https://xn--pple-43d.com", "a look-alike"},
        {"https://faß.de", "https://xn--fa-hia.de", "non-transitional: ß is kept"},
        {"https://ｅｘａｍｐｌｅ.com:443", "https://example.com", "full-width letters, default port"},
        {"http://0x7f.1:8080/", "http://127.0.0.1:8080", "an IPv4 address in another form"},
        {"http://[0:0::1]/", "http://[::1]", "an IPv6 address in its shortest form"},
        {"http://user:pw@Example.COM/", "http://example.com", "user information left out"},
        {"wss://example.com/", "", "only http and https"},
        {"blob:https://example.com/uuid", "", "no blob"},
        {"https://exa mple.com/", "", "a forbidden host character"},
        {"https://xn--a.com/", "", "a label ICU refuses"},
        {"https://ex%FFample.com/", "", "a host that is not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(http_origin_ascii(c.url), c.origin);
    }
}

TEST(SecurityDisplay, GivesNothingWhereItCannotFormat) {
    const std::string_view cases[] = {
        "",
        "   ",
        "example.com",
        "://example.com",
        "1http://example.com",
        "\xff\xfe",
        "http://",
        "http:///",
        "https://:443",
        "https://user@",
        "https://user@/path",
        "http://example.com:65536",
        "http://example.com:8o",
        "http://example.com:-1",
        "http://exa mple.com",
        "http://exa%zzmple.com",
        "http://a%00b.com",
        "http://a%2540b.com",
        "https://xn--a.com",
        "http://a<b.com",
        "http://\xC3\x28.com",
        "http://%C3%28.com",
        "http://256.0.0.1",
        "http://1.2.3.4.5",
        "http://example.1",
        "http://0x1g.com.1",
        "http://[::1",
        "http://[1::2::3]",
        "http://[fe80::1%25eth0]",
        "http://[::1]x",
        "http://[1:2:3:4:5:6:7:1.2.3.4]",
        "http://[::1.2.3.04]",
        "file:///etc/passwd",
        "file://server/share",
        "about:blank",
        "data:text/html,hi",
        "javascript:alert(1)",
        "chrome://settings",
        "foo://example.com",
        "filesystem:https://example.com/temporary/x",
        "blob:file:///x",
        "blob:blob:https://example.com/x",
        "blob:ws://example.com/x",
    };
    for (std::string_view url : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(cef_format_url_for_security_display(url), "");
    }
}

TEST(SecurityDisplay, ReadsAUrlOfTheLongestLengthAndRefusesLongerInput) {
    std::string longest = "https://example.com:8443/";
    longest.append(2 * 1024 * 1024 - longest.size(), 'a');
    EXPECT_EQ(cef_format_url_for_security_display(longest), "https://example.com:8443");

    std::string too_long = "https://example.com/";
    too_long.append(kMaxUrlDisplayInputBytes + 1 - too_long.size(), 'a');
    EXPECT_EQ(cef_format_url_for_security_display(too_long), "");
}

TEST(UriDecode, DecodesSafeCharactersAndKeepsTheRestAsWritten) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
        std::string_view why;
    };
    const Case cases[] = {
        {"%C3%A9", "é", "two-byte UTF-8"},
        {"%c3%a9", "é", "lower-case hex"},
        {"/a%20b/%D0%BF", "/a%20b/п", "a path piece"},
        {"q=%D0%B4%26x", "q=д%26x", "a query piece"},
        {"%F0%9F%98%80", "😀", "four-byte UTF-8"},
        {"%41%62%7e%2D%2E%5F", "Ab~-._", "unreserved ASCII"},
        {"%21%24%27%28%29%2A%2C%3A%3B%40%5B%5D", "!$'()*,:;@[]", "symbols that keep a URL's meaning"},
        {"%22%3C%3E%60%7B%7C%7D%5E", "\"<>`{|}^", "symbols browsers would escape again"},
        {"п%20", "п%20", "literal text is copied"},
        {"a+b", "a+b", "plus is no space"},
        // Escapes that change a URL's meaning or its reading stay.
        {"%20%2F%2f%5C%3F%23%25%26%2B%3D", "%20%2F%2f%5C%3F%23%25%26%2B%3D", "reserved escapes"},
        {"%2541", "%2541", "a kept %25 starts no second escape"},
        {"%00%0A%0d%1F%7F", "%00%0A%0d%1F%7F", "C0 controls and DEL"},
        {"%C2%80%C2%85%C2%9F", "%C2%80%C2%85%C2%9F", "C1 controls"},
        {"%E2%80%AE%E2%80%AA%E2%81%A6%E2%81%A9", "%E2%80%AE%E2%80%AA%E2%81%A6%E2%81%A9", "bidi controls"},
        {"%E2%80%8E%E2%80%8F%D8%9C", "%E2%80%8E%E2%80%8F%D8%9C", "direction marks"},
        {"%E2%80%8B%E2%80%8D%EF%BB%BF%C2%AD", "%E2%80%8B%E2%80%8D%EF%BB%BF%C2%AD", "zero-width and soft hyphen"},
        {"%C2%A0%E3%80%80%E2%80%A8%E2%80%A9", "%C2%A0%E3%80%80%E2%80%A8%E2%80%A9", "spaces and separators"},
        {"%E3%85%A4%E2%A0%80%CD%8F", "%E3%85%A4%E2%A0%80%CD%8F", "blank-looking letters"},
        {"%F0%9F%94%92%F0%9F%9B%A1", "%F0%9F%94%92%F0%9F%9B%A1", "padlock and shield"},
        {"%EE%80%80%EF%B7%90%EF%BF%BF", "%EE%80%80%EF%B7%90%EF%BF%BF", "private use and noncharacters"},
        {"%F3%A0%80%81", "%F3%A0%80%81", "a tag character"},
        // Ill-formed UTF-8 stays as written, escape by escape.
        {"%C0%AF", "%C0%AF", "overlong slash"},
        {"%E0%80%AF", "%E0%80%AF", "overlong three-byte slash"},
        {"%ED%A0%80", "%ED%A0%80", "a surrogate"},
        {"%F4%90%80%80", "%F4%90%80%80", "above U+10FFFF"},
        {"%C3", "%C3", "a lead byte alone"},
        {"%A9", "%A9", "a continuation byte alone"},
        {"%C3%28", "%C3(", "a lead byte before ASCII"},
        {"%E2%82%C3%A9", "%E2%82é", "a cut sequence before a whole one"},
        {"%C3\xA9", "%C3\xA9", "an escape joins no literal byte"},
        // Malformed escapes.
        {"%G1", "%G1", "not hex"},
        {"%4", "%4", "one digit"},
        {"abc%", "abc%", "a trailing percent sign"},
        {"%%41", "%A", "a percent sign before an escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(cef_uridecode(c.text, true, unescape_rule::kNormal), c.decoded);
    }
}

TEST(UriDecode, FurtherRulesWidenWhatIsDecodedButNeverControls) {
    using namespace unescape_rule;
    static_assert(kNormal == 1, "the engine's normal rule is value 1");
    struct Case {
        std::string_view text;
        bool convert_to_utf8;
        int rule;
        std::string_view decoded;
    };
    constexpr int kAll =
        kNormal | kSpaces | kPathSeparators | kUrlSpecialCharsExceptPathSeparators | kReplacePlusWithSpace;
    const Case cases[] = {
        {"%41%C3%A9", true, kNone, "%41%C3%A9"},
        {"%41%C3%A9", false, kNormal, "A%C3%A9"},
        {"a%20b", true, kNormal | kSpaces, "a b"},
        {"%2F%5c%20", true, kNormal | kPathSeparators, "/\\%20"},
        {"%23%25%26%2B%3D%3F%2F", true, kNormal | kUrlSpecialCharsExceptPathSeparators, "#%&+=?%2F"},
        {"%2541", true, kNormal | kUrlSpecialCharsExceptPathSeparators, "%41"},
        {"a+b%2B", true, kNormal | kReplacePlusWithSpace, "a b%2B"},
        {"%2F", true, kSpaces, "%2F"},
        {"%20", true, kSpaces, " "},
        {"%00%0A%7F%C2%85%E2%80%AE+", true, kAll, "%00%0A%7F%C2%85%E2%80%AE "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " rule " << c.rule << " utf8 " << c.convert_to_utf8);
        EXPECT_EQ(cef_uridecode(c.text, c.convert_to_utf8, c.rule), c.decoded);
    }
}

TEST(UriDecode, DecodesLongPiecesAndLeavesLongerInputAsWritten) {
    std::string piece;
    while (piece.size() + 6 <= 2 * 1024 * 1024) piece += "%C3%A9";
    const std::string decoded = cef_uridecode(piece, true, unescape_rule::kNormal);
    ASSERT_EQ(decoded.size(), piece.size() / 3);
    EXPECT_EQ(decoded.substr(0, 4), "éé");

    std::string too_long = "%41";
    too_long.append(kMaxUrlDisplayInputBytes, 'a');
    EXPECT_EQ(cef_uridecode(too_long, true, unescape_rule::kNormal), too_long);
}

}  // namespace
}  // namespace bc::platform::cef
