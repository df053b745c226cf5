#include "util/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bc::util::base64 {
namespace {

TEST(Base64, EncodesBothAlphabets) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\0\0", 2), "AAA=", "AAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(encode(c.bytes), c.standard);
        EXPECT_EQ(encode_url(c.bytes), c.url);
        auto standard = decode(c.standard, Alphabet::Standard, Padding::Required);
        ASSERT_TRUE(standard) << standard.error().to_string();
        EXPECT_EQ(*standard, c.bytes);
        auto url = decode(c.url, Alphabet::UrlSafe, Padding::Absent);
        ASSERT_TRUE(url) << url.error().to_string();
        EXPECT_EQ(*url, c.bytes);
        // Appended after what the buffer holds: the room made is exactly the bytes.
        std::string appended = "head";
        ASSERT_TRUE(decode_append(appended, c.standard, Alphabet::Standard, Padding::Required));
        EXPECT_EQ(appended, "head" + c.bytes);
    }
}

TEST(Base64, RefusesEveryTextThatIsNotTheOneEncodingOfItsBytes) {
    struct Case {
        std::string text;
        Alphabet alphabet;
        Padding padding;
        std::string error;
    };
    const Case cases[] = {
        {"Zg", Alphabet::Standard, Padding::Required, "missing padding"},
        {"Zm8", Alphabet::Standard, Padding::Required, "missing padding"},
        {"Zh==", Alphabet::Standard, Padding::Required, "non-zero trailing bits at offset 1"},
        {"Zm9=", Alphabet::Standard, Padding::Required, "non-zero trailing bits at offset 2"},
        {"Zm9v!A==", Alphabet::Standard, Padding::Required, "invalid character `!` at offset 4"},
        {"Zm 9v", Alphabet::Standard, Padding::Required, "invalid character 0x20 at offset 2"},
        {"Zm\n9v", Alphabet::Standard, Padding::Required, "invalid character 0x0a at offset 2"},
        {"Z=g=", Alphabet::Standard, Padding::Required, "invalid padding at offset 1"},
        {"Z===", Alphabet::Standard, Padding::Required, "invalid padding at offset 1"},
        {"Zg=", Alphabet::Standard, Padding::Required, "missing padding"},
        {"Zm8==", Alphabet::Standard, Padding::Required, "missing padding"},
        {"Zm9vZ", Alphabet::UrlSafe, Padding::Absent, "invalid length"},
        {"Zg==", Alphabet::UrlSafe, Padding::Absent, "invalid padding at offset 2"},
        {"-_+/", Alphabet::UrlSafe, Padding::Absent, "invalid character `+` at offset 2"},
        {"+/-_", Alphabet::Standard, Padding::Required, "invalid character `-` at offset 2"},
        {"Zh", Alphabet::UrlSafe, Padding::Absent, "non-zero trailing bits at offset 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().to_string(), c.error);
        std::string kept = "head";
        auto appended = decode_append(kept, c.text, c.alphabet, c.padding);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(), c.error);
        EXPECT_EQ(kept, "head");
    }
}

TEST(Base64, BoundCoversEveryDecodedLength) {
    for (std::size_t n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        const std::string bytes(n, 'x');
        EXPECT_GE(decoded_bound(encode(bytes).size()), n);
        EXPECT_GE(decoded_bound(encode_url(bytes).size()), n);
    }
    EXPECT_EQ(decoded_bound(699052), 524289u);
    EXPECT_EQ(decoded_bound(699048), 524286u);
}

}  // namespace
}  // namespace bc::util::base64
