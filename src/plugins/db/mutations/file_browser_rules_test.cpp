#include <gtest/gtest.h>

#include <string>

#include "plugins/db/mutations/file_browser.hpp"

namespace bc::plugins::db::mutations::file_browser {
namespace {

namespace mt = types::mutation;

template <class T>
std::string file_browser_rules_outcome(const Result<T>& r) {
    return r ? "OK" : r.error().to_string();
}

struct FileBrowserPathCase {
    std::string value;
    bool allow_empty;
    const char* expected;
};

TEST(FileBrowserRules, PortableRelativePath) {
    const char* bad = "p must be a portable relative path";
    const FileBrowserPathCase cases[] = {
        {"", true, "OK"},
        {"", false, "p must not be empty"},
        {"docs/a.txt", false, "OK"},
        {"a", false, "OK"},
        {"a/.b", false, "OK"},
        {"docs\\a.txt", false, "OK"},
        {"..\\x", false, "OK"},
        {"a:b c/...", false, "OK"},
        {"/docs/a.txt", false, bad},
        {"/", true, bad},
        {"docs/", false, bad},
        {"docs//a.txt", false, bad},
        {"docs/./a.txt", false, bad},
        {"docs/../a.txt", false, bad},
        {".", false, bad},
        {"..", false, bad},
        {"./a", false, bad},
        {"a/..", false, bad},
        {"../a", false, bad},
        {std::string("a\0b", 3), true, bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(file_browser_rules_outcome(validate_portable_relative_path(c.value, "p", c.allow_empty)), c.expected);
    }
}

struct FileBrowserTargetCase {
    mt::FileBrowserOsRootKind kind;
    std::string path;
    const char* expected;
};

TEST(FileBrowserRules, LinkTargetsAndTrashNames) {
    using K = mt::FileBrowserOsRootKind;
    const char* relative = "targetPath must be a portable relative path";
    const char* absolute = "targetPath must be an absolute path";
    const FileBrowserTargetCase cases[] = {
        {K::Home, "", "OK"},
        {K::Home, "Documents/Work", "OK"},
        {K::Home, "a\\b", "OK"},
        {K::Home, "/Users/me", relative},
        {K::Home, "a//b", relative},
        {K::Home, "./a", relative},
        {K::Home, "a/..", relative},
        {K::Home, "a/", relative},
        {K::Home, "/a", relative},
        {K::Absolute, "/tmp/../x/", "OK"},
        {K::Absolute, "/", "OK"},
        {K::Absolute, "", absolute},
        {K::Absolute, "Documents", absolute},
        {K::Absolute, std::string("/a\0", 3), absolute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_browser_rules_outcome(validate_link_target(c.kind, c.path, "targetPath")), c.expected);
    }

    EXPECT_EQ(file_browser_rules_outcome(validate_trash_name("a.txt", "trashName")), "OK");
    EXPECT_EQ(file_browser_rules_outcome(validate_trash_name("a\\b", "trashName")), "OK");
    EXPECT_EQ(file_browser_rules_outcome(validate_trash_name("a/b", "trashName")),
              "trashName must contain exactly one path component");
    EXPECT_EQ(file_browser_rules_outcome(validate_trash_name("", "expectedTrashName")),
              "expectedTrashName must not be empty");
    EXPECT_EQ(file_browser_rules_outcome(validate_trash_name("..", "trashName")),
              "trashName must be a portable relative path");
    EXPECT_EQ(file_browser_rules_outcome(validate_trash_name("a/", "trashName")),
              "trashName must be a portable relative path");
}

TEST(FileBrowserRules, DisplayNamesCountCharactersNotBytes) {
    std::string e_acute_255;
    for (int i = 0; i < 255; ++i) e_acute_255 += "\xC3\xA9";
    const char* too_long = "displayName must not exceed 255 characters";
    const char* blank = "displayName must not be blank";
    const std::pair<std::string, const char*> cases[] = {
        {"Work", "OK"},
        {"  Work  ", "OK"},
        {e_acute_255, "OK"},
        {std::string(255, 'a'), "OK"},
        {std::string(256, 'a'), too_long},
        {" " + std::string(255, 'a'), too_long},
        {"", blank},
        {"   ", blank},
        {"\t\n\r\n", blank},
        {"\xE3\x80\x80\xC2\xA0", blank},  // ideographic space, no-break space
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(file_browser_rules_outcome(validate_link_display_name(name)), expected);
    }
}

struct FileBrowserKeyCase {
    std::string key;
    const char* expected;  // the context id, "-" for none, or the failure
};

TEST(FileBrowserRules, SortFolderKeys) {
    const std::string id = "c0000000-0000-4000-8000-00000000000a";
    const char* neither = "folderKey must identify an OS or context folder";
    const char* invalid = "folderKey must contain a valid context id";
    const char* canonical = "folderKey must contain a canonical context id";
    const FileBrowserKeyCase cases[] = {
        {"os:", "-"},
        {"os:/Users/me", "-"},
        {"os:C:\\x", "-"},
        {"context:" + id, id.c_str()},
        {"context:" + id + "/docs/a", id.c_str()},
        {"context:" + id + "\\sub", id.c_str()},
        {"", "folderKey must be a non-empty string"},
        {"os", neither},
        {"OS:/Users", neither},
        {" os:", neither},
        {"context:", neither},
        {"context:/a", neither},
        {"context:\\a", neither},
        {"Context:" + id, neither},
        {"context:C0000000-0000-4000-8000-00000000000A", canonical},
        {"context:c000000000004000800000000000000a", canonical},
        {"context:{" + id + "}", canonical},
        {"context:urn:uuid:" + id, canonical},
        {"context:not-a-uuid", invalid},
        {"context:" + id + "x", invalid},
        {"context:c0000000-0000-4000-8000-00000000000g", invalid},
        {"context:c0000000000040008000-00000000000a-", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = validate_sort_folder_key(c.key);
        if (!r) {
            EXPECT_EQ(r.error().to_string(), c.expected);
            continue;
        }
        EXPECT_EQ(r->key, c.key);
        EXPECT_EQ(r->context_id.value_or("-"), c.expected);
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations::file_browser
