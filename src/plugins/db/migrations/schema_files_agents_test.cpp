// The file-browser, canvas-file, group, agent and search parts of the schema,
// on a real server: the rules their triggers and checks enforce, and the two
// upgrades that rewrite data (the chat messages' context, the dropped
// notifications).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::migrations {
namespace {

using connection::EmbeddedDbConnection;

// Fresh databases with the whole schema, and empty ones (extensions only) for
// upgrades that need data between two migrations.
connection::testing::TestServer* sfa_full_server = testing::add_schema_test_server("sfa-full");
// Both servers are registered while the program's namespace-scope variables are initialised,
// before a test body runs. A test on this one has to call migrate() itself before it touches a
// table of the schema.
connection::testing::TestServer* sfa_bare_server = testing::add_schema_test_server("sfa-bare", 0);

// The two ids differ only in their last hex digit. They are plain string views because they serve
// in SQL, in expected messages and in expected JSON alike, through the placeholders of sfa_sql().
constexpr std::string_view sfa_ctx_a = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view sfa_ctx_b = "00000000-0000-4000-8000-00000000000b";

// Replaces every "{A}" and "{B}" by the two contexts' ids.
std::string sfa_sql(std::string_view text) {
    // Only the exact three characters of a placeholder match, so JSON objects and array literals
    // with other content pass through untouched. A text that needs a literal "{A}" cannot go
    // through this function.
    std::string out(text);
    for (auto [key, value] : {std::pair{"{A}", sfa_ctx_a}, std::pair{"{B}", sfa_ctx_b}}) {
        // The search goes on behind the inserted id, not behind the old position. For "{A}/docs"
        // at position 0 the three characters become 36 and the next find starts at 36, on the
        // slash, so inserted text is not scanned again.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
            // The 3 is the length of both placeholders. A longer one added to the list above would
            // need its own length here, or its tail would stay in the text.
            out.replace(at, 3, value);
        }
    }
    return out;
}

// Shared base of the two fixtures below, which differ in what their SetUp() connects to. run(),
// exec() and rows() put their SQL through sfa_sql() first, but expected texts do not go through
// it, so a test that expects a context id has to call sfa_sql() on its own side.
class SfaSchemaTest : public ::testing::Test {
protected:
    // May be called again within a test. The new connection is opened first, and emplace() then
    // destroys the old one. The assertions leave this function only: a failure in SetUp() keeps
    // the test body from running, while one in a later call is recorded and the body goes on.
    void connect(connection::testing::TestServer* server) {
        auto c = EmbeddedDbConnection::connect(server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    // Needs a connect() that succeeded, as an empty optional must not be dereferenced.
    EmbeddedDbConnection& conn() { return *m_conn; }

    // "OK", or the server's message.
    std::string run(std::string_view sql) { return testing::sql_outcome(conn(), sfa_sql(sql)); }

    // A fatal failure here returns from exec(), not from the test that called it. The test is
    // marked failed but runs on, so the first failure reported is the one to read; those after it
    // may just follow from the setup that did not happen.
    void exec(std::string_view sql) { ASSERT_EQ(run(sql), "OK") << sql; }

    // Rows as compact JSON, or "ERROR: <message>".
    std::string rows(std::string_view sql) { return testing::sql_rows(conn(), sfa_sql(sql)); }

    // Optional because the connection comes into being in SetUp(), after the fixture object is
    // constructed.
    std::optional<EmbeddedDbConnection> m_conn;
};

// Whole schema; contexts A and B exist, synced, with the anonymous default profile.
class SfaFullSchemaTest : public SfaSchemaTest {
protected:
    void SetUp() override { use_fresh_database(); }

    // Separate from SetUp() so that a table-driven test can start over for each of its cases with
    // the same two contexts and the same fixed ids.
    void use_fresh_database() {
        connect(sfa_full_server);
        // The third argument of set_config limits the setting to the current transaction. It
        // covers the statements of this one string, and a later exec() counts as a local write
        // again. The INSERT joins the two ids with the default profile that belongs to no user:
        // one such profile gives two contexts, whereas none would insert zero rows without an
        // error, and the trouble would show only in later statements.
        exec(R"(
            SELECT set_config('electric.syncing', 'true', true);
            INSERT INTO context (id, title, color, cef_profile_id)
            SELECT ctx::uuid, 'Context', '#112233', p.id
            FROM unnest(ARRAY['{A}', '{B}']) AS ctx,
                 cef_profile p WHERE p.user_id IS NULL AND p.is_default AND NOT p.deleted;)");
    }
};

// Group members as the server sent them: synced, so a local delete is a soft deletion.
constexpr std::string_view sfa_group_setup = R"(
    SELECT set_config('electric.syncing', 'true', true);
    INSERT INTO canvas_group (id, context_id, color)
        VALUES ('00000000-0000-4000-8000-0000000000f0', '{A}', '#FF0000');
    INSERT INTO canvas_note (id, context_id, position_x, position_y, group_id) VALUES
        ('00000000-0000-4000-8000-000000000001', '{A}', 0, 0, '00000000-0000-4000-8000-0000000000f0'),
        ('00000000-0000-4000-8000-000000000002', '{A}', 0, 0, '00000000-0000-4000-8000-0000000000f0');
    INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, position_y,
                             group_id)
        VALUES ('00000000-0000-4000-8000-000000000003', '{A}', 'context', 'docs/a.txt', 'a.txt', false, 0, 0,
                '00000000-0000-4000-8000-0000000000f0');)";

// A group needs two live members. When a local delete leaves one, the group is soft-deleted and
// group_id is cleared on its member rows, the already soft-deleted ones included. Notes and files
// count together, whichever table the delete was on.
TEST_F(SfaFullSchemaTest, GroupLeftWithOneLiveMemberIsDeletedAndReleasesIt) {
    struct Case {
        const char* name;
        // Runs as its own local transaction, without the syncing setting of the group setup, so a
        // DELETE in it is a soft deletion that the group's rule already sees.
        const char* extra_setup;  // runs after the three members exist
        const char* removal;
        const char* group;    // deleted flag of the group afterwards
        // Rows that were physically deleted do not appear here, which is how a case tells the two
        // kinds of deletion apart.
        const char* members;  // (id suffix, group set, deleted) of the remaining member rows
    };
    // In the first case the file leaves the group beforehand, so deleting note 1 takes the count
    // from two to one: the group goes, and even the deleted note 1 ends with no group. In the
    // second the count goes from three to two, so nothing is released and the deleted note 1 keeps
    // its group_id. The last case marks the file as new, so its row vanishes instead of being
    // flagged, and only two rows are expected.
    const Case cases[] = {
        {"one of two grouped notes: the group goes and releases the other", "UPDATE canvas_file SET group_id = NULL",
         "DELETE FROM canvas_note WHERE id = '00000000-0000-4000-8000-000000000001'", R"([{"deleted":true}])",
         R"([{"d":true,"g":false,"id":"1"},{"d":false,"g":false,"id":"2"},{"d":false,"g":false,"id":"3"}])"},
        {"two of three left: the group stays", "",
         "DELETE FROM canvas_note WHERE id = '00000000-0000-4000-8000-000000000001'", R"([{"deleted":false}])",
         R"([{"d":true,"g":true,"id":"1"},{"d":false,"g":true,"id":"2"},{"d":false,"g":true,"id":"3"}])"},
        {"note and file counted together: one soft deletion leaves one",
         "DELETE FROM canvas_note WHERE id = '00000000-0000-4000-8000-000000000002'",
         "DELETE FROM canvas_file WHERE id = '00000000-0000-4000-8000-000000000003'", R"([{"deleted":true}])",
         R"([{"d":false,"g":false,"id":"1"},{"d":true,"g":false,"id":"2"},{"d":true,"g":false,"id":"3"}])"},
        {"a physical delete of an unsent member counts too",
         "DELETE FROM canvas_note WHERE id = '00000000-0000-4000-8000-000000000002';"
         "UPDATE canvas_file SET \"new\" = true WHERE id = '00000000-0000-4000-8000-000000000003'",
         "DELETE FROM canvas_file WHERE id = '00000000-0000-4000-8000-000000000003'", R"([{"deleted":true}])",
         R"([{"d":false,"g":false,"id":"1"},{"d":true,"g":false,"id":"2"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same ids and change the same rows, so they cannot share a database.
        // The one made by SetUp() is replaced unused in the first round.
        use_fresh_database();
        exec(sfa_group_setup);
        exec(c.extra_setup);
        exec(c.removal);
        // Without a WHERE clause this also shows that the group's row still exists: a physical
        // delete would give an empty array, not a true flag.
        EXPECT_EQ(rows("SELECT deleted FROM canvas_group"), c.group);
        // The names of the result's columns come from the first SELECT, and ORDER BY 1 sorts the
        // union by id suffix, so notes 1 and 2 come before file 3. The keys of each row come out
        // in alphabetical order, d, g, id, whatever the order in the SELECT; expected texts have
        // to follow that.
        EXPECT_EQ(rows(R"(
            SELECT right(id::text, 1) AS id, group_id IS NOT NULL AS g, deleted AS d FROM canvas_note
            UNION ALL
            SELECT right(id::text, 1), group_id IS NOT NULL, deleted FROM canvas_file ORDER BY 1)"),
                  c.members);
    }
}

// The release is a local change that the server has yet to learn of, so it must leave the same
// marks as an edit by the user. Without them the file would stay in the deleted group on the
// server's side.
TEST_F(SfaFullSchemaTest, ReleasedMembersRecordGroupIdForTheServer) {
    exec(sfa_group_setup);
    // After the first delete note 2 and file 3 are left and the group stays. The second leaves the
    // file alone, which deletes the group and releases the file.
    exec(
        "DELETE FROM canvas_note WHERE id = '00000000-0000-4000-8000-000000000001';"
        "DELETE FROM canvas_note WHERE id = '00000000-0000-4000-8000-000000000002'");
    // The file was inserted as synced, so these marks can come only from the release. Exactly one
    // column is listed: the release must not claim changes to the others.
    EXPECT_EQ(rows("SELECT right(id::text, 1) AS id, modified_columns, sent_to_server FROM canvas_file"),
              R"([{"id":"3","modified_columns":["group_id"],"sent_to_server":false}])");
    // The group is known to the server, so it is kept as a soft-deleted row with "new" still
    // false, ready to be reported as a deletion.
    EXPECT_EQ(rows("SELECT deleted, \"new\" FROM canvas_group"), R"([{"deleted":true,"new":false}])");
}

// Counterpart of the tests above: the same two notes go, and one member is left, but the deletes
// arrive as the server's own. The local rule stays out of it, so the group is neither deleted nor
// is its last member released.
TEST_F(SfaFullSchemaTest, ServerDeletionsLeaveTheGroupAlone) {
    exec(sfa_group_setup);
    // The setting and the DELETE have to be in one string. Sent apart, the setting would end with
    // its own transaction and the delete would count as a local one.
    exec(
        "SELECT set_config('electric.syncing', 'true', true);"
        "DELETE FROM canvas_note WHERE id IN ('00000000-0000-4000-8000-000000000001',"
        "                                     '00000000-0000-4000-8000-000000000002')");
    EXPECT_EQ(rows("SELECT deleted FROM canvas_group"), R"([{"deleted":false}])");
    EXPECT_EQ(rows("SELECT group_id IS NOT NULL AS g FROM canvas_file"), R"([{"g":true}])");
}

// Two rules are checked: a group cannot change its context, and a member's group must exist, be
// live and lie in the member's own context. The bypass setting lifts the second rule but not the
// first.
TEST_F(SfaFullSchemaTest, GroupContextAndMembershipRules) {
    exec(sfa_group_setup);
    // A group that is deleted from the start. It separates "deleted" from "unknown": the cases
    // below expect the same message for this id and for one that was never inserted.
    exec(R"(INSERT INTO canvas_group (id, context_id, color, deleted)
            VALUES ('00000000-0000-4000-8000-0000000000f1', '{A}', '#00FF00', true);)");
    // Left open at the end: each use adds a quoted group id and the closing parenthesis.
    const std::string note_in_b =
        "INSERT INTO canvas_note (context_id, position_x, position_y, group_id) VALUES ('{B}', 0, 0, ";
    // Writing the same context_id again is accepted, so the check compares values and does not
    // react to the column being named in the UPDATE. The membership message names the member's
    // context, {B}, not the group's, and it is the same whether a note is inserted into B or moved
    // there. A bypass ends with its own case, because the setting is local to that transaction.
    const std::pair<std::string, std::string> cases[] = {
        {"UPDATE canvas_group SET context_id = '{A}', color = '#000000'", "OK"},
        {"UPDATE canvas_group SET context_id = '{B}'", "canvas group context_id is immutable"},
        {"SELECT set_config('electric.bypass_triggers', 'true', true); UPDATE canvas_group SET context_id = '{B}'",
         "canvas group context_id is immutable"},
        {note_in_b + "'00000000-0000-4000-8000-0000000000f0')",
         sfa_sql("canvas group must belong to member context {B}")},
        {"UPDATE canvas_note SET context_id = '{B}' WHERE id = '00000000-0000-4000-8000-000000000001'",
         sfa_sql("canvas group must belong to member context {B}")},
        {note_in_b + "'00000000-0000-4000-8000-0000000000f1')",
         "canvas group 00000000-0000-4000-8000-0000000000f1 is missing or deleted"},
        {"INSERT INTO canvas_app (context_id, name, position_x, position_y, url, group_id)"
         " VALUES ('{A}', 'App', 0, 0, 'https://a.example', '00000000-0000-4000-8000-0000000000ff')",
         "canvas group 00000000-0000-4000-8000-0000000000ff is missing or deleted"},
        {"SELECT set_config('electric.bypass_triggers', 'true', true); " + note_in_b +
             "'00000000-0000-4000-8000-0000000000f0')",
         "OK"},
        {"INSERT INTO canvas_note (context_id, position_x, position_y) VALUES ('{B}', 0, 0)", "OK"},
    };
    // All cases run on one database, in order. A refused statement is rolled back and leaves
    // nothing behind; the accepted ones stay.
    for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

TEST_F(SfaFullSchemaTest, SearchNameAndHost) {
    const std::pair<const char*, const char*> hosts[] = {
        {"https://WWW.Example.COM:8443/Path/x?q=1#top", "example.com"},
        {"http://user:pw@[2001:DB8::1]:8080/x", "[2001:db8::1]"},
        {"mailto:someone@example.com", ""},
        {"about:blank", ""},
        {"example.org/some/page", "example.org"},
        {"www.example.org?x", "example.org"},
        {"example.org:8080/x", ""},
        {"HTTPS://Sub.Example.net", "sub.example.net"},
        {"ftp://files.example.com/a", ""},
        {"https://a@b@host.example/", "host.example"},
    };
    for (const auto& [url, host] : hosts) {
        // The URL is bound as a parameter, so its quotes, braces or colons cannot be taken for
        // SQL, and it does not pass through sfa_sql().
        auto got = conn().query_rows("SELECT canvas_app_search_url($1) AS host", {Json(url)});
        // This assertion stands in the test body itself, so a failed query ends the test, whereas
        // a wrong host below is reported and the next URL is tried.
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ((*got)[0]["host"], Json(host)) << url;
    }

    struct NameCase {
        // Json rather than a string, so that nullptr can reach the function as an SQL NULL.
        Json source, path;
        const char* expected;
    };
    // The name is the part of the path behind the last slash or backslash: "C:\Users\me\Notes.txt"
    // gives "Notes.txt", and "plain.txt" is taken whole. A path ending in a slash has nothing
    // behind it and falls back to the app's own name, as does a null path.
    const NameCase names[] = {
        {nullptr, nullptr, "App name"},
        {"context", "docs/report.pdf", "report.pdf"},
        {"absolute", "C:\\Users\\me\\Notes.txt", "Notes.txt"},
        {"os", "/home/me/projects/", "App name"},
        {"os", "plain.txt", "plain.txt"},
    };
    for (const auto& c : names) {
        auto got = conn().query_rows("SELECT canvas_app_search_name($1, $2, 'App name') AS name", {c.source, c.path});
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ((*got)[0]["name"], Json(c.expected)) << json::dump(c.path);
    }
}

TEST_F(SfaFullSchemaTest, FileBrowserChecks) {
    // One link in each context: a1 is the one a navigation row of A may use, b1 the one it must
    // not.
    exec(R"(INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name) VALUES
            ('00000000-0000-4000-8000-0000000000a1', '{A}', 'home', 'Projects', 'Projects'),
            ('00000000-0000-4000-8000-0000000000b1', '{B}', 'home', 'Music', 'Music');)");
    // The row's id is the context's id: the cases pass '{A}' as id, and the trigger's message
    // reports that value as the context. The values that follow are the OS side, the context side
    // and the link, in that order.
    const std::string nav =
        "INSERT INTO file_browser_navigation (id, os_root_kind, os_path, context_root_kind, context_path,"
        " context_link_id) VALUES ";
    // The order matters near the end. The navigation row with '/srv' must be stored before the
    // UPDATE, which would otherwise match no row and succeed, and before the DELETE, which is
    // refused only because that row refers to link a1. On the rules: 'link' needs a link id and
    // 'context' must have none; an empty path is fine under 'home' but not under 'absolute', where
    // the root is '/'; a display name of blanks is refused. The bypass setting does not lift the
    // ownership check on links.
    const std::pair<std::string, std::string> cases[] = {
        {nav + "('{A}', 'home', '', 'link', 'sub', '00000000-0000-4000-8000-0000000000b1')",
         sfa_sql("file_browser_navigation link does not belong to context {A}")},
        {"SELECT set_config('electric.bypass_triggers', 'true', true); " + nav +
             "('{A}', 'home', '', 'link', 'sub', '00000000-0000-4000-8000-0000000000b1')",
         sfa_sql("file_browser_navigation link does not belong to context {A}")},
        {nav + "('{A}', 'home', '', 'link', 'sub', NULL)",
         "new row for relation \"file_browser_navigation\" violates check constraint "
         "\"file_browser_navigation_context_link_pair_check\""},
        {nav + "('{A}', 'home', '', 'context', '', '00000000-0000-4000-8000-0000000000a1')",
         "new row for relation \"file_browser_navigation\" violates check constraint "
         "\"file_browser_navigation_context_link_pair_check\""},
        {nav + "('{A}', 'absolute', '', 'context', '', NULL)",
         "new row for relation \"file_browser_navigation\" violates check constraint "
         "\"file_browser_navigation_absolute_os_path_check\""},
        {"INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name)"
         " VALUES (gen_random_uuid(), '{A}', 'absolute', '', 'Root')",
         "new row for relation \"file_browser_link\" violates check constraint "
         "\"file_browser_link_absolute_target_check\""},
        {"INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name)"
         " VALUES (gen_random_uuid(), '{A}', 'home', 'x', '   ')",
         "new row for relation \"file_browser_link\" violates check constraint "
         "\"file_browser_link_display_name_check\""},
        {"INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name)"
         " VALUES (gen_random_uuid(), '{A}', 'home', '', 'Home'), (gen_random_uuid(), '{A}', 'absolute', '/', 'Root')",
         "OK"},
        {nav + "('{A}', 'absolute', '/srv', 'link', 'sub', '00000000-0000-4000-8000-0000000000a1')", "OK"},
        {"UPDATE file_browser_navigation SET context_link_id = '00000000-0000-4000-8000-0000000000b1'",
         sfa_sql("file_browser_navigation link does not belong to context {A}")},
        {"DELETE FROM file_browser_link WHERE id = '00000000-0000-4000-8000-0000000000a1'",
         "update or delete on table \"file_browser_link\" violates foreign key constraint "
         "\"file_browser_navigation_context_link_id_fkey\" on table \"file_browser_navigation\""},
        {"INSERT INTO file_browser_trash_entry (id, context_id, trash_name, original_relative_path, state)"
         " VALUES (gen_random_uuid(), '{A}', '', 'a.txt', 'moving')",
         "new row for relation \"file_browser_trash_entry\" violates check constraint "
         "\"file_browser_trash_entry_trash_name_check\""},
    };
    for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

TEST_F(SfaFullSchemaTest, SortPreferenceKeyMustMatchItsContext) {
    // An 'os:' key goes with a null context. A 'context:' key must carry the id given in
    // context_id, either as the whole rest of the key or followed by a slash and a path. So
    // 'context:{A}/docs' with A passes, the same form with B's id and context A fails, and so does
    // a context key with no context. Another prefix, such as 'home:', is refused too.
    const std::pair<const char*, bool> cases[] = {
        {"('os:/home/me', NULL)", true},        {"('context:{A}/docs', '{A}')", true},
        {"('context:{A}', '{A}')", true},       {"('os:/home/me/x', '{A}')", false},
        {"('context:{B}/docs', '{A}')", false}, {"('context:{A}/docs2', NULL)", false},
        {"('home:/x', NULL)", false},
    };
    for (const auto& [key_and_context, accepted] : cases) {
        // The pair is pasted in as a row of VALUES, and the cast in the SELECT turns its second
        // part into a uuid, which works for the null as well. The placeholders in the pair are
        // replaced by run(), together with the rest of the statement.
        const std::string got = run(std::string("INSERT INTO file_browser_sort_preference (folder_key, context_id, "
                                                "sort_column, sort_direction) SELECT k, c::uuid, 'name', 'asc' "
                                                "FROM (VALUES ") +
                                    key_and_context + ") AS v (k, c)");
        if (accepted) {
            EXPECT_EQ(got, "OK") << key_and_context;
        } else {
            // One constraint covers both the form of the key and its match with the context, so
            // every refused case has the same message.
            EXPECT_EQ(got,
                      "new row for relation \"file_browser_sort_preference\" violates check constraint "
                      "\"file_browser_sort_preference_check\"")
                << key_and_context;
        }
    }
}

// Deleting a context locally must reach tables that have no soft deletion of their own as well as
// those that do. Rows of B and an OS-wide preference are put beside A's, to show that the clean-up
// stops at the context's border.
TEST_F(SfaFullSchemaTest, ContextSoftDeletionClearsItsFilesGroupsAndFileBrowserRows) {
    exec(sfa_group_setup);
    // This string does not set syncing, so file 4 counts as created locally and not yet sent,
    // unlike file 3 from the group setup. The navigation row refers to link a1, and
    // FileBrowserChecks shows that such a link cannot be deleted first, so the clean-up has to
    // take the navigation row before it. The preferences are inserted without a column list and
    // thus rely on the table's column order.
    exec(R"(
        INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, position_y)
            VALUES ('00000000-0000-4000-8000-000000000004', '{A}', 'os', '/tmp/unsent', 'unsent', true, 0, 0);
        INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name)
            VALUES ('00000000-0000-4000-8000-0000000000a1', '{A}', 'home', 'Projects', 'Projects'),
                   ('00000000-0000-4000-8000-0000000000b1', '{B}', 'home', 'Music', 'Music');
        INSERT INTO file_browser_navigation (id, os_root_kind, os_path, context_root_kind, context_path,
                                             context_link_id)
            VALUES ('{A}', 'home', '', 'link', '', '00000000-0000-4000-8000-0000000000a1');
        INSERT INTO file_browser_trash_entry (id, context_id, trash_name, original_relative_path, state)
            VALUES (gen_random_uuid(), '{A}', 'a.txt', 'a.txt', 'trashed');
        INSERT INTO file_browser_sort_preference VALUES ('context:{A}', '{A}', 'modified', 'desc'),
                                                        ('context:{B}', '{B}', 'name', 'asc'),
                                                        ('os:/tmp', NULL, 'type', 'asc');)");
    // Run without the syncing setting, this flags the context instead of removing it, so no
    // foreign key cascade can do the clean-up; triggers have to.
    exec("DELETE FROM context WHERE id = '{A}'");

    EXPECT_EQ(rows("SELECT deleted FROM context WHERE id = '{A}'"), R"([{"deleted":true}])");
    // The sent file is soft-deleted for the server; the unsent one is gone.
    EXPECT_EQ(rows("SELECT right(id::text, 1) AS id, deleted FROM canvas_file ORDER BY id"),
              R"([{"deleted":true,"id":"3"}])");
    EXPECT_EQ(rows("SELECT deleted FROM canvas_group"), R"([{"deleted":true}])");
    // Four scalar subqueries give a single row to compare. The one link left is B's, and the
    // preferences left are B's and the one without a context; string_agg sorts the keys, so the
    // text does not depend on storage order.
    EXPECT_EQ(rows(R"(SELECT (SELECT count(*) FROM file_browser_navigation) AS nav,
                             (SELECT count(*) FROM file_browser_link) AS links,
                             (SELECT count(*) FROM file_browser_trash_entry) AS trash,
                             (SELECT string_agg(folder_key, ',' ORDER BY folder_key)
                                FROM file_browser_sort_preference) AS prefs)"),
              sfa_sql(R"([{"links":1,"nav":0,"prefs":"context:{B},os:/tmp","trash":0}])"));
}

TEST_F(SfaFullSchemaTest, AgentsProvidersAndEmbeddings) {
    exec(R"(
        INSERT INTO llm_provider (id, name, endpoint) VALUES
            ('00000000-0000-4000-8000-0000000000c1', 'Local', 'http://127.0.0.1:1');
        INSERT INTO ai_agent (id, provider_id, name) VALUES
            ('00000000-0000-4000-8000-0000000000c2', '00000000-0000-4000-8000-0000000000c1', 'Helper');
        INSERT INTO ai_chat (id, context_id, agent_id) VALUES
            ('00000000-0000-4000-8000-0000000000c3', '{A}', '00000000-0000-4000-8000-0000000000c2');
        INSERT INTO ai_chat_message (id, chat_id, role, content, context_id) VALUES
            (gen_random_uuid(), '00000000-0000-4000-8000-0000000000c3', 'user', 'Hello', '{A}');)");
    // The insert gave only id, provider and name, so these values are the columns' defaults.
    EXPECT_EQ(rows("SELECT max_tool_turns, system_prompt, model FROM ai_agent"),
              R"([{"max_tool_turns":12,"model":null,"system_prompt":""}])");
    // A provider in use by an agent, and below an agent in use by a chat, cannot be deleted. Both
    // attempts are rolled back, which is why the rows are still there for the ordered deletion
    // that follows.
    EXPECT_EQ(run("DELETE FROM llm_provider"),
              "update or delete on table \"llm_provider\" violates foreign key constraint "
              "\"ai_agent_provider_id_fkey\" on table \"ai_agent\"");
    EXPECT_EQ(run("DELETE FROM ai_agent"),
              "update or delete on table \"ai_agent\" violates foreign key constraint "
              "\"ai_chat_agent_id_fkey\" on table \"ai_chat\"");
    // Users before what they use: chat, agent, provider. The messages are not named, yet none is
    // left afterwards, as they go with their chat.
    exec("DELETE FROM ai_chat; DELETE FROM ai_agent; DELETE FROM llm_provider");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM ai_chat_message"), R"([{"n":0}])");

    // Builds the vector on the server: for 3 dimensions string_agg yields "0.5,0.5,0.5", which
    // becomes '[0.5,0.5,0.5]' and is cast to vector. The resource key is fixed, so two calls for
    // one context collide.
    auto embed = [&](std::string_view context, int dimensions) {
        return run(
            "INSERT INTO agent_resource_embedding (context_id, resource_key, resource_type, embed_vector,"
            " content_hash) SELECT '" +
            std::string(context) +
            "', 'docs/a.md', 'file',"
            " ('[' || string_agg('0.5', ',') || ']')::vector, 'h1' FROM generate_series(1, " +
            std::to_string(dimensions) + ")");
    };
    // One dimension too many is refused, and nothing is stored, so the next call can still insert
    // the same key.
    EXPECT_EQ(embed(sfa_ctx_a, 1537), "expected 1536 dimensions, not 1537");
    EXPECT_EQ(embed(sfa_ctx_a, 1536), "OK");
    // Searches for a part of the message, because the full text goes on with the constraint's
    // name, which does not matter here.
    EXPECT_NE(embed(sfa_ctx_a, 1536).find("duplicate key value violates unique constraint"), std::string::npos);
    // The same key in another context is another resource.
    EXPECT_EQ(embed(sfa_ctx_b, 1536), "OK");
}

// The message is logged first, then the chat, then the provider, as the statements ran. Updates
// are logged with op INSERT and the whole new row. The provider belongs to no context, so its
// context_id is null. In the expected text the outer keys are alphabetical, but those inside row
// follow jsonb's own order, shorter keys first: id, role, chat_id, content, context_id.
TEST_F(SfaFullSchemaTest, AgentPoolsLogChatsAndMessagesUnderTheirContext) {
    // Runs without a batch id, so these inserts leave no log rows and the log holds just the three
    // writes below.
    exec(R"(
        INSERT INTO llm_provider (id, name, endpoint) VALUES ('00000000-0000-4000-8000-0000000000c1', 'Local', 'x');
        INSERT INTO ai_agent (id, provider_id, name) VALUES
            ('00000000-0000-4000-8000-0000000000c2', '00000000-0000-4000-8000-0000000000c1', 'Helper');
        INSERT INTO ai_chat (id, context_id, agent_id) VALUES
            ('00000000-0000-4000-8000-0000000000c3', '{B}', '00000000-0000-4000-8000-0000000000c2');)");
    exec(R"(
        SELECT set_config('brindlecourt.pool_change_batch_id', 'batch-1', true);
        INSERT INTO ai_chat_message (id, chat_id, role, content, context_id) VALUES
            ('00000000-0000-4000-8000-0000000000d1', '00000000-0000-4000-8000-0000000000c3', 'assistant', 'Hi', '{B}');
        UPDATE ai_chat SET title = 'Greeting';
        UPDATE llm_provider SET name = 'Renamed';)");
    // Timestamps left out; the rest in the order the log holds them.
    EXPECT_EQ(rows("SELECT pool_name, op, context_id, row_json - 'created_at' - 'updated_at' AS row"
                   " FROM meta.pool_change_log ORDER BY id"),
              sfa_sql(R"([{"context_id":"{B}","op":"INSERT","pool_name":"pool.aiChatMessage.byContext",)"
                      R"("row":{"id":"00000000-0000-4000-8000-0000000000d1","role":"assistant","chat_id":)"
                      R"("00000000-0000-4000-8000-0000000000c3","content":"Hi","context_id":"{B}"}},)"
                      R"({"context_id":"{B}","op":"INSERT","pool_name":"pool.aiChat.byContext","row":)"
                      R"({"id":"00000000-0000-4000-8000-0000000000c3","title":"Greeting","agent_id":)"
                      R"("00000000-0000-4000-8000-0000000000c2","context_id":"{B}"}},)"
                      R"({"context_id":null,"op":"INSERT","pool_name":"pool.llmProvider","row":)"
                      R"({"id":"00000000-0000-4000-8000-0000000000c1","name":"Renamed","endpoint":"x",)"
                      R"("api_key_ref":null}}])"));
}

// Upgrades: a database built up to some migration, given rows, then brought to the end.
class SfaUpgradeTest : public SfaSchemaTest {
protected:
    void SetUp() override { connect(sfa_bare_server); }

    // Takes the first count entries of the embedded list, counted from its start and not from
    // where the database stands. A test calls it twice: the second call passes the full list
    // again, and the runner has to go on behind what is already applied.
    void migrate(std::size_t count) {
        auto table = embedded_migrations();
        // first() needs a count no larger than the list, so a larger value, such as the one that
        // stands for the whole list, leaves the table as it is.
        if (count < table.size()) table = table.first(count);
        auto r = run_migrations(conn(), table);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
};

TEST_F(SfaUpgradeTest, ChatMessagesTakeTheirChatsContext) {
    // Stops while ai_chat_message can still be filled without a context_id, as the insert below
    // does.
    migrate(9);
    // Two chats in different contexts, with two messages and one: an upgrade that gave every
    // message the same context would pass with a single chat, but not here.
    exec(R"(
        INSERT INTO context (id, title, color) VALUES ('{A}', 'A', '#112233'), ('{B}', 'B', '#112233');
        INSERT INTO llm_provider (id, name, endpoint) VALUES ('00000000-0000-4000-8000-0000000000c1', 'Local', 'x');
        INSERT INTO ai_agent (id, provider_id, name) VALUES
            ('00000000-0000-4000-8000-0000000000c2', '00000000-0000-4000-8000-0000000000c1', 'Helper');
        INSERT INTO ai_chat (id, context_id, agent_id) VALUES
            ('00000000-0000-4000-8000-0000000000c3', '{A}', '00000000-0000-4000-8000-0000000000c2'),
            ('00000000-0000-4000-8000-0000000000c4', '{B}', '00000000-0000-4000-8000-0000000000c2');
        INSERT INTO ai_chat_message (id, chat_id, role, content) VALUES
            ('00000000-0000-4000-8000-0000000000d1', '00000000-0000-4000-8000-0000000000c3', 'user', 'one'),
            ('00000000-0000-4000-8000-0000000000d2', '00000000-0000-4000-8000-0000000000c3', 'assistant', 'two'),
            ('00000000-0000-4000-8000-0000000000d3', '00000000-0000-4000-8000-0000000000c4', 'user', 'three');)");
    migrate(testing::all_migrations);

    EXPECT_EQ(rows("SELECT content, context_id FROM ai_chat_message ORDER BY id"),
              sfa_sql(R"([{"content":"one","context_id":"{A}"},{"content":"two","context_id":"{A}"},)"
                      R"({"content":"three","context_id":"{B}"}])"));
    // Once the old rows are filled the column is mandatory: a writer that still leaves it out is
    // refused and gets no value derived from the chat.
    EXPECT_EQ(run("INSERT INTO ai_chat_message (id, chat_id, role, content) VALUES"
                  " (gen_random_uuid(), '00000000-0000-4000-8000-0000000000c3', 'user', 'no context')"),
              "null value in column \"context_id\" of relation \"ai_chat_message\" violates not-null constraint");
    // The chat exists and the context does not, so it is the new foreign key that refuses the row.
    EXPECT_EQ(run("INSERT INTO ai_chat_message (id, chat_id, role, content, context_id) VALUES"
                  " (gen_random_uuid(), '00000000-0000-4000-8000-0000000000c3', 'user', 'x',"
                  "  '00000000-0000-4000-8000-0000000000ee')"),
              "insert or update on table \"ai_chat_message\" violates foreign key constraint "
              "\"ai_chat_message_context_fk\"");
}

TEST_F(SfaUpgradeTest, NotificationsAreDroppedAndContextCleanupStillWorks) {
    // Early enough that messenger_notification and its trigger still exist and can hold a row when
    // the later migrations run.
    migrate(6);
    // The rows hang on one another: the notification refers to the added chat e2, which refers to
    // chat e1 and to context A. The drop thus has to cope with a filled table, not just an empty
    // one.
    exec(R"(
        SELECT set_config('electric.syncing', 'true', true);
        INSERT INTO context (id, title, color) VALUES ('{A}', 'A', '#112233');
        INSERT INTO stage (id, relative_x, relative_y, scale) VALUES ('{A}', 0, 0, 1);
        INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES
            ('00000000-0000-4000-8000-0000000000e1', 'Telegram', 'me', '42', '{"title":"Chat"}');
        INSERT INTO messenger_added_chat (id, context_id, chat_ref) VALUES
            ('00000000-0000-4000-8000-0000000000e2', '{A}', '00000000-0000-4000-8000-0000000000e1');
        INSERT INTO messenger_notification (id, context_id, added_chat_ref, data) VALUES
            (gen_random_uuid(), '{A}', '00000000-0000-4000-8000-0000000000e2', '{}');)");
    migrate(testing::all_migrations);

    // to_regclass returns null for a name that does not exist instead of raising an error. The
    // function and the trigger are looked up by name in the catalogs, because dropping a table
    // does not drop a function that works on it.
    EXPECT_EQ(rows(R"(SELECT to_regclass('public.messenger_notification') IS NULL AS table_gone,
                             NOT EXISTS (SELECT 1 FROM pg_proc WHERE proname = 'added_chat_delete_notifications')
                                 AS function_gone,
                             NOT EXISTS (SELECT 1 FROM pg_trigger
                                         WHERE tgname = 'added_chat_delete_notifications_after_soft_delete')
                                 AS trigger_gone)"),
              R"([{"function_gone":true,"table_gone":true,"trigger_gone":true}])");
    // Both soft deletions fire triggers that once touched the dropped table.
    exec("UPDATE messenger_added_chat SET deleted = true");
    // A PL/pgSQL body looks up its tables when it runs, so a leftover reference to the dropped
    // table would pass the migration and fail only when a trigger fires. Hence the test has to
    // perform the deletions. The stage row shows that the context's clean-up really ran to its
    // end.
    exec("DELETE FROM context");
    EXPECT_EQ(rows("SELECT (SELECT count(*) FROM stage) AS stages, (SELECT deleted FROM context) AS deleted,"
                   " (SELECT deleted FROM messenger_added_chat) AS added_deleted"),
              R"([{"added_deleted":true,"deleted":true,"stages":0}])");
}

}  // namespace
}  // namespace bc::plugins::db::migrations
