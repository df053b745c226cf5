#include "plugins/db/migrations/migration.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace bc::plugins::db::migrations {
namespace {

TEST(MigrationChecksum, IsSignedZlibCrc32) {
    const std::pair<std::string, std::int32_t> cases[] = {
        {"", 0},
        {"123456789", -873187034},  // 0xCBF43926, the standard check value
        {"a", -390611389},
        {"SELECT 1;\n", 1343138175},
        {"x", -1931733373},
        // A lone CR is kept; only CR LF becomes LF.
        {"\r", -1397517520},
        {"a\rb\n", 488127506},
        {"\r\n", 852952723},
        // Only one leading mark is removed; a mark elsewhere is hashed.
        {"\xEF\xBB\xBF", 0},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", 1540412666},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Migration::checksum_of(text), expected);
    }
}

TEST(MigrationChecksum, LineEndsAndByteOrderMarkDoNotChangeIt) {
    const std::string lf = "CREATE TABLE a (id INT);\nCREATE TABLE b (id INT);\n";
    const std::string variants[] = {
        "CREATE TABLE a (id INT);\r\nCREATE TABLE b (id INT);\r\n",
        "\xEF\xBB\xBF"
        "CREATE TABLE a (id INT);\nCREATE TABLE b (id INT);\n",
        "\xEF\xBB\xBF"
        "CREATE TABLE a (id INT);\r\nCREATE TABLE b (id INT);\n",
    };
    for (const auto& text : variants) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Migration::checksum_of(text), Migration::checksum_of(lf));
    }
    EXPECT_NE(Migration::checksum_of("CREATE TABLE a (id INT);\r"),
              Migration::checksum_of("CREATE TABLE a (id INT);\n"));
    const Migration m{"V1__a", lf};
    EXPECT_EQ(m.checksum(), Migration::checksum_of(lf));
}

}  // namespace
}  // namespace bc::plugins::db::migrations
