#include <gtest/gtest.h>

#include <string>

#include "plugins/db/mutations/file_browser.hpp"
#include "plugins/db/mutations/file_browser_testing.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

class FileBrowserNavigationTest : public FileBrowserFixture {
protected:
    void SetUp() override {
        FileBrowserFixture::SetUp();
        fb_exec(R"(INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name)
                   VALUES ('{L1}', '{A}', 'home', 'Documents', 'Docs'), ('{L2}', '{B}', 'home', 'Documents', 'Docs'))");
    }

    std::string upsert(const std::string& context, const char* os_kind, const std::string& os_path,
                       const char* context_kind, const std::string& context_path, const std::string& link_json) {
        return fb_run("fileBrowser.navigationUpsert",
                      fmt::format(R"({{"contextId":"{}","osRootKind":"{}","osPath":{},"contextRootKind":"{}",)"
                                  R"("contextPath":{},"contextLinkId":{}}})",
                                  context, os_kind, Json(os_path).dump(), context_kind, Json(context_path).dump(),
                                  link_json));
    }

    std::string navigation() {
        return fb_rows(
            "SELECT id, os_root_kind AS ok, os_path AS op, context_root_kind AS ck, context_path AS cp, "
            "context_link_id AS l FROM file_browser_navigation ORDER BY id");
    }
};

TEST_F(FileBrowserNavigationTest, UpsertStoresReplacesAndResetForgets) {
    ASSERT_EQ(upsert("{A}", "home", "", "context", "", "null"), "OK");
    EXPECT_EQ(navigation(), fb_ids(R"([{"ck":"context","cp":"","id":"{A}","l":null,"ok":"home","op":""}])"));

    fb_exec("UPDATE file_browser_navigation SET updated_at = '2001-01-01Z'");
    // The same values again: updated_at stays.
    ASSERT_EQ(upsert("{A}", "home", "", "context", "", "null"), "OK");
    EXPECT_EQ(fb_rows("SELECT updated_at = '2001-01-01Z' AS kept FROM file_browser_navigation"), R"([{"kept":true}])");

    // Other values replace the one row and refresh updated_at; a backslash
    // is an ordinary character of a segment.
    ASSERT_EQ(upsert("{A}", "home", "Documents/Work", "link", "a\\b", "\"{L1}\""), "OK");
    EXPECT_EQ(navigation(),
              fb_ids(R"([{"ck":"link","cp":"a\\b","id":"{A}","l":"{L1}","ok":"home","op":"Documents/Work"}])"));
    EXPECT_EQ(fb_rows("SELECT updated_at = '2001-01-01Z' AS kept FROM file_browser_navigation"), R"([{"kept":false}])");

    // Absent contextLinkId reads as null; the archived context B is accepted.
    ASSERT_EQ(
        fb_run(
            "fileBrowser.navigationUpsert",
            R"({"contextId":"{B}","osRootKind":"absolute","osPath":"/","contextRootKind":"context","contextPath":"x"})"),
        "OK");
    ASSERT_EQ(fb_run("fileBrowser.navigationReset", R"({"contextId":"{A}"})"), "OK");
    EXPECT_EQ(navigation(), fb_ids(R"([{"ck":"context","cp":"x","id":"{B}","l":null,"ok":"absolute","op":"/"}])"));
    // A context without a row resets without error.
    EXPECT_EQ(fb_run("fileBrowser.navigationReset", R"({"contextId":"{A}"})"), "OK");
}

struct FileBrowserNavigationCase {
    const char* name;
    std::string context;
    const char* os_kind;
    std::string os_path;
    const char* context_kind;
    std::string context_path;
    const char* link;
    const char* expected;
};

TEST_F(FileBrowserNavigationTest, UpsertChecksInOrder) {
    const char* os_relative = "osPath must be a portable relative path";
    const char* ctx_relative = "contextPath must be a portable relative path";
    const char* pairing = "contextRootKind and contextLinkId must describe the same navigation root";
    const FileBrowserNavigationCase cases[] = {
        {"empty context", "", "absolute", "", "link", "..", "\"\"", "contextId must be a non-empty string"},
        {"deleted context", "{DEL}", "absolute", "", "link", "..", "\"\"", "context {DEL} is missing or unavailable"},
        {"other owner", "{U2}", "home", "", "context", "", "null", "context {U2} is missing or unavailable"},
        {"missing context", "c0000000-0000-4000-8000-0000000000ee", "home", "", "context", "", "null",
         "context c0000000-0000-4000-8000-0000000000ee is missing or unavailable"},
        {"context no uuid", "nope", "home", "", "context", "", "null",
         R"(failed to query embedded DB existence: invalid input syntax for type uuid: "nope")"},
        {"absolute empty", "{A}", "absolute", "", "context", "..", "null", "osPath must be an absolute path"},
        {"absolute relative", "{A}", "absolute", "Users", "context", "", "null", "osPath must be an absolute path"},
        {"home absolute", "{A}", "home", "/Users", "context", "", "null", os_relative},
        {"context path dot", "{A}", "home", "", "context", "a/./b", "null", ctx_relative},
        {"context path double slash", "{A}", "home", "", "context", "a//b", "null", ctx_relative},
        {"context path trailing slash", "{A}", "home", "", "context", "a/", "null", ctx_relative},
        {"context path up", "{A}", "home", "", "context", "../a", "\"\"", ctx_relative},
        {"context root with empty link", "{A}", "home", "", "context", "", "\"\"", pairing},
        {"context root with link", "{A}", "home", "", "context", "", "\"{L1}\"", pairing},
        {"link root without link", "{A}", "home", "", "link", "", "null", pairing},
        {"link root with empty link", "{A}", "home", "", "link", "", "\"\"",
         "contextLinkId must be a non-empty string"},
        {"link of another context", "{A}", "home", "", "link", "", "\"{L2}\"",
         "fileBrowser link {L2} is missing in context {A}"},
        {"link no uuid", "{A}", "home", "", "link", "", "\"nope\"",
         R"(failed to query embedded DB existence: invalid input syntax for type uuid: "nope")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upsert(fb_ids(c.context), c.os_kind, c.os_path, c.context_kind, c.context_path, fb_ids(c.link)),
                  fb_ids(c.expected));
    }
    EXPECT_EQ(navigation(), "[]");
}

TEST_F(FileBrowserNavigationTest, ResetChecksTheContext) {
    ASSERT_EQ(upsert("{B}", "home", "", "context", "", "null"), "OK");
    EXPECT_EQ(fb_run("fileBrowser.navigationReset", R"({"contextId":""})"), "contextId must be a non-empty string");
    EXPECT_EQ(fb_run("fileBrowser.navigationReset", R"({"contextId":"{DEL}"})"),
              fb_ids("context {DEL} is missing or unavailable"));
    set_owner(user_2);
    // B belongs to the anonymous owner, who is not current now.
    EXPECT_EQ(fb_run("fileBrowser.navigationReset", R"({"contextId":"{B}"})"),
              fb_ids("context {B} is missing or unavailable"));
    EXPECT_EQ(navigation(), fb_ids(R"([{"ck":"context","cp":"","id":"{B}","l":null,"ok":"home","op":""}])"));
}

TEST_F(FileBrowserNavigationTest, SoftDeletingAContextRemovesAllItsFileBrowserRows) {
    ASSERT_EQ(upsert("{A}", "home", "", "link", "x", "\"{L1}\""), "OK");
    ASSERT_EQ(fb_run("fileBrowser.trashBeginMove",
                     R"({"id":"{T1}","contextId":"{A}","trashName":"a.txt","originalRelativePath":"docs/a.txt"})"),
              "OK");
    ASSERT_EQ(fb_run("fileBrowser.sortPreferenceUpsert",
                     R"({"folderKey":"context:{A}/docs","column":"modified","direction":"desc"})"),
              "OK");
    ASSERT_EQ(fb_run("fileBrowser.sortPreferenceUpsert",
                     R"({"folderKey":"os:/tmp","column":"name","direction":"asc"})"),
              "OK");
    ASSERT_EQ(upsert("{B}", "home", "", "link", "", "\"{L2}\""), "OK");

    fb_exec("UPDATE context SET deleted = true WHERE id = '{A}'");
    // A's rows are gone, the navigation first (it holds the link); B's and
    // the OS preference stay.
    EXPECT_EQ(fb_rows("SELECT id FROM file_browser_navigation"), fb_ids(R"([{"id":"{B}"}])"));
    EXPECT_EQ(fb_rows("SELECT id FROM file_browser_link"), fb_ids(R"([{"id":"{L2}"}])"));
    EXPECT_EQ(fb_rows("SELECT id FROM file_browser_trash_entry"), "[]");
    EXPECT_EQ(fb_rows("SELECT folder_key AS k FROM file_browser_sort_preference"), R"([{"k":"os:/tmp"}])");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
