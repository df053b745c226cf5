/*
 * Drives the link mutations by name with JSON arguments against a test database and compares the
 * answer, "OK" or the full error text, with the expected one. Placeholders such as {L1} or {A}
 * stand for ids in arguments and expected texts. Tests of refused requests also compare a snapshot
 * taken before with one taken after, so a failure that still wrote something is noticed. The cases
 * cover the link's life cycle, uniqueness, the order of checks, the navigation fallback, the
 * update stamp and ownership.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugins/db/mutations/file_browser.hpp"
#include "plugins/db/mutations/file_browser_testing.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

class FileBrowserLinksTest : public FileBrowserFixture {
protected:
    // Path and name go through Json::dump, so quotes and control characters arrive escaped; id,
    // context and kind are pasted in raw and must need no escaping. A placeholder like {L1}
    // survives because fmt does not scan argument values for braces.
    std::string create(const char* id, const char* context, const char* kind, const std::string& path,
                       const std::string& name) {
        return fb_run(
            "fileBrowser.linkCreate",
            fmt::format(R"({{"id":"{}","contextId":"{}","targetRootKind":"{}","targetPath":{},"displayName":{}}})", id,
                        context, kind, Json(path).dump(), Json(name).dump()));
    }

    // Ordering by id keeps the text comparable when there are several rows. The expected objects
    // list their keys alphabetically, not in the order of the SELECT.
    std::string links() {
        return fb_rows(
            "SELECT id, context_id AS c, target_root_kind AS k, target_path AS p, display_name AS n FROM "
            "file_browser_link ORDER BY id");
    }
};

TEST_F(FileBrowserLinksTest, ALinkIsCreatedRenamedRetargetedAndRemoved) {
    // The blanks around the name must come back unchanged: validation rejects a blank name but
    // trims nothing.
    ASSERT_EQ(create("{L1}", "{A}", "home", "Documents", "  Work  "), "OK");
    EXPECT_EQ(links(), fb_ids(R"([{"c":"{A}","id":"{L1}","k":"home","n":"  Work  ","p":"Documents"}])"));

    ASSERT_EQ(fb_run("fileBrowser.linkRename", R"({"id":"{L1}","contextId":"{A}","displayName":"Docs"})"), "OK");
    // Root kind and path change together in one statement, so the new path is judged by the new
    // kind: "/tmp/../x/" would be refused under "home".
    ASSERT_EQ(fb_run("fileBrowser.linkUpdateTarget",
                     R"({"id":"{L1}","contextId":"{A}","targetRootKind":"absolute","targetPath":"/tmp/../x/"})"),
              "OK");
    // The path is stored as given, dots and slash included; the name is kept.
    EXPECT_EQ(links(), fb_ids(R"([{"c":"{A}","id":"{L1}","k":"absolute","n":"Docs","p":"/tmp/../x/"}])"));

    ASSERT_EQ(fb_run("fileBrowser.linkRemove", R"({"id":"{L1}","contextId":"{A}"})"), "OK");
    EXPECT_EQ(links(), "[]");
    // Removing it again, or a link of another context, is no error.
    EXPECT_EQ(fb_run("fileBrowser.linkRemove", R"({"id":"{L1}","contextId":"{A}"})"), "OK");
}

// The unique key spans context, root kind and path, so changing any one of the three makes room
// for another link. The name plays no part in it.
TEST_F(FileBrowserLinksTest, TargetsAreUniquePerContextAndKind) {
    ASSERT_EQ(create("{L1}", "{A}", "home", "Documents", "Docs"), "OK");
    // The home folder itself, the same path as an absolute target, the same
    // target from another (archived) context.
    EXPECT_EQ(create("{L2}", "{A}", "home", "", "Home"), "OK");
    // This attempt is refused before the insert, which leaves {L3} free for the next line.
    EXPECT_EQ(create("{L3}", "{A}", "absolute", "Documents", "x"), "targetPath must be an absolute path");
    EXPECT_EQ(create("{L3}", "{A}", "absolute", "/Documents", "Abs"), "OK");
    // The same kind and path as {L1}, accepted because the context differs.
    EXPECT_EQ(create("f1000000-0000-4000-8000-0000000000b1", "{B}", "home", "Documents", "Docs"), "OK");
    // Everything after this snapshot must fail, and the final comparison covers all three attempts
    // at once.
    const std::string before = fb_everything();
    // A fresh id and a new name do not help, since the target is already held by {L1}.
    EXPECT_EQ(create("f1000000-0000-4000-8000-000000000004", "{A}", "home", "Documents", "Again"),
              "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
              "\"file_browser_link_context_target_unique\"");
    // The target is new in {B}, so only the id collides: link ids are unique across contexts, not
    // within one.
    EXPECT_EQ(create("{L1}", "{B}", "home", "Elsewhere", "Taken id"),
              "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
              "\"file_browser_link_pkey\"");
    // Retargeting onto another link's target fails and changes neither.
    EXPECT_EQ(fb_run("fileBrowser.linkUpdateTarget",
                     R"({"id":"{L2}","contextId":"{A}","targetRootKind":"home","targetPath":"Documents"})"),
              "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
              "\"file_browser_link_context_target_unique\"");
    EXPECT_EQ(fb_everything(), before);
}

// One refused request and its exact answer. The pointers own nothing, so strings built at run time
// must outlive the table. Placeholders in the expected text are expanded just before the
// comparison.
struct FileBrowserLinkFailureCase {
    const char* name;
    const char* mutation;
    const char* args;
    const char* expected;
};

// Many rows break several rules at once, so the message shows which check came first. For example,
// an empty id, a deleted context and an empty absolute path together must answer with the context.
TEST_F(FileBrowserLinksTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    ASSERT_EQ(create("{L1}", "{A}", "home", "Documents", "Docs"), "OK");
    // {L2} exists but belongs to {B}, and {L3} is never created; the table uses them as "link of
    // another context" and "no such link".
    ASSERT_EQ(create("{L2}", "{B}", "home", "Documents", "Docs"), "OK");
    // Starts with a colon because it is appended to the failure context of the query that met the
    // bad id. A bad id in create carries the mutation context instead, as create runs no link
    // lookup and the insert is the first statement to see it.
    const std::string not_uuid = R"(: invalid input syntax for type uuid: "nope")";
    const std::string existence = "failed to query embedded DB existence" + not_uuid;
    // One character above the limit of 255, the shortest name that must be refused.
    const std::string long_name(256, 'n');
    // The raw string is split around the name to splice it in. It is a named variable because the
    // table keeps only its c_str().
    const std::string long_name_args =
        R"({"id":"{L3}","contextId":"{A}","targetRootKind":"home","targetPath":"x","displayName":")" + long_name +
        R"("})";
    const FileBrowserLinkFailureCase cases[] = {
        // Create looks at the context before the id.
        {"create: both empty", "fileBrowser.linkCreate",
         R"({"id":"","contextId":"","targetRootKind":"home","targetPath":"","displayName":"n"})",
         "contextId must be a non-empty string"},
        {"create: deleted context before the id", "fileBrowser.linkCreate",
         R"({"id":"","contextId":"{DEL}","targetRootKind":"absolute","targetPath":"","displayName":""})",
         "context {DEL} is missing or unavailable"},
        {"create: other owner", "fileBrowser.linkCreate",
         R"({"id":"{L3}","contextId":"{U2}","targetRootKind":"home","targetPath":"x","displayName":"n"})",
         "context {U2} is missing or unavailable"},
        {"create: empty id", "fileBrowser.linkCreate",
         R"({"id":"","contextId":"{A}","targetRootKind":"absolute","targetPath":"","displayName":""})",
         "id must be a non-empty string"},
        {"create: path before name", "fileBrowser.linkCreate",
         R"({"id":"{L3}","contextId":"{A}","targetRootKind":"home","targetPath":"a//b","displayName":""})",
         "targetPath must be a portable relative path"},
        {"create: blank name", "fileBrowser.linkCreate",
         R"({"id":"{L3}","contextId":"{A}","targetRootKind":"home","targetPath":"x","displayName":"\t\n"})",
         "displayName must not be blank"},
        {"create: long name", "fileBrowser.linkCreate", long_name_args.c_str(),
         "displayName must not exceed 255 characters"},
        {"create: context id no uuid", "fileBrowser.linkCreate",
         R"({"id":"{L3}","contextId":"nope","targetRootKind":"home","targetPath":"x","displayName":"n"})",
         existence.c_str()},
        {"create: id no uuid", "fileBrowser.linkCreate",
         R"({"id":"nope","contextId":"{A}","targetRootKind":"home","targetPath":"x","displayName":"n"})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        // The others look at the id first, then the context, then the link.
        {"rename: both empty", "fileBrowser.linkRename", R"({"id":"","contextId":"","displayName":""})",
         "id must be a non-empty string"},
        {"retarget: both empty", "fileBrowser.linkUpdateTarget",
         R"({"id":"","contextId":"","targetRootKind":"home","targetPath":"/"})", "id must be a non-empty string"},
        {"remove: both empty", "fileBrowser.linkRemove", R"({"id":"","contextId":""})",
         "id must be a non-empty string"},
        {"remove: empty context", "fileBrowser.linkRemove", R"({"id":"{L1}","contextId":""})",
         "contextId must be a non-empty string"},
        {"rename: deleted context before the link and the name", "fileBrowser.linkRename",
         R"({"id":"{L3}","contextId":"{DEL}","displayName":""})", "context {DEL} is missing or unavailable"},
        {"retarget: other owner before the path", "fileBrowser.linkUpdateTarget",
         R"({"id":"{L1}","contextId":"{U1}","targetRootKind":"absolute","targetPath":""})",
         "context {U1} is missing or unavailable"},
        {"remove: other owner", "fileBrowser.linkRemove", R"({"id":"{L1}","contextId":"{U2}"})",
         "context {U2} is missing or unavailable"},
        {"rename: link of another context", "fileBrowser.linkRename",
         R"({"id":"{L2}","contextId":"{A}","displayName":"n"})", "fileBrowser link {L2} is missing in context {A}"},
        {"retarget: missing link before the path", "fileBrowser.linkUpdateTarget",
         R"({"id":"{L3}","contextId":"{A}","targetRootKind":"absolute","targetPath":""})",
         "fileBrowser link {L3} is missing in context {A}"},
        {"rename: blank name", "fileBrowser.linkRename", R"({"id":"{L1}","contextId":"{A}","displayName":" "})",
         "displayName must not be blank"},
        {"retarget: relative absolute", "fileBrowser.linkUpdateTarget",
         R"({"id":"{L1}","contextId":"{A}","targetRootKind":"absolute","targetPath":"Documents"})",
         "targetPath must be an absolute path"},
        {"retarget: home not portable", "fileBrowser.linkUpdateTarget",
         R"({"id":"{L1}","contextId":"{A}","targetRootKind":"home","targetPath":"/Users/me"})",
         "targetPath must be a portable relative path"},
        {"rename: id no uuid", "fileBrowser.linkRename", R"({"id":"nope","contextId":"{A}","displayName":"n"})",
         existence.c_str()},
        {"retarget: id no uuid", "fileBrowser.linkUpdateTarget",
         R"({"id":"nope","contextId":"{A}","targetRootKind":"home","targetPath":""})", existence.c_str()},
        {"remove: id no uuid", "fileBrowser.linkRemove", R"({"id":"nope","contextId":"{A}"})", existence.c_str()},
        {"remove: context id no uuid", "fileBrowser.linkRemove", R"({"id":"{L1}","contextId":"nope"})",
         existence.c_str()},
    };
    const std::string before = fb_everything();
    // EXPECT instead of ASSERT lets the remaining cases run after a mismatch, and the trace names
    // the one that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fb_run(c.mutation, c.args), fb_ids(c.expected));
    }
    // The cases share one database, so one that wrote could also change the outcome of later ones.
    EXPECT_EQ(fb_everything(), before);
}

// Covers the two statements of a removal: the navigation is released first, then the link is
// deleted.
TEST_F(FileBrowserLinksTest, RemovingTheLinkTheNavigationStandsOnMovesItToTheContextRoot) {
    ASSERT_EQ(create("{L1}", "{A}", "home", "Documents", "Docs"), "OK");
    // The OS side gets values unlike a default, "absolute" and "/srv", so the later check can tell
    // "kept" from "reset".
    ASSERT_EQ(fb_run("fileBrowser.navigationUpsert",
                     R"({"contextId":"{A}","osRootKind":"absolute","osPath":"/srv","contextRootKind":"link",)"
                     R"("contextPath":"sub/dir","contextLinkId":"{L1}"})"),
              "OK");
    ASSERT_EQ(fb_run("fileBrowser.linkRemove", R"({"id":"{L1}","contextId":"{A}"})"), "OK");
    // Kind, path and link id of the context side must change together: leaving "sub/dir" behind
    // would point into the context's own root instead of the link's folder.
    EXPECT_EQ(fb_rows("SELECT os_root_kind AS ok, os_path AS op, context_root_kind AS ck, context_path AS cp, "
                      "context_link_id AS l FROM file_browser_navigation"),
              R"([{"ck":"context","cp":"","l":null,"ok":"absolute","op":"/srv"}])");
    EXPECT_EQ(links(), "[]");
}

// The handler's UPDATE neither compares names nor sets updated_at, so both outcomes rest on the
// database's own rules.
TEST_F(FileBrowserLinksTest, ARenameToTheSameNameLeavesTheRowUntouched) {
    ASSERT_EQ(create("{L1}", "{A}", "home", "Documents", "Docs"), "OK");
    // An old stamp that a fresh write could not reproduce, so any touch of the row shows.
    fb_exec("UPDATE file_browser_link SET updated_at = '2001-01-01Z'");
    ASSERT_EQ(fb_run("fileBrowser.linkRename", R"({"id":"{L1}","contextId":"{A}","displayName":"Docs"})"), "OK");
    EXPECT_EQ(fb_rows("SELECT updated_at = '2001-01-01Z' AS kept FROM file_browser_link"), R"([{"kept":true}])");
    // The counterpart: a real change must move the stamp, otherwise the first half would also pass
    // if updated_at never changed.
    ASSERT_EQ(fb_run("fileBrowser.linkRename", R"({"id":"{L1}","contextId":"{A}","displayName":"Other"})"), "OK");
    EXPECT_EQ(fb_rows("SELECT updated_at = '2001-01-01Z' AS kept FROM file_browser_link"), R"([{"kept":false}])");
}

// Visibility follows the current owner and not the context alone: {A} takes links in the other
// tests and is refused here, while {U1} is the other way round.
TEST_F(FileBrowserLinksTest, TheCurrentOwnerDecidesWhichContextsTakeLinks) {
    set_owner(user_1);
    EXPECT_EQ(create("{L1}", "{A}", "home", "", "Home"), fb_ids("context {A} is missing or unavailable"));
    // Reuses {L1}, which works only because the refused attempt stored nothing.
    EXPECT_EQ(create("{L1}", "{U1}", "home", "", "Home"), "OK");
    // The home folder itself is stored as an empty path, not as null.
    EXPECT_EQ(links(), fb_ids(R"([{"c":"{U1}","id":"{L1}","k":"home","n":"Home","p":""}])"));
}

}  // namespace
}  // namespace bc::plugins::db::mutations
