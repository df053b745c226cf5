#include "analytics/consent.hpp"

#include <gtest/gtest.h>

namespace bc::analytics::consent {
namespace {

TEST(Consent, SetIsVisibleAsTheByteAndThroughCurrent) {
    const struct {
        Consent value;
        std::uint8_t byte;
    } cases[] = {{Consent::Granted, 1}, {Consent::Denied, 2}, {Consent::Undecided, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        set(c.value);
        EXPECT_EQ(CURRENT.load(), c.byte);
        EXPECT_EQ(current(), c.value);
    }
}

TEST(Consent, StoredBytesMapToTheThreeValuesOnly) {
    EXPECT_EQ(from_byte(0), Consent::Undecided);
    EXPECT_EQ(from_byte(1), Consent::Granted);
    EXPECT_EQ(from_byte(2), Consent::Denied);
    EXPECT_EQ(from_byte(3), std::nullopt);
    EXPECT_EQ(from_byte(255), std::nullopt);
}

}  // namespace
}  // namespace bc::analytics::consent
