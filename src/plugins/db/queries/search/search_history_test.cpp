/*
 * Checks the two history reads against rows in a real database. SetUp adds history to four
 * contexts that differ in owner and state, and the first test reads it as it stands. The tests of
 * relevant queries first delete the TRAVEL rows and insert their own, so that times and spellings
 * are fully known. Failures are compared by their full text, including the message of PostgreSQL.
 */
#include "plugins/db/queries/search/search_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/queries/search/testing_workspace.hpp"

namespace bc::plugins::db::queries::search_history {
namespace {

// Ids of contexts that the fixture creates: one in normal use, one archived, one of another owner
// and one deleted.
constexpr const char* history_travel = "10000000-0000-4000-8000-000000000001";
constexpr const char* history_archived = "10000000-0000-4000-8000-000000000004";
constexpr const char* history_foreign = "10000000-0000-4000-8000-000000000005";
constexpr const char* history_deleted = "10000000-0000-4000-8000-000000000006";

// Row n is dated n days after the first of January, so row 9 falls on the tenth, the time that row
// 10 is given directly. That tie is what tests the order by id.
class SearchHistoryReadTest : public search::testing::WorkspaceFixture {
protected:
    void SetUp() override {
        // Must run first: the history rows below refer to contexts that the base class inserts.
        WorkspaceFixture::SetUp();
        // Twelve rows in TRAVEL, 9 and 10 at the same time, 11 deleted; one
        // row in each of the other contexts.
        exec(fmt::format(
            "INSERT INTO search_query_history (id, context_id, query, created_at, deleted) "
            "SELECT ('80000000-0000-4000-8000-0000000000' || lpad(n::text, 2, '0'))::uuid, '{}', 'query ' || n, "
            "CASE WHEN n = 10 THEN '2026-01-10Z'::timestamptz ELSE '2026-01-01Z'::timestamptz + n * interval '1 day' END, "
            "n = 11 FROM generate_series(1, 12) AS n; "
            "INSERT INTO search_query_history (id, context_id, query) VALUES "
            "('81000000-0000-4000-8000-000000000004', '{}', 'archived one'), "
            "('81000000-0000-4000-8000-000000000005', '{}', 'foreign one'), "
            "('81000000-0000-4000-8000-000000000006', '{}', 'deleted one')",
            history_travel, history_archived, history_foreign, history_deleted));
    }

    // Joins the queries with ";" so that one comparison covers their number and order. A failure
    // comes back as text and can stand in the same table.
    std::string latest(std::string_view context_id) {
        auto entries = last_search_history_entries(conn(), context_id);
        if (!entries) return "ERROR: " + entries.error().to_string();
        std::string out;
        for (const auto& e : *entries) out += e.query + ";";
        return out;
    }
};

// Of the 12 rows in TRAVEL 11 are live, so the limit of 10 also cuts off the oldest, "query 1".
TEST_F(SearchHistoryReadTest, LatestEntriesAreTheTenNewestVisibleOnes) {
    struct Case {
        const char* name;
        std::string context_id;
        std::string expected;
    };
    // The last two ids are no UUIDs. They reach the database as values, so quotes in them end up
    // in the error message and do not change the statement.
    const std::vector<Case> cases = {
        {"newest first, larger id first on equal times, deleted row left out", history_travel,
         "query 12;query 10;query 9;query 8;query 7;query 6;query 5;query 4;query 3;query 2;"},
        {"an archived context keeps its entries", history_archived, "archived one;"},
        {"another owner's context", history_foreign, ""},
        {"a deleted context", history_deleted, ""},
        {"an empty id is a query error", "",
         "ERROR: failed to query last search history entries: invalid input syntax for type uuid: \"\""},
        {"SQL-looking id", "1' OR '1'='1",
         "ERROR: failed to query last search history entries: invalid input syntax for type uuid: \"1' OR '1'='1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(latest(c.context_id), c.expected);
    }
    // The roles are reversed: the TRAVEL entries vanish and "foreign one" appears. That also
    // proves that the empty result for this context above came from the owner and not from missing
    // rows.
    set_owner(search::testing::user_foreign);
    EXPECT_EQ(latest(history_travel), "");
    EXPECT_EQ(latest(history_foreign), "foreign one;");

    auto entries = last_search_history_entries(conn(), history_archived);
    ASSERT_TRUE(entries.has_value());
    // Needed before the next read, because the archived context has no user and is hidden from
    // user_foreign.
    set_owner(nullptr);
    entries = last_search_history_entries(conn(), history_archived);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().id, "81000000-0000-4000-8000-000000000004");
    // The executor's timestamp text, passed on as it came.
    EXPECT_TRUE(
        json::dump(json::write(entries->front()))
            .starts_with(R"({"id":"81000000-0000-4000-8000-000000000004","query":"archived one","createdAt":")"));
    // The row was inserted without a time, so the exact value is unknown and only its ending is
    // checked.
    EXPECT_TRUE(entries->front().created_at.ends_with("Z")) << entries->front().created_at;
}

// The rows hold one query in two spellings, a near match, and two removed entries, of which one is
// the newest repeat of a live query.
TEST_F(SearchHistoryReadTest, RelevantQueriesMatchEveryTokenOnce) {
    exec(fmt::format(
        "DELETE FROM search_query_history WHERE context_id = '{0}'; INSERT INTO search_query_history (id, context_id, query, "
        "created_at, deleted) VALUES "
        "('82000000-0000-4000-8000-000000000001', '{0}', 'Rome hotels', '2026-01-01Z', false), "
        "('82000000-0000-4000-8000-000000000002', '{0}', 'rome   HOTELS', '2026-01-02Z', false), "
        "('82000000-0000-4000-8000-000000000003', '{0}', 'hotel rome', '2026-01-03Z', false), "
        "('82000000-0000-4000-8000-000000000004', '{0}', 'rome flights', '2026-01-04Z', false), "
        "('82000000-0000-4000-8000-000000000005', '{0}', 'hotels old', '2026-01-05Z', true), "
        "('82000000-0000-4000-8000-000000000006', '{0}', 'Lisbon trams', '2026-01-06Z', false), "
        "('82000000-0000-4000-8000-000000000007', '{0}', ' lisbon TRAMS', '2026-01-07Z', true)",
        history_travel));
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        std::vector<std::string> expected;
    };
    // For "rome" all matches score 1.0, so time alone orders them. For "rome" and "hotels" the
    // newer "hotel rome" comes second, since it is merely similar to "hotels", and "rome flights"
    // is dropped for lacking that word.
    const std::vector<Case> cases = {
        {"containment scores 1.0, newer first, case and blanks collapse",
         {"rome", "hotels"},
         {"rome   HOTELS", "hotel rome"}},
        {"a token that matches nothing drops the query", {"rome", "paris"}, {}},
        {"at most three", {"rome"}, {"rome flights", "hotel rome", "rome   HOTELS"}},
        {"a removed entry is never suggested", {"old"}, {}},
        {"a removed newest repeat leaves the older live one", {"lisbon"}, {"Lisbon trams"}},
        {"no token, no statement", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = relevant_search_history_queries(conn(), history_travel, c.tokens, false);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        EXPECT_EQ(*found, c.expected);
    }
    // The same read is made twice and only the flag differs, so the empty first result is due to
    // the archived state.
    auto archived = relevant_search_history_queries(conn(), history_archived, {"archived"}, false);
    ASSERT_TRUE(archived.has_value());
    EXPECT_TRUE(archived->empty());
    archived = relevant_search_history_queries(conn(), history_archived, {"archived"}, true);
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(*archived, std::vector<std::string>{"archived one"});
    // An id that is no UUID must be an error; an empty list would look like a context without
    // history.
    auto bad = relevant_search_history_queries(conn(), "nope", {"rome"}, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "failed to query relevant search history queries: invalid input syntax for type uuid: \"nope\"");
}

// A long history is read from its newest 500 live entries only: a query
// older than those (or repeated only there) is not suggested.
TEST_F(SearchHistoryReadTest, RelevantQueriesComeFromTheNewestEntries) {
    // The 499 filler rows and "rome lately" make up exactly the 500 that are read, which leaves
    // "rome long ago" as number 501. The filler count is derived from the constant, so the test
    // still fits if the limit changes.
    exec(
        fmt::format("DELETE FROM search_query_history WHERE context_id = '{0}'; "
                    "INSERT INTO search_query_history (id, context_id, query, created_at) VALUES "
                    "(gen_random_uuid(), '{0}', 'rome long ago', '2020-01-01Z'), "
                    "(gen_random_uuid(), '{0}', 'rome lately', '2025-06-01Z'); "
                    "INSERT INTO search_query_history (id, context_id, query, created_at) SELECT gen_random_uuid(), "
                    "'{0}', 'week ' || n, "
                    "'2025-01-01Z'::timestamptz + n * interval '1 minute' FROM generate_series(1, {1}) AS n",
                    history_travel, relevant_history_read - 1));
    auto found = relevant_search_history_queries(conn(), history_travel, {"rome"}, false);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    // Both "rome" entries match and two are within the limit of 3, so the older one can be absent
    // only because it was not read.
    EXPECT_EQ(*found, std::vector<std::string>{"rome lately"});
}

}  // namespace
}  // namespace bc::plugins::db::queries::search_history
