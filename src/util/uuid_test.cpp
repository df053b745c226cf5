/*
 * Checks the two generators: random ids by their shape and by the absence of repeats, name-based
 * ids against fixed expected values. The name-based ids also go through parse_canonical, which
 * ties the generator's output format to the reader's.
 */
#include "util/uuid.hpp"

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace bc::uuid {
namespace {

TEST(UuidV4, HasTheVersionAndVariantBitsAndDoesNotRepeat) {
    // The literal 4 pins the version digit, and [89ab] the variant bits.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(UuidV5, GivesTheKnownIdsOfNamesUnderTheirNameSpace) {
    using namespace std::string_view_literals;
    constexpr Bytes url_name_space = bytes_of("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    constexpr Bytes own_name_space = bytes_of("0f4e7d0a-7d4c-4f8d-8f2f-4d7a9d0c2a11");
    struct Case {
        const char* label;
        Bytes name_space;
        std::string_view name;
        std::string id;
    };
    // The sv suffix keeps all three bytes of "a\0b"; a plain literal converted to a string_view
    // would end at the NUL and hash "a" alone.
    const std::vector<Case> cases = {
        {"domain name", dns_name_space, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {"empty name", dns_name_space, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
        {"NUL inside the name", url_name_space, "a\0b"sv, "7881dd1e-3474-5a4c-847c-b4137040609a"},
        {"UTF-8 bytes", own_name_space, "\u041c\u043e\u0441\u043a\u0432\u0430", "53131181-951a-564d-b0f1-e5e2508525e8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = new_v5(c.name_space, c.name);
        ASSERT_TRUE(id.has_value()) << id.error().to_string();
        EXPECT_EQ(*id, c.id);
        auto parsed = parse_canonical(*id);
        ASSERT_TRUE(parsed.has_value());
        // Equality here means the generated text was already canonical.
        EXPECT_EQ(*parsed, *id);
    }
    // The two name spaces differ in a single digit, yet the same name must give different ids.
    EXPECT_NE(*new_v5(dns_name_space, "www.example.com"), *new_v5(url_name_space, "www.example.com"));
}

}  // namespace
}  // namespace bc::uuid
