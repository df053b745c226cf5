/*
 * Runs decode over two tables: URLs with the type and bytes they must give, and refusals with
 * their exact text and code. Plain assertions after the second table cover the length limit from
 * its accepted side and the scheme check by itself.
 */
#include "util/data_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bc::util::data_url {
namespace {

TEST(DataUrl, TypesAndBytesAsBrowsersReadThem) {
    struct Case {
        // A std::string rather than a C string, because the last row holds a NUL byte.
        std::string url;
        std::string type;
        std::string body;
    };
    // Rows with a broken escape, such as "a%2" and "a%zzb%41", expect it back unchanged. "YR=="
    // has surplus bits set after its only byte and still gives "a". In the last row the explicit
    // 18 is the 16 characters up to the comma plus two data bytes; without it the string would end
    // at the NUL.
    const Case cases[] = {
        {"data:text/plain,hello3", "text/plain", "hello3"},
        {"DATA:text/html,<p>a/b</p>", "text/html", "<p>a/b</p>"},
        {"data:,", "text/plain;charset=US-ASCII", ""},
        {"data:;charset=utf-8,%C3%A9", "text/plain;charset=utf-8", "\xc3\xa9"},
        {"data: text/plain ,a%2", "text/plain", "a%2"},
        {"data:text/plain,a%zzb%41", "text/plain", "a%zzbA"},
        {"data:text/plain,a,b#frag", "text/plain", "a,b"},
        {"data:application/octet-stream;base64,aGVsbG8=", "application/octet-stream", "hello"},
        {"data:application/octet-stream;base64,aGVsbG8", "application/octet-stream", "hello"},
        {"data:;BASE64,aGV sb\nG8=", "text/plain;charset=US-ASCII", "hello"},
        {"data:text/plain;  base64,YR==", "text/plain", "a"},
        {"data:x/y;base64,aGVs%62G8%3D", "x/y", "hello"},
        {"data:text/plain;charset=x;base64,", "text/plain;charset=x", ""},
        {"data:text/plain;base64x,YQ", "text/plain;base64x", "YQ"},
        {std::string("data:text/plain,\0\x01", 18), "text/plain", std::string("\0\x01", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto decoded = decode(c.url, 1024);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(decoded->media_type, c.type);
        EXPECT_EQ(decoded->body, c.body);
    }
}

TEST(DataUrl, RefusalsNameTheRuleNotTheText) {
    const std::string long_url = "data:text/plain," + std::string(100, 's');
    struct Case {
        std::string url;
        std::string error;
        // Left empty for refusals that carry no code; only the missing comma has one.
        std::string_view code = {};
    };
    const Case cases[] = {
        {"https://a.test/x", "not a data URL"},
        {"dat", "not a data URL"},
        {"data:text/plain;base64", "a data URL without a \",\"", no_comma_code},
        {"data:text/plain#x,y", "a data URL without a \",\"", no_comma_code},
        {"data:;base64,a", "the data of a data URL is not base64"},
        {"data:;base64,ab=c", "the data of a data URL is not base64"},
        {"data:;base64,a===", "the data of a data URL is not base64"},
        {"data:;base64,a$bc", "the data of a data URL is not base64"},
        {long_url, "a data URL of 116 bytes is over 115 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The limit is one below long_url's length: 16 characters of prefix plus 100 of data make
        // 116.
        const auto decoded = decode(c.url, 115);
        ASSERT_FALSE(decoded);
        // Comparing the full text also shows that no part of the URL leaks into it.
        EXPECT_EQ(decoded.error().to_string(), c.error);
        EXPECT_EQ(decoded.error().code(), c.code);
    }
    // Exactly 115 bytes is still accepted.
    EXPECT_TRUE(decode(long_url.substr(0, 115), 115));
    EXPECT_TRUE(is_data_url("Data:x"));
    EXPECT_FALSE(is_data_url("data"));
}

}  // namespace
}  // namespace bc::util::data_url
