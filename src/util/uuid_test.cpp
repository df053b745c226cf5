#include "util/uuid.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace bc::uuid {
namespace {

TEST(UuidV4, HasTheVersionAndVariantBitsAndDoesNotRepeat) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace bc::uuid
