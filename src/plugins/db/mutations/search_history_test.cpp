/*
 * Runs the history mutation from its JSON envelope to the stored row and reads the table back: the
 * trimmed text, the cut at 500 characters, the order of refusals, and repeated records. The
 * fixture's run answers "OK" or the failure's text, and the tests compare that answer directly.
 * Rows outlive a call within one test, so an id is used again only after a DELETE, except where
 * the clash itself is tested.
 */
#include "plugins/db/mutations/search_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

constexpr const char* history_row_1 = "e0000000-0000-4000-8000-000000000001";
constexpr const char* history_row_2 = "e0000000-0000-4000-8000-000000000002";

// Built as a JSON value and dumped, so tabs, newlines and quotes in a query are escaped and the
// envelope stays valid whatever the case passes.
std::string history_envelope(std::string_view id, std::string_view context_id, const std::string& query) {
    Json envelope{{"name", "searchHistory.record"},
                  {"args", Json{{"id", id}, {"contextId", context_id}, {"query", query}}}};
    return envelope.dump();
}

class SearchHistoryRecordTest : public CanvasFixture {
protected:
    // The whole table in id order. The expected texts list the keys alphabetically (c, id, n,
    // query), not in the order of the SELECT.
    std::string history() {
        return rows(
            "SELECT id, context_id AS c, query, \"new\" AS n "
            "FROM search_query_history ORDER BY id");
    }
};

// The space inside "tea party" must survive; only the ends lose theirs, including U+3000, which is
// white space outside ASCII.
TEST_F(SearchHistoryRecordTest, StoresTheTrimmedQueryAsANewSyncedRow) {
    ASSERT_EQ(run(history_envelope(history_row_1, ctx_a, " \t tea party\u3000\n")), "OK");
    EXPECT_EQ(history(), fmt::format(R"([{{"c":"{}","id":"{}","n":true,"query":"tea party"}}])", ctx_a, history_row_1));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM search_query_history WHERE 'query' = ANY(modified_columns)"),
              R"([{"n":1}])");
}

TEST_F(SearchHistoryRecordTest, KeepsAtMostFiveHundredCharacters) {
    struct Case {
        const char* name;
        std::string query;
        std::string stored;
    };
    // Each of these letters takes two bytes in UTF-8, so the text is 500 characters but 1000
    // bytes; a limit counted in bytes would keep only 250 letters.
    const std::string cyrillic_500 = [] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "ж";
        return s;
    }();
    // 499 letters, two spaces and "tail" make 505 characters. The 500th is the first space, so the
    // stored text ends in white space.
    std::string padded_cut(499, 'x');
    padded_cut += "  tail";
    const std::vector<Case> cases = {
        {"600 letters", std::string(600, 'q'), std::string(500, 'q')},
        {"500 Cyrillic letters stay whole", cyrillic_500, cyrillic_500},
        {"501 Cyrillic letters", cyrillic_500 + "ю", cyrillic_500},
        {"a cut in white space is not trimmed again", padded_cut, std::string(499, 'x') + " "},
        {"emoji count as one character each", std::string(499, 'e') + "😀😀", std::string(499, 'e') + "😀"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search_history::stored_search_query(c.query), c.stored);
        // Each case records under the same id, which would clash with the row left by the case
        // before.
        exec("DELETE FROM search_query_history");
        ASSERT_EQ(run(history_envelope(history_row_1, ctx_a, c.query)), "OK");
        EXPECT_EQ(rows("SELECT query FROM search_query_history"), Json::array({Json{{"query", c.stored}}}).dump());
    }
}

TEST_F(SearchHistoryRecordTest, RefusesInOrderAndWritesNothing) {
    set_owner(nullptr);
    struct Case {
        const char* name;
        std::string envelope;
        std::string error;
    };
    // The first cases mend one fault at a time, which proves the order of the checks. A deleted, a
    // foreign and an unknown context give the same text. A malformed context id fails in the
    // existence query, a malformed row id only in the insert that follows it.
    const std::vector<Case> cases = {
        {"empty id first", history_envelope("", "", ""), "id must be a non-empty string"},
        {"then empty context id", history_envelope(history_row_1, "", ""), "contextId must be a non-empty string"},
        {"then a blank query", history_envelope(history_row_1, ctx_a, " \t\u3000\u00a0\n"),
         "query must be a non-empty string"},
        {"deleted context", history_envelope(history_row_1, ctx_del, "tea"),
         fmt::format("context {} is missing or unavailable", ctx_del)},
        {"another owner's context", history_envelope(history_row_1, ctx_u2, "tea"),
         fmt::format("context {} is missing or unavailable", ctx_u2)},
        {"unknown context", history_envelope(history_row_1, note_new, "tea"),
         fmt::format("context {} is missing or unavailable", note_new)},
        {"context id that is no UUID", history_envelope(history_row_1, "not-a-uuid", "tea"),
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"not-a-uuid\""},
        {"id that is no UUID", history_envelope("q1", ctx_a, "tea"),
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"q1\""},
        {"SQL-looking text is only text", history_envelope("'); DROP TABLE context; --", ctx_a, "tea"),
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"'); DROP TABLE "
         "context; --\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.envelope), c.error);
    }
    EXPECT_EQ(history(), "[]");
    // The context table still has its five rows, so the SQL-looking id was handled as a value.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM context"), R"([{"n":5}])");
}

TEST_F(SearchHistoryRecordTest, ArchivedAndOwnedContextsTakeHistoryAndRepeatsAreKept) {
    ASSERT_EQ(run(history_envelope(history_row_1, ctx_b, "tea")), "OK");
    ASSERT_EQ(run(history_envelope(history_row_2, ctx_b, "tea")), "OK");
    // The same id again fails on the key and keeps the first row.
    const std::string again = run(history_envelope(history_row_1, ctx_b, "coffee"));
    EXPECT_TRUE(again.starts_with("failed to execute embedded DB mutation SQL: duplicate key value")) << again;
    EXPECT_EQ(rows("SELECT id, query FROM search_query_history ORDER BY id"),
              fmt::format(R"([{{"id":"{}","query":"tea"}},{{"id":"{}","query":"tea"}}])", history_row_1,
                          history_row_2));

    set_owner(user_1);
    exec("DELETE FROM search_query_history");
    // With user_1 as owner the context that has no such owner drops out of scope, and the user's
    // own context takes the row.
    EXPECT_EQ(run(history_envelope(history_row_1, ctx_a, "tea")),
              fmt::format("context {} is missing or unavailable", ctx_a));
    EXPECT_EQ(run(history_envelope(history_row_1, ctx_u1, "tea")), "OK");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
