/*
 * Checks the sort preference read directly on a connection, without the worker, and the record's
 * JSON form without a database. Each database test begins on a fresh migrated schema and changes
 * it in SQL as it needs. The read() helper gives the whole result as JSON text or the failure's
 * text, so visibility, key order and error contexts are all checked by comparing strings.
 */
#include "plugins/db/queries/file_browser/sort_preferences.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"

namespace bc::plugins::db::queries::file_browser {
namespace {

// Tests drop the table and extend an enum type, so SetUp takes a new database for each of them.
connection::testing::TestServer* sort_read_test_server =
    migrations::testing::add_schema_test_server("file-browser-sort-read");

// Must equal the user id written in the seed below; setting it in app_state makes that user the
// current owner.
constexpr const char* sort_read_user = "aaaaaaaa-0000-4000-8000-000000000001";

// Anonymous A and (deleted) D, U of the user above, each with one
// preference, and two OS preferences.
constexpr const char* sort_read_seed = R"(
INSERT INTO cef_profile (id, name, user_id) VALUES
  ('bbbbbbbb-0000-4000-8000-000000000001', 'U', 'aaaaaaaa-0000-4000-8000-000000000001');
INSERT INTO context (id, title, color, cef_profile_id, deleted)
  SELECT v.id::uuid, v.title, '#112233', p.id, false FROM cef_profile AS p,
    (VALUES ('c0000000-0000-4000-8000-00000000000a', 'A'), ('c0000000-0000-4000-8000-00000000000d', 'D')) AS v (id, title)
  WHERE p.user_id IS NULL;
INSERT INTO context (id, title, color, cef_profile_id, user_id) VALUES
  ('c0000000-0000-4000-8000-000000000001', 'U', '#112233', 'bbbbbbbb-0000-4000-8000-000000000001',
   'aaaaaaaa-0000-4000-8000-000000000001');
INSERT INTO file_browser_sort_preference (folder_key, context_id, sort_column, sort_direction) VALUES
  ('os:', NULL, 'name', 'asc'),
  ('os:/tmp', NULL, 'modified', 'desc'),
  ('context:c0000000-0000-4000-8000-00000000000a/x', 'c0000000-0000-4000-8000-00000000000a', 'type', 'desc'),
  ('context:c0000000-0000-4000-8000-00000000000d', 'c0000000-0000-4000-8000-00000000000d', 'type', 'asc'),
  ('context:c0000000-0000-4000-8000-000000000001', 'c0000000-0000-4000-8000-000000000001', 'name', 'desc');
)";

class FileBrowserSortReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = connection::EmbeddedDbConnection::connect(sort_read_test_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    // A failed assertion returns from this helper only, and the test carries on.
    void exec(const std::string& sql) { ASSERT_EQ(migrations::testing::sql_outcome(*m_conn, sql), "OK") << sql; }

    // The read as the front end receives it, sorted by key here (the read
    // itself keeps the engine's order), or the failure's text.
    std::string read() {
        auto preferences = file_browser_sort_preferences(*m_conn);
        if (!preferences) return preferences.error().to_string();
        // "context:" keys sort before "os:" keys, which is why the expected texts end with the OS
        // entries.
        std::sort(preferences->begin(), preferences->end(),
                  [](const auto& a, const auto& b) { return a.folder_key < b.folder_key; });
        return json::dump(json::write(*preferences));
    }

    std::optional<connection::EmbeddedDbConnection> m_conn;
};

TEST_F(FileBrowserSortReadTest, AnEmptyTableReadsAsAnEmptyList) { EXPECT_EQ(read(), "[]"); }

TEST_F(FileBrowserSortReadTest, OnlyTheCurrentOwnersLiveContextsAndEveryOsKeyAreRead) {
    // No user is authenticated yet, so the current owner is NULL: the ownerless A and D are read,
    // and U's preference is left out.
    exec(sort_read_seed);
    const std::string os_keys = R"({"folderKey":"os:","column":"name","direction":"asc"},)"
                                R"({"folderKey":"os:/tmp","column":"modified","direction":"desc"})";
    EXPECT_EQ(read(),
              R"([{"folderKey":"context:c0000000-0000-4000-8000-00000000000a/x","column":"type","direction":"desc"},)"
              R"({"folderKey":"context:c0000000-0000-4000-8000-00000000000d","column":"type","direction":"asc"},)" +
                  os_keys + "]");

    // D is deleted: its preference goes with it (the cleanup trigger).
    exec("UPDATE context SET deleted = true WHERE id = 'c0000000-0000-4000-8000-00000000000d'");
    EXPECT_EQ(read(),
              R"([{"folderKey":"context:c0000000-0000-4000-8000-00000000000a/x","column":"type","direction":"desc"},)" +
                  os_keys + "]");

    // Another owner: A's preference is kept but not read, U's appears.
    exec(std::string("UPDATE app_state SET last_authenticated_user_id = '") + sort_read_user + "' WHERE id = 1");
    EXPECT_EQ(read(),
              R"([{"folderKey":"context:c0000000-0000-4000-8000-000000000001","column":"name","direction":"desc"},)" +
                  os_keys + "]");
    // The seed inserted five preferences and D's was removed, leaving four. The read above
    // returned three, so A's is only filtered out by the query.
    EXPECT_EQ(migrations::testing::sql_rows(*m_conn, "SELECT count(*) AS n FROM file_browser_sort_preference"),
              R"([{"n":4}])");
}

TEST_F(FileBrowserSortReadTest, ARowThatDoesNotReadFailsTheWholeRead) {
    exec(sort_read_seed);
    // A label this build does not know, as a newer schema could hold.
    exec("ALTER TYPE file_browser_sort_column ADD VALUE 'size'");
    // A statement of its own, since PostgreSQL refuses a newly added enum value until the change
    // that added it is committed. The row has no context_id, so the query does return it and the
    // failure comes from decoding.
    exec(
        "INSERT INTO file_browser_sort_preference (folder_key, sort_column, sort_direction) VALUES ('os:/s', 'size', 'asc')");
    // The seeded rows that do read are not returned in part; the result is the error alone.
    EXPECT_EQ(read(),
              "failed to decode file browser sort preference: unknown variant `size`, expected one of `name`, `type`, "
              "`modified`");
}

TEST_F(FileBrowserSortReadTest, AFailingQueryKeepsItsCause) {
    // The statement itself now fails, so the text carries the query context and not the decoding
    // one.
    exec("DROP TABLE file_browser_sort_preference");
    EXPECT_EQ(read(),
              "failed to query file browser sort preferences: relation \"file_browser_sort_preference\" does "
              "not exist");
}

TEST(FileBrowserSortRecord, ReadsRowsAndWritesKeysInOrder) {
    // The input has its keys in another order and one extra key. The extra is ignored, and writing
    // gives folderKey, column, direction whatever the input order was.
    auto row = json::read<FileBrowserSortPreference>(
        Json::parse(R"({"direction":"desc","column":"type","folderKey":"os:","extra":1})"));
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(json::dump(json::write(*row)), R"({"folderKey":"os:","column":"type","direction":"desc"})");
    auto missing = json::read<FileBrowserSortPreference>(Json::parse(R"({"folderKey":"os:","column":"name"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `direction`");
    // A bare string is no record at all, so the error names the whole struct and not a field.
    auto not_object = json::read<FileBrowserSortPreference>(Json("os:"));
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().to_string(),
              R"(invalid type: string "os:", expected struct FileBrowserSortPreference)");
}

}  // namespace
}  // namespace bc::plugins::db::queries::file_browser
