#include "types/file_metadata.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

std::string file_metadata_text(const auto& value) { return bc::json::dump(bc::json::write(value)); }

TEST(FileMetadataJson, FileFolderAndSymlinkForms) {
    using bc::types::file_metadata::FileMetadata;
    struct Case {
        FileMetadata entry;
        const char* json;
    };
    const Case cases[] = {
        {{"notes.txt", "Plain text document", true, false, false, false, 1700000000123, 1700000001999, 42},
         R"({"name":"notes.txt","systemType":"Plain text document","isFile":true,"isDirectory":false,"isSymlink":false,"isHidden":false,"birthtime":1700000000123,"modifiedTime":1700000001999,"size":42})"},
        {{"Photos", std::nullopt, false, true, false, false, 5, 6, std::nullopt},
         R"({"name":"Photos","systemType":null,"isFile":false,"isDirectory":true,"isSymlink":false,"isHidden":false,"birthtime":5,"modifiedTime":6,"size":null})"},
        {{"link", std::nullopt, false, false, true, false, std::nullopt, 7, 12},
         R"({"name":"link","systemType":null,"isFile":false,"isDirectory":false,"isSymlink":true,"isHidden":false,"birthtime":null,"modifiedTime":7,"size":12})"},
        // Metadata unreadable: times and size absent, keys kept.
        {{".hidden", std::nullopt, true, false, false, false, std::nullopt, std::nullopt, std::nullopt},
         R"({"name":".hidden","systemType":null,"isFile":true,"isDirectory":false,"isSymlink":false,"isHidden":false,"birthtime":null,"modifiedTime":null,"size":null})"},
        {{"big", std::nullopt, true, false, false, true, 0, 0, std::numeric_limits<std::uint64_t>::max()},
         R"({"name":"big","systemType":null,"isFile":true,"isDirectory":false,"isSymlink":false,"isHidden":true,"birthtime":0,"modifiedTime":0,"size":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(file_metadata_text(c.entry), c.json);
    }
}

TEST(FileMetadataJson, ListingsAndTreeChildren) {
    using namespace bc::types::file_metadata;
    EXPECT_EQ(file_metadata_text(FilesMetadata{}), R"({"files":[]})");
    FilesMetadata listing{{{"b", std::nullopt, true, false, false, false, 1, 2, 3},
                           {"a", std::nullopt, false, true, false, false, 4, 5, std::nullopt}}};
    // Listing order is kept, no sorting.
    EXPECT_EQ(
        file_metadata_text(listing),
        R"({"files":[{"name":"b","systemType":null,"isFile":true,"isDirectory":false,"isSymlink":false,"isHidden":false,"birthtime":1,"modifiedTime":2,"size":3},)"
        R"({"name":"a","systemType":null,"isFile":false,"isDirectory":true,"isSymlink":false,"isHidden":false,"birthtime":4,"modifiedTime":5,"size":null}]})");
    EXPECT_EQ(file_metadata_text(std::vector<TreeFolderMetadata>{}), "[]");
    EXPECT_EQ(file_metadata_text(std::vector<TreeFolderMetadata>{{"src"}, {"docs"}}),
              R"([{"name":"src"},{"name":"docs"}])");
}

TEST(FileMetadataJson, ReadBackWithNullsAsAbsent) {
    using bc::types::file_metadata::FileMetadata;
    const FileMetadata entry{"Photos", std::nullopt, false, true, false, false, 5, std::nullopt, std::nullopt};
    auto back = bc::json::read<FileMetadata>(bc::json::write(entry));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, entry);
}

TEST(FileTimeMillis, WholeMillisecondsFromTheEpoch) {
    using bc::types::file_metadata::FileTime;
    using bc::types::file_metadata::millis_since_epoch;
    constexpr std::int64_t t = 1'700'000'000;
    constexpr auto max_u64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::optional<FileTime> time;
        std::optional<std::uint64_t> millis;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"the epoch", FileTime{0, 0}, 0},
        {"remainder dropped", FileTime{t, 999'900'000}, std::uint64_t{t} * 1000 + 999},
        {"just under a millisecond", FileTime{0, 999'999}, 0},
        {"one millisecond", FileTime{0, 1'000'000}, 1},
        {"one nanosecond before the epoch", FileTime{-1, 999'999'999}, std::nullopt},
        {"a second before the epoch", FileTime{-1, 0}, std::nullopt},
        {"long before the epoch", FileTime{std::numeric_limits<std::int64_t>::min(), 0}, std::nullopt},
        {"nanoseconds carried", FileTime{1, 1'500'000'000}, 2500},
        {"negative nanoseconds borrowed", FileTime{2, -500'000'000}, 1500},
        {"negative nanoseconds before the epoch", FileTime{0, -1}, std::nullopt},
        {"last whole second that fits", FileTime{static_cast<std::int64_t>(max_u64 / 1000), 0}, max_u64 / 1000 * 1000},
        {"last millisecond that fits",
         FileTime{static_cast<std::int64_t>(max_u64 / 1000), static_cast<std::int64_t>(max_u64 % 1000) * 1'000'000},
         max_u64},
        {"one millisecond too many",
         FileTime{static_cast<std::int64_t>(max_u64 / 1000), static_cast<std::int64_t>(max_u64 % 1000 + 1) * 1'000'000},
         std::nullopt},
        {"beyond 64 bits of milliseconds", FileTime{std::numeric_limits<std::int64_t>::max(), 999'999'999},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(millis_since_epoch(c.time), c.millis);
    }
}

}  // namespace
