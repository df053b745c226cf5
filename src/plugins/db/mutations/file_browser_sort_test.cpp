#include <gtest/gtest.h>

#include <string>

#include "plugins/db/mutations/file_browser.hpp"
#include "plugins/db/mutations/file_browser_testing.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

class FileBrowserSortTest : public FileBrowserFixture {
protected:
    std::string upsert(const std::string& key, const char* column, const char* direction) {
        return fb_run("fileBrowser.sortPreferenceUpsert",
                      fmt::format(R"({{"folderKey":{},"column":"{}","direction":"{}"}})", Json(fb_ids(key)).dump(),
                                  column, direction));
    }
    std::string remove(const std::string& key) {
        return fb_run("fileBrowser.sortPreferenceRemove",
                      fmt::format(R"({{"folderKey":{}}})", Json(fb_ids(key)).dump()));
    }
    std::string preferences() {
        return fb_rows(
            "SELECT folder_key AS k, context_id AS c, sort_column AS col, sort_direction AS dir "
            "FROM file_browser_sort_preference ORDER BY folder_key");
    }
};

TEST_F(FileBrowserSortTest, UpsertKeepsOneRowPerKeyAndRemoveDeletesIt) {
    ASSERT_EQ(upsert("os:", "name", "asc"), "OK");
    ASSERT_EQ(upsert("context:{A}\\docs", "type", "asc"), "OK");
    ASSERT_EQ(upsert("context:{A}\\docs", "modified", "desc"), "OK");
    EXPECT_EQ(preferences(), fb_ids(R"([{"c":"{A}","col":"modified","dir":"desc","k":"context:{A}\\docs"},)"
                                    R"({"c":null,"col":"name","dir":"asc","k":"os:"}])"));
    ASSERT_EQ(remove("context:{A}\\docs"), "OK");
    EXPECT_EQ(remove("context:{A}\\docs"), "OK");  // no row: still success
    EXPECT_EQ(remove("os:/never"), "OK");
    EXPECT_EQ(preferences(), R"([{"c":null,"col":"name","dir":"asc","k":"os:"}])");
}

TEST_F(FileBrowserSortTest, ContextKeysNeedAVisibleContextAndOsKeysNone) {
    ASSERT_EQ(upsert("context:{A}", "name", "desc"), "OK");
    const std::string before = fb_everything();
    const std::pair<std::string, const char*> refused[] = {
        {"", "folderKey must be a non-empty string"},
        {"os", "folderKey must identify an OS or context folder"},
        {"OS:/Users", "folderKey must identify an OS or context folder"},
        {"context:", "folderKey must identify an OS or context folder"},
        {"context:/a", "folderKey must identify an OS or context folder"},
        {"context:C0000000-0000-4000-8000-00000000000A", "folderKey must contain a canonical context id"},
        {"context:{{A}}", "folderKey must contain a canonical context id"},
        {"context:nope/x", "folderKey must contain a valid context id"},
        {"context:{DEL}/x", "context {DEL} is missing or unavailable"},
        {"context:{U2}", "context {U2} is missing or unavailable"},
        {"context:c0000000-0000-4000-8000-0000000000ee",
         "context c0000000-0000-4000-8000-0000000000ee is missing or unavailable"},
    };
    for (const auto& [key, expected] : refused) {
        SCOPED_TRACE(key);
        EXPECT_EQ(upsert(key, "type", "asc"), fb_ids(expected));
        EXPECT_EQ(remove(key), fb_ids(expected));
    }
    EXPECT_EQ(fb_everything(), before);

    // Another owner: A's key is refused for both, OS keys are not tested.
    set_owner(user_1);
    EXPECT_EQ(remove("context:{A}"), fb_ids("context {A} is missing or unavailable"));
    EXPECT_EQ(upsert("context:{U1}/x", "type", "asc"), "OK");
    EXPECT_EQ(upsert("os:/Users/me", "type", "desc"), "OK");
    EXPECT_EQ(preferences(), fb_ids(R"([{"c":"{U1}","col":"type","dir":"asc","k":"context:{U1}/x"},)"
                                    R"({"c":"{A}","col":"name","dir":"desc","k":"context:{A}"},)"
                                    R"({"c":null,"col":"type","dir":"desc","k":"os:/Users/me"}])"));
}

TEST_F(FileBrowserSortTest, ArgsAreReadAsTheCommandReadsThem) {
    // "args" before "name", and a repeated key taking its last value.
    ASSERT_EQ(run(R"({"args": {"folderKey": "os:a", "column": "name", "direction": "asc", "column": "type"},
                      "name": "fileBrowser.sortPreferenceUpsert"})"),
              "OK");
    EXPECT_EQ(preferences(), R"([{"c":null,"col":"type","dir":"asc","k":"os:a"}])");
    // Refusals of the reader never reach the handler.
    EXPECT_EQ(run(R"({"name": "fileBrowser.sortPreferenceUpsert", "args": {"folderKey": "os:a", "column": "Type",
                      "direction": "asc"}})"),
              "READ: unknown variant `Type`, expected one of `name`, `type`, `modified`");
    EXPECT_EQ(run(R"({"name": "fileBrowser.sortPreferenceRemove", "args": {"folderKey": 1}})"),
              "READ: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
