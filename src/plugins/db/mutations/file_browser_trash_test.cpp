/*
 * Runs the four trash mutations by name against a database and compares both their result texts
 * and the rows they leave. Small helpers build the JSON args, and placeholders such as {T1} are
 * replaced by ids inside the fixture's calls. The tests cover an entry's whole life, the unique
 * constraints, the order of the checks, and a rename that has nothing to change. Refused mutations
 * are checked by comparing a snapshot of the file browser's tables from before with one from
 * after.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugins/db/mutations/file_browser.hpp"
#include "plugins/db/mutations/file_browser_testing.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

class FileBrowserTrashTest : public FileBrowserFixture {
protected:
    // Name and path go through Json's dump, which adds the quotes and escapes, so a path with a
    // backslash still gives valid JSON. The other helpers put their text between quotes as it is,
    // so their arguments must need no escaping.
    std::string begin(const char* id, const char* context, const std::string& name, const std::string& path) {
        return fb_run("fileBrowser.trashBeginMove",
                      fmt::format(R"({{"id":"{}","contextId":"{}","trashName":{},"originalRelativePath":{}}})", id,
                                  context, Json(name).dump(), Json(path).dump()));
    }
    std::string mark(const char* id, const char* context) {
        return fb_run("fileBrowser.trashMarkTrashed", fmt::format(R"({{"id":"{}","contextId":"{}"}})", id, context));
    }
    std::string rename(const char* id, const char* context, const char* expected, const char* name) {
        return fb_run("fileBrowser.trashRename",
                      fmt::format(R"({{"id":"{}","contextId":"{}","expectedTrashName":"{}","trashName":"{}"}})", id,
                                  context, expected, name));
    }
    std::string remove(const char* id, const char* context, const char* state) {
        return fb_run("fileBrowser.trashRemove",
                      fmt::format(R"({{"id":"{}","contextId":"{}","expectedState":"{}"}})", id, context, state));
    }
    // The expected texts list the keys alphabetically (c, id, n, p, s), not in the order of the
    // select. Sorting by id keeps the text stable when there are several rows.
    std::string entries() {
        return fb_rows(
            "SELECT id, context_id AS c, trash_name AS n, original_relative_path AS p, state AS s "
            "FROM file_browser_trash_entry ORDER BY id");
    }
};

TEST_F(FileBrowserTrashTest, AnEntryMovesRenamesAndIsRemovedInItsExpectedState) {
    // The path holds a single backslash, which the JSON text of the row shows doubled. It is
    // stored as sent, not turned into a slash.
    ASSERT_EQ(begin("{T1}", "{A}", "a", "docs\\a.txt"), "OK");
    EXPECT_EQ(entries(), fb_ids(R"([{"c":"{A}","id":"{T1}","n":"a","p":"docs\\a.txt","s":"moving"}])"));

    // The first mark updates the row; the second matches nothing and succeeds through the state
    // read.
    ASSERT_EQ(mark("{T1}", "{A}"), "OK");
    ASSERT_EQ(mark("{T1}", "{A}"), "OK");  // twice: stays trashed
    ASSERT_EQ(rename("{T1}", "{A}", "a", "b"), "OK");
    ASSERT_EQ(rename("{T1}", "{A}", "a", "b"), "OK");  // repeated: already b
    EXPECT_EQ(entries(), fb_ids(R"([{"c":"{A}","id":"{T1}","n":"b","p":"docs\\a.txt","s":"trashed"}])"));
    // The name is b by now, which is neither the expected c nor the new d, so the update matches
    // no row.
    EXPECT_EQ(rename("{T1}", "{A}", "c", "d"),
              fb_ids("fileBrowser trash entry {T1} no longer matches expected name c"));

    // The wrong expected state must fail and also leave the entry in place, which the next check
    // confirms.
    EXPECT_EQ(remove("{T1}", "{A}", "moving"),
              fb_ids("fileBrowser trash entry {T1} has state trashed, expected moving"));
    EXPECT_NE(entries(), "[]");
    ASSERT_EQ(remove("{T1}", "{A}", "trashed"), "OK");
    EXPECT_EQ(entries(), "[]");
    // With no row left, the delete and the state read both come back empty, which counts as done.
    EXPECT_EQ(remove("{T1}", "{A}", "trashed"), "OK");  // gone already
}

TEST_F(FileBrowserTrashTest, TrashNamesAreUniquePerContextInEitherState) {
    ASSERT_EQ(begin("{T1}", "{A}", "a.txt", "docs/a.txt"), "OK");
    ASSERT_EQ(mark("{T1}", "{A}"), "OK");
    // Taken after the mark, so the name clash that follows is against a trashed entry while the
    // new one would be moving.
    const std::string before = fb_everything();
    EXPECT_EQ(begin("{T2}", "{A}", "a.txt", "other/a.txt"),
              "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
              "\"file_browser_trash_entry_context_name_unique\"");
    // The id alone is the primary key, so another context cannot reuse it even with a different
    // name.
    EXPECT_EQ(begin("{T1}", "{B}", "x", "x"),
              "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
              "\"file_browser_trash_entry_pkey\"");
    EXPECT_EQ(fb_everything(), before);
    // The same name and path are accepted in another context, since the name is unique only within
    // one.
    ASSERT_EQ(begin("{T2}", "{B}", "a.txt", "docs/a.txt"), "OK");
    // There is no placeholder for a third trash id, so it is written out here and in the rename
    // below.
    ASSERT_EQ(begin("f2000000-0000-4000-8000-000000000003", "{A}", "b.txt", "b.txt"), "OK");
    const std::string two = fb_everything();
    // Rename reads a returned string, so the same constraint is reported under another prefix than
    // for the plain insert of a begin.
    EXPECT_EQ(rename("f2000000-0000-4000-8000-000000000003", "{A}", "b.txt", "a.txt"),
              "failed to query embedded DB string value: duplicate key value violates unique constraint "
              "\"file_browser_trash_entry_context_name_unique\"");
    EXPECT_EQ(fb_everything(), two);
}

// One row of the table below; args and expected may hold placeholders, which are replaced when the
// case runs.
struct FileBrowserTrashCase {
    const char* name;
    const char* mutation;
    const char* args;
    const char* expected;
};

TEST_F(FileBrowserTrashTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    // This entry belongs to B, so the cases that name it together with A show that a lookup does
    // not cross contexts.
    ASSERT_EQ(begin("{T2}", "{B}", "b", "b"), "OK");
    // The same bad UUID fails under a different prefix depending on the query that casts it first:
    // a context id in the existence check, an entry id in the later string query.
    const char* not_uuid = R"(: invalid input syntax for type uuid: "nope")";
    const std::string existence = std::string("failed to query embedded DB existence") + not_uuid;
    const std::string string_value = std::string("failed to query embedded DB string value") + not_uuid;
    const char* begin_move = "fileBrowser.trashBeginMove";
    // Several cases carry more than one fault, and the expected text shows which check comes
    // first. Example: a deleted context sent with an empty name and path reports the context,
    // because the prologue runs before the name checks. The table keeps pointers into the strings
    // built above, so those must outlive it.
    const FileBrowserTrashCase cases[] = {
        {"both empty", "fileBrowser.trashMarkTrashed", R"({"id":"","contextId":""})", "id must be a non-empty string"},
        {"empty context", "fileBrowser.trashRemove", R"({"id":"{T1}","contextId":"","expectedState":"moving"})",
         "contextId must be a non-empty string"},
        {"deleted context before the names", begin_move,
         R"({"id":"{T1}","contextId":"{DEL}","trashName":"","originalRelativePath":""})",
         "context {DEL} is missing or unavailable"},
        {"other owner", "fileBrowser.trashRename",
         R"({"id":"{T1}","contextId":"{U1}","expectedTrashName":"a/b","trashName":""})",
         "context {U1} is missing or unavailable"},
        {"context no uuid", "fileBrowser.trashMarkTrashed", R"({"id":"{T1}","contextId":"nope"})", existence.c_str()},
        {"empty trash name", begin_move, R"({"id":"{T1}","contextId":"{A}","trashName":"","originalRelativePath":""})",
         "trashName must not be empty"},
        {"two components", begin_move, R"({"id":"{T1}","contextId":"{A}","trashName":"a/b","originalRelativePath":""})",
         "trashName must contain exactly one path component"},
        {"dot name", begin_move, R"({"id":"{T1}","contextId":"{A}","trashName":".","originalRelativePath":"a"})",
         "trashName must be a portable relative path"},
        {"dot dot name", begin_move, R"({"id":"{T1}","contextId":"{A}","trashName":"..","originalRelativePath":"a"})",
         "trashName must be a portable relative path"},
        {"empty path", begin_move, R"({"id":"{T1}","contextId":"{A}","trashName":"a","originalRelativePath":""})",
         "originalRelativePath must not be empty"},
        {"absolute path", begin_move,
         R"({"id":"{T1}","contextId":"{A}","trashName":"a","originalRelativePath":"/docs/a.txt"})",
         "originalRelativePath must be a portable relative path"},
        {"path up", begin_move,
         R"({"id":"{T1}","contextId":"{A}","trashName":"a","originalRelativePath":"docs/../a.txt"})",
         "originalRelativePath must be a portable relative path"},
        {"id no uuid", begin_move, R"({"id":"nope","contextId":"{A}","trashName":"a","originalRelativePath":"a"})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        {"expected name first", "fileBrowser.trashRename",
         R"({"id":"{T1}","contextId":"{A}","expectedTrashName":"a/b","trashName":""})",
         "expectedTrashName must contain exactly one path component"},
        {"new name", "fileBrowser.trashRename",
         R"({"id":"{T1}","contextId":"{A}","expectedTrashName":"a","trashName":"x/"})",
         "trashName must be a portable relative path"},
        {"mark missing", "fileBrowser.trashMarkTrashed", R"({"id":"{T1}","contextId":"{A}"})",
         "fileBrowser trash entry {T1} is missing"},
        {"mark of another context", "fileBrowser.trashMarkTrashed", R"({"id":"{T2}","contextId":"{A}"})",
         "fileBrowser trash entry {T2} is missing"},
        {"rename of another context", "fileBrowser.trashRename",
         R"({"id":"{T2}","contextId":"{A}","expectedTrashName":"b","trashName":"c"})",
         "fileBrowser trash entry {T2} no longer matches expected name b"},
        {"remove of another context", "fileBrowser.trashRemove",
         R"({"id":"{T2}","contextId":"{A}","expectedState":"trashed"})", "OK"},
        {"mark id no uuid", "fileBrowser.trashMarkTrashed", R"({"id":"nope","contextId":"{A}"})", string_value.c_str()},
        {"rename id no uuid", "fileBrowser.trashRename",
         R"({"id":"nope","contextId":"{A}","expectedTrashName":"a","trashName":"b"})", string_value.c_str()},
        {"remove id no uuid", "fileBrowser.trashRemove", R"({"id":"nope","contextId":"{A}","expectedState":"moving"})",
         string_value.c_str()},
    };
    const std::string before = fb_everything();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fb_run(c.mutation, c.args), fb_ids(c.expected));
    }
    // One snapshot comparison serves all cases. It matters for the remove through another context,
    // which answers "OK" and must still leave B's entry alone.
    EXPECT_EQ(fb_everything(), before);
}

TEST_F(FileBrowserTrashTest, ARenameToTheCurrentNameChangesNothing) {
    ASSERT_EQ(begin("{T1}", "{A}", "a", "a"), "OK");
    // A fixed old time makes a later change of the column visible without depending on the clock.
    fb_exec("UPDATE file_browser_trash_entry SET updated_at = '2001-01-01Z'");
    // The expected name x is wrong, but the row already has the new name a and matches through
    // that, so the call succeeds and the time stays.
    ASSERT_EQ(rename("{T1}", "{A}", "x", "a"), "OK");
    EXPECT_EQ(fb_rows("SELECT updated_at = '2001-01-01Z' AS kept FROM file_browser_trash_entry"), R"([{"kept":true}])");
    // Marking is a real change of the row, so the time must move. The statement does not set
    // updated_at itself; this control shows that the check above could have failed.
    ASSERT_EQ(mark("{T1}", "{A}"), "OK");
    EXPECT_EQ(fb_rows("SELECT updated_at = '2001-01-01Z' AS kept FROM file_browser_trash_entry"),
              R"([{"kept":false}])");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
