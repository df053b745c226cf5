/*
 * Checks parse_canonical from both sides: spellings that must all collapse to one canonical text,
 * and malformed texts that must fail with an exact message. Because whole messages are compared,
 * the wording, the counts and the positions in them are part of what is tested, as is the order in
 * which the checks run.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/uuid.hpp"

namespace bc::uuid {
namespace {

TEST(UuidParse, EveryUsualFormGivesTheCanonicalText) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Letter case and wrapper vary independently of the hyphens, so the braced and URN forms each
    // appear with and without them.
    const std::vector<std::string> forms = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",      "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",          "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E5504410B1426F9247BB680E5FE0C8}",        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        auto parsed = parse_canonical(form);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(*parsed, canonical);
    }
}

TEST(UuidParse, RefusesOtherTextsWithTheReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string bad_char =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
    // Positions count bytes from 1 in the full text, wrapper included: after the 9 bytes of
    // "urn:uuid:" and 35 good ones, "é" is at 45. An unpaired brace is not stripped and so counts
    // as an invalid character. "not-a-uuid" also has the wrong number of groups, but characters
    // are checked first. The "--" row has the right four hyphens and fails on its empty second
    // group.
    const std::vector<Case> cases = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
        {"not-a-uuid", bad_char + "`n` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cz", bad_char + "`z` at 36"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cé", bad_char + "`é` at 45"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`{` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8}", bad_char + "`}` at 37"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`U` at 1"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11"},
        {"67e55044--10b1426f-9247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_canonical(c.text);
        ASSERT_FALSE(parsed.has_value()) << *parsed;
        EXPECT_EQ(parsed.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace bc::uuid
