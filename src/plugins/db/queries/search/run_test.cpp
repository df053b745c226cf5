/*
 * Drives global_search with JSON inputs against the database of WorkspaceFixture and compares the
 * whole result, written out as text, with the expected text. A context hit starts with "ctx", an
 * item with the label of its context and ">", an earlier query with "history", and a failure with
 * "ERROR: ". Most tests are tables of cases run in a loop over the same rows. Where the number of
 * statements matters, the search runs through an executor that records each query before passing
 * it on. Tests of owners, history, limits and failures first change rows or tables with exec or
 * set_owner, so the order of their steps matters.
 */
#include "plugins/db/queries/search/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/queries/search/testing_workspace.hpp"

namespace bc::plugins::db::queries::search {
namespace {

using namespace testing;

// These ids must equal the ones the fixture inserts: the expected texts call the contexts TRAVEL,
// CAFE and ARCHIVED, and a different id would silently restrict a search to nothing.
constexpr const char* run_travel = "10000000-0000-4000-8000-000000000001";
constexpr const char* run_cafe = "10000000-0000-4000-8000-000000000003";
constexpr const char* run_archived = "10000000-0000-4000-8000-000000000004";

// Counts the statements that reach the database, for the "no SQL" paths.
class RunCountingExecutor : public connection::DbExecutor {
public:
    explicit RunCountingExecutor(connection::DbExecutor& inner) : m_inner(inner) {}
    // One entry for each query in the order they ran, cut to its first 40 characters; counted
    // reads only the size.
    std::vector<std::string> statements;

protected:
    Result<connection::Rows> do_query_rows(std::string_view sql, const connection::Params& params) override {
        // The entry is added before the query is forwarded, so a statement that fails is counted
        // too. A text shorter than 40 characters is taken whole.
        statements.emplace_back(sql.substr(0, 40));
        return m_inner.query_rows(sql, params);
    }
    // Batches are passed on without being recorded, so the counts in these tests are counts of row
    // queries alone.
    Result<void> do_execute_batch(std::string_view sql) override { return m_inner.execute_batch(sql); }

private:
    // Borrowed, not owned: the wrapped executor must outlive this object, as conn() does inside
    // counted.
    connection::DbExecutor& m_inner;
};

class GlobalSearchRunTest : public WorkspaceFixture {
protected:
    // How many statements the search ran, and its summary.
    std::pair<std::size_t, std::string> counted(const Json& input) {
        auto read = json::read<types::search::DbGlobalSearchInput>(input);
        // Input that does not fit the input type never reaches the search. The READ prefix keeps
        // that apart from a refusal by global_search itself, which is marked ERROR.
        if (!read) return {0, "READ: " + read.error().to_string()};
        // A new counter for each call, so the counts of two searches never add up.
        RunCountingExecutor counting(conn());
        auto output = global_search(counting, *read);
        return {counting.statements.size(),
                output ? workspace_summary(*output) : "ERROR: " + output.error().to_string()};
    }
};

struct RunCase {
    const char* name;
    Json input;
    // The exact result, where an empty text means no hit at all. Null means that only the start of
    // the result is checked, which QueriesOfAnyContentGiveAResult alone handles; the ranking test
    // compares this pointer directly and needs a text in every case.
    const char* expected;
};

// Context hits come before the item groups. The order of the groups follows the query and is not
// fixed: "travel" lists CAFE before RABOTA, while "M" lists RABOTA before CAFE. ARCHIVED has a
// matching title and app but stays out until includeArchived is set.
TEST_F(GlobalSearchRunTest, RanksGroupsAndHighlightsTheWorkspace) {
    // Each line reads label, shown text, highlighted ranges, matched fields, then extras such as
    // via or icon. Ranges leave out their end and count UTF-16 units: in "Meeting with O'Brien 😀
    // at noon" the emoji takes units 21 and 22, so "noon" is [27,31). For "booking.com" the two
    // words are marked apart as [10,17) and [18,21), with the dot at 17 left out, and the url is
    // added to the shown text because it matched. A hit by similarity has an empty range part.
    const std::vector<RunCase> cases = {
        {"one word over every kind", Json{{"query", "travel"}},
         "ctx TRAVEL|Travel plans|[0,6)|title\n"
         "ctx TRAVEL_OLD|Travel plans|[0,6)|title\n"
         "TRAVEL> canvasSplit split|Booking | Travel Maps|[10,16)|rightName\n"
         "TRAVEL> canvasApp guide|Travel guide|[0,6)|name\n"
         "TRAVEL> canvasNote pack_note|Pack the travel adapter|[9,15)|content\n"
         "TRAVEL> messengerChat buddies|Travel buddies|[0,6)|title via=added_buddies_travel Telegram "
         "avatar=https://avatars.test/buddies.png\n"
         "TRAVEL> messengerChat agency|Travel agency|[0,6)|title via=added_agency External\n"
         "CAFE> messengerChat buddies|Travel buddies|[0,6)|title via=added_buddies_cafe Telegram "
         "avatar=https://avatars.test/buddies.png\n"
         "RABOTA> messengerChat desk|Travel desk|[0,6)|title via=added_desk Telegram\n"},
        {"every word must match one field of the item", Json{{"query", "Travel PLANS"}},
         "ctx TRAVEL|Travel plans|[0,6)[7,12)|title\n"
         "ctx TRAVEL_OLD|Travel plans|[0,6)[7,12)|title\n"},
        {"a host is searched without scheme, user, www, port and path", Json{{"query", "booking.com"}},
         "TRAVEL> canvasSplit split|Booking · booking.com | Travel Maps|[0,7)[10,17)[18,21)|leftName,leftUrl\n"},
        {"a typo matches by trigram similarity without highlight", Json{{"query", "bookng"}},
         "TRAVEL> canvasSplit split|Booking | Travel Maps||leftName\n"},
        {"an app's name beats its url on equal scores", Json{{"query", "docs"}},
         "TRAVEL> canvasApp docs|Docs|[0,4)|name icon=icon-docs\n"},
        {"Cyrillic is folded by the database and the highlighter", Json{{"query", "ПРОЕКТЫ работа"}},
         "ctx RABOTA|Работа и Проекты|[0,6)[9,16)|title\n"},
        {"Cyrillic app name", Json{{"query", "почта"}}, "RABOTA> canvasApp pochta|Почта|[0,5)|name\n"},
        {"accented letters", Json{{"query", "CRÈME"}},
         "ctx CAFE|Café Crème|[5,10)|title\n"
         "CAFE> canvasNote creme_note|Crème brûlée recipe|[0,5)|content\n"},
        {"accents are not dropped", Json{{"query", "brûlée"}},
         "CAFE> canvasNote creme_note|Crème brûlée recipe|[6,12)|content\n"},
        {"apostrophes travel as part of the token", Json{{"query", "o'brien"}},
         "CAFE> canvasNote obrien_note|Meeting with O'Brien 😀 at noon|[13,20)|content\n"},
        {"an emoji before a match counts two units", Json{{"query", "noon"}},
         "CAFE> canvasNote obrien_note|Meeting with O'Brien 😀 at noon|[27,31)|content\n"},
        {"kinds filter, repeats dropped",
         Json{{"query", "travel"}, {"filters", {{"kinds", {"canvasNote", "canvasNote"}}}}},
         "TRAVEL> canvasNote pack_note|Pack the travel adapter|[9,15)|content\n"},
        {"a split member stays when splits are not searched",
         Json{{"query", "travel maps"}, {"filters", {{"kinds", {"canvasApp"}}}}},
         "TRAVEL> canvasApp maps|Travel Maps|[0,6)[7,11)|name\n"},
        {"archived only with includeArchived", Json{{"query", "archive"}, {"filters", {{"includeArchived", true}}}},
         "ctx ARCHIVED|Travel archive|[7,14)|title\n"
         "ARCHIVED> canvasApp archived_app|Archived travel app|[0,7)|name\n"},
        {"includeArchived false is the default", Json{{"query", "archive"}, {"filters", {{"includeArchived", false}}}},
         ""},
        {"entity limit counts over all groups",
         Json{{"query", "travel"}, {"limits", {{"contexts", 1}, {"entities", 3}}}},
         "ctx TRAVEL|Travel plans|[0,6)|title\n"
         "TRAVEL> canvasSplit split|Booking | Travel Maps|[10,16)|rightName\n"
         "TRAVEL> canvasApp guide|Travel guide|[0,6)|name\n"
         "TRAVEL> canvasNote pack_note|Pack the travel adapter|[9,15)|content\n"},
        {"only entity groups", Json{{"query", "crème"}, {"limits", {{"contexts", 0}, {"entities", 5}}}},
         "CAFE> canvasNote creme_note|Crème brûlée recipe|[0,5)|content\n"},
        {"only context hits", Json{{"query", "crème"}, {"limits", {{"contexts", 5}, {"entities", 0}}}},
         "ctx CAFE|Café Crème|[5,10)|title\n"},
        {"single letters and many words", Json{{"query", "meeting with o'brien at noon meeting 😀 a t e i"}},
         "CAFE> canvasNote obrien_note|Meeting with O'Brien 😀 at noon|[0,7)[8,12)[13,20)[24,26)[27,31)|content\n"},
        {"a lone letter matches at a word's start, not inside one (Crème)", Json{{"query", "M"}},
         "TRAVEL> canvasSplit split|Booking | Travel Maps|[17,18)|rightName\n"
         "RABOTA> canvasApp pochta|mail.example.ru|[0,1)[8,9)|url\n"
         "CAFE> canvasNote obrien_note|Meeting with O'Brien 😀 at noon|[0,1)|content\n"},
        {"two letters alone likewise", Json{{"query", "bo"}},
         "TRAVEL> canvasSplit split|Booking | Travel Maps|[0,2)|leftName\n"},
        {"inside one context", Json{{"query", "travel"}, {"filters", {{"contextIds", {run_cafe}}}}},
         "CAFE> messengerChat buddies|Travel buddies|[0,6)|title via=added_buddies_cafe Telegram "
         "avatar=https://avatars.test/buddies.png\n"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure inside the loop body; without it a mismatch would not
        // tell which row of the table it came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search(c.input), c.expected);
    }
}

// Visibility depends on the current owner, so the same query is repeated under different owners.
// The rows stay the same until the last step.
TEST_F(GlobalSearchRunTest, AnotherOwnersContextsAndTheirItemsNeverAppear) {
    // From here the searches belong to user_foreign, who sees the FOREIGN context and none of the
    // contexts without a user.
    set_owner(user_foreign);
    EXPECT_EQ(search(Json{{"query", "travel"}}),
              "ctx FOREIGN|Travel foreign|[0,6)|title\n"
              "FOREIGN> canvasApp foreign_app|Travel secret app|[0,6)|name\n"
              "FOREIGN> canvasNote foreign_note|travel secret|[0,6)|content\n");
    // Naming an anonymous context does not open it to another owner.
    EXPECT_EQ(search(Json{{"query", "travel"}, {"filters", {{"contextIds", {run_travel}}}}}), "");
    // Back to no user. The word "secret" occurs in the FOREIGN items found above, so an empty
    // result shows that they are hidden, not absent.
    set_owner(nullptr);
    EXPECT_EQ(search(Json{{"query", "secret"}}), "");
    // The row is only flagged as deleted and its items are left alone. The note "Pack the travel
    // adapter" still holds both words of the next query, so the empty result comes from the state
    // of its context.
    exec(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", run_travel));
    EXPECT_EQ(search(Json{{"query", "pack adapter"}}), "");
}

// Odd input must neither fail nor change the data: a query without usable words gives an empty
// result, and the others still find the TRAVEL context first.
TEST_F(GlobalSearchRunTest, QueriesOfAnyContentGiveAResult) {
    const std::string long_query = [] {
        // The text grows by 13 characters a turn and stops at the first length of 10,000 or more:
        // 770 turns give 10,010 characters made of the same two words.
        std::string q;
        while (q.size() < 10000) q += "travel plans ";
        return q;
    }();
    // Words past the 16th are not searched: the 17th would match nothing.
    const std::string many_words = "travel plans t r a v e l p n s tr ra av ve el zebra " + std::string(9900, 'q');
    // The surrogate literal is split in two because "e" is a hex digit and would otherwise be read
    // as part of the \x80 escape. Its bytes part the query into "trav" and "el", which cover units
    // 0 to 4 and 4 to 6 of "Travel"; the expected start [0,6) therefore also shows that touching
    // ranges are joined into one.
    const std::vector<RunCase> cases = {
        {"empty", Json{{"query", ""}}, ""},
        {"10,000 characters of one letter", Json{{"query", std::string(10000, 'q')}}, ""},
        {"16 words and more", Json{{"query", many_words}}, nullptr},
        {"blanks and punctuation only", Json{{"query", " \t\n ... '' -- "}}, ""},
        {"10,000 characters", Json{{"query", long_query}}, nullptr},
        {"SQL-looking text", Json{{"query", "'; DROP TABLE context; -- %_\\"}}, ""},
        {"a lone surrogate's bytes are a separator",
         Json{{"query", std::string("trav\xED\xA0\x80"
                                    "el")}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = search(c.input);
        if (c.expected) {
            EXPECT_EQ(got, c.expected);
        } else {
            // Only the first hit and its first range are pinned, since the rest depends on which
            // words the query holds. The result is printed because a failed starts_with would show
            // just false.
            EXPECT_TRUE(got.starts_with("ctx TRAVEL|Travel plans|[0,6)")) << got;
        }
    }
    // The table still exists and holds its 7 contexts after the query that contains DROP TABLE, so
    // that text was never run as SQL.
    EXPECT_EQ(migrations::testing::sql_rows(conn(), "SELECT count(*) AS n FROM context"), R"([{"n":7}])");
}

// Each call returns both the statement count and the text, so a refusal can be shown to come
// first: the right message with a count of 0.
TEST_F(GlobalSearchRunTest, RefusalsOfTheSettingsComeBeforeAnySql) {
    Json many = Json::array();
    // The same id 101 times: the limit applies to the list as given, before repeats are dropped,
    // or this list would count as one id.
    for (int i = 0; i < 101; ++i) many.push_back(run_travel);
    auto [count, text] = counted(Json{{"query", "travel"}, {"filters", {{"contextIds", many}}}});
    EXPECT_EQ(text, "ERROR: global search accepts at most 100 context IDs");
    EXPECT_EQ(count, 0u);
    // One bad id refuses the whole search even though a good one stands before it; the bad id is
    // not skipped.
    std::tie(count, text) = counted(Json{{"query", "travel"}, {"filters", {{"contextIds", {run_travel, "nope"}}}}});
    // Just the start is compared, because the message goes on with a reason that this test does
    // not pin.
    EXPECT_TRUE(text.starts_with("ERROR: global search context ID is not a UUID: nope: ")) << text;
    EXPECT_EQ(count, 0u);
    // Leaves 100 ids, the largest list that is accepted.
    many.erase(many.begin());
    std::tie(count, text) = counted(Json{{"query", "plans"}, {"filters", {{"contextIds", many}}}});
    EXPECT_EQ(text, "ctx TRAVEL|Travel plans|[7,12)|title\n") << "100 ids pass, repeats count once";
}

// The count is a sum of up to three parts: one statement for candidates, one for avatars if a
// Telegram chat is among the returned hits, and one for history if exactly one context is named.
// With 3 entities "travel" returns a split, an app and a note, so no avatar is read and the count
// is 1; without that limit chats are returned and it is 2. A query without a word runs nothing,
// whatever the filters say.
TEST_F(GlobalSearchRunTest, StatementsRunOnlyWhenThereIsSomethingToFind) {
    struct Case {
        const char* name;
        Json input;
        std::size_t statements;
    };
    const std::vector<Case> cases = {
        {"no token, even with one context", Json{{"query", " ! "}, {"filters", {{"contextIds", {run_travel}}}}}, 0},
        {"an empty context restriction", Json{{"query", "travel"}, {"filters", {{"contextIds", Json::array()}}}}, 0},
        {"no kinds, no context", Json{{"query", "travel"}, {"filters", {{"kinds", Json::array()}}}}, 0},
        {"no kinds, one context: history only",
         Json{{"query", "travel"}, {"filters", {{"kinds", Json::array()}, {"contextIds", {run_travel}}}}}, 1},
        {"both limits zero, one context: history only",
         Json{{"query", "travel"},
              {"filters", {{"contextIds", {run_travel}}}},
              {"limits", {{"contexts", 0}, {"entities", 0}}}},
         1},
        {"no Telegram chat returned: no avatar statement", Json{{"query", "travel"}, {"limits", {{"entities", 3}}}}, 1},
        {"Telegram chats returned: one avatar statement", Json{{"query", "travel"}}, 2},
        {"two contexts: no history", Json{{"query", "travel"}, {"filters", {{"contextIds", {run_travel, run_cafe}}}}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text of the result is dropped here; only the number of statements is compared.
        EXPECT_EQ(counted(c.input).first, c.statements);
    }
}

TEST_F(GlobalSearchRunTest, LimitsAndTheTextBudgetAreClamped) {
    // 30 matching contexts, more than the cap of 25, so the cap and not the data decides the
    // result. They are given no user, which makes them visible to the fixture's owner.
    exec(
        "INSERT INTO context (id, title, color, cef_profile_id) SELECT gen_random_uuid(), 'Bulk ' || n, '#000000', "
        "(SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default) FROM generate_series(1, 30) AS n");
    // 120 notes, more than the cap of 100. Each is at least 607 characters long ("bulk 1 " and 600
    // times x), so even the largest text budget of 500 has something to cut.
    exec(
        fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, content) SELECT '{}', 0, 0, "
                    "'bulk ' || n || ' ' || repeat('x', 600) FROM generate_series(1, 120) AS n",
                    run_travel));
    // Reduces a result to three numbers: context hits, items over all groups, and the longest
    // shown text in UTF-16 units.
    auto sizes = [&](const Json& input) {
        auto read = json::read<types::search::DbGlobalSearchInput>(input);
        // The ASSERT macros return without a value and so cannot be used in a lambda that returns
        // one; hence EXPECT.
        EXPECT_TRUE(read.has_value());
        auto output = global_search(conn(), *read);
        EXPECT_TRUE(output.has_value()) << output.error().to_string();
        std::size_t entities = 0;
        std::size_t longest = 0;
        for (const auto& group : output->entity_groups) {
            entities += group.entities.size();
            for (const auto& hit : group.entities) {
                // std::get throws for another kind of item. It fits here because only the inserted
                // notes contain the word "bulk".
                const auto& note = std::get<types::search::DbSearchEntityHit::CanvasNote>(hit.value());
                // Adding a size_t zero gives both arguments of std::max the same type, which its
                // template needs.
                longest = std::max(longest, text::utf16_length(note.search_text) + std::size_t{0});
            }
        }
        return std::vector<std::size_t>{output->contexts.size(), entities, longest};
    };
    struct Case {
        const char* name;
        Json input;
        std::vector<std::size_t> contexts_entities_longest;
    };
    // Values out of range are clamped, not refused: 26 contexts become 25, 101 entities become
    // 100, and a text budget of 0 becomes 32 while 33 is kept. The largest 32-bit counts end at
    // the same caps, so no sum or product of limits may wrap around. Inputs without limits get 10
    // contexts, 30 entities and 160 units of text.
    const std::vector<Case> cases = {
        {"defaults", Json{{"query", "bulk"}}, {10, 30, 160}},
        {"at the caps", Json{{"query", "bulk"}, {"limits", {{"contexts", 25}, {"entities", 100}}}}, {25, 100, 160}},
        {"above the caps", Json{{"query", "bulk"}, {"limits", {{"contexts", 26}, {"entities", 101}}}}, {25, 100, 160}},
        {"largest counts",
         Json{{"query", "bulk"}, {"limits", {{"contexts", 4294967295u}, {"entities", 4294967295u}}}},
         {25, 100, 160}},
        {"text budget 0 is 32", Json{{"query", "bulk"}, {"maxTextLength", 0}}, {10, 30, 32}},
        {"text budget 33", Json{{"query", "bulk"}, {"maxTextLength", 33}}, {10, 30, 33}},
        {"text budget above 500 is 500", Json{{"query", "bulk"}, {"maxTextLength", 10000}}, {10, 30, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizes(c.input), c.contexts_entities_longest);
    }
}

// The rows are chosen so that each rule removes something: two spellings of one query, one that
// does not match, a fourth match that is too old, and matching rows in two other contexts.
TEST_F(GlobalSearchRunTest, ReadsTheHistoryOfExactlyOneContext) {
    exec(
        fmt::format("INSERT INTO search_query_history (id, context_id, query, created_at) VALUES "
                    "('80000000-0000-4000-8000-000000000001', '{0}', 'Travel to Rome', '2026-01-01Z'), "
                    "('80000000-0000-4000-8000-000000000002', '{0}', ' travel  TO rome ', '2026-01-02Z'), "
                    "('80000000-0000-4000-8000-000000000003', '{0}', 'cheap travel', '2026-01-03Z'), "
                    "('80000000-0000-4000-8000-000000000004', '{0}', 'hotels', '2026-01-04Z'), "
                    "('80000000-0000-4000-8000-000000000005', '{0}', 'travel plans', '2026-01-05Z'), "
                    "('80000000-0000-4000-8000-000000000006', '{0}', 'travel insurance', '2025-01-01Z'), "
                    "('80000000-0000-4000-8000-000000000007', '{1}', 'travel elsewhere', '2026-01-06Z'), "
                    "('80000000-0000-4000-8000-000000000008', '{2}', 'travel archived', '2026-01-06Z')",
                    run_travel, run_cafe, run_archived));
    // With no kinds to search, history is all that such an input can return.
    const Json history_only = Json{{"kinds", Json::array()}, {"contextIds", {run_travel}}};
    // Four different queries match "travel", and the three newest are kept, so "travel insurance"
    // drops out. "Travel to Rome" and " travel  TO rome " count as one, shown in the newer
    // spelling with its blanks intact.
    EXPECT_EQ(search(Json{{"query", "travel"}, {"filters", history_only}}),
              "history travel plans\nhistory cheap travel\nhistory  travel  TO rome \n");
    // The words may stand in any order, but each must match, which leaves one query.
    EXPECT_EQ(search(Json{{"query", "rome travel"}, {"filters", history_only}}), "history  travel  TO rome \n");
    EXPECT_EQ(search(Json{{"query", "travel"},
                          {"filters", {{"contextIds", {run_travel, run_travel}}}},
                          {"limits", {{"contexts", 0}, {"entities", 0}}}}),
              "history travel plans\nhistory cheap travel\nhistory  travel  TO rome \n")
        << "one id twice is one context";
    // Both contexts have matching history, yet none is returned once two different ids are named.
    EXPECT_EQ(search(Json{{"query", "travel"},
                          {"filters", {{"contextIds", {run_travel, run_cafe}}, {"kinds", {"context"}}}}}),
              "ctx TRAVEL|Travel plans|[0,6)|title\n");
    // The history of an archived context follows includeArchived, just as its items do.
    const Json archived = Json{{"kinds", Json::array()}, {"contextIds", {run_archived}}};
    EXPECT_EQ(search(Json{{"query", "travel"}, {"filters", archived}}), "");
    Json archived_included = archived;
    archived_included["includeArchived"] = true;
    EXPECT_EQ(search(Json{{"query", "travel"}, {"filters", archived_included}}), "history travel archived\n");

    // A failing history read fails the whole search.
    exec("ALTER TABLE search_query_history RENAME TO search_query_history_gone");
    // This search would have hits in TRAVEL, but the error replaces them: no partial result is
    // returned.
    EXPECT_EQ(search(Json{{"query", "travel"}, {"filters", {{"contextIds", {run_travel}}}}}),
              "ERROR: failed to query relevant search history queries: relation \"search_query_history\" does not "
              "exist");
}

TEST_F(GlobalSearchRunTest, AFailingCandidateStatementIsTheSearchError) {
    // The renamed table makes any statement that names canvas_note fail, as PostgreSQL resolves
    // table names before it runs anything.
    exec("ALTER TABLE canvas_note RENAME TO canvas_note_gone");
    EXPECT_EQ(search(Json{{"query", "travel"}}),
              "ERROR: failed to query global search candidates: relation \"canvas_note\" does not exist");
    // Succeeds with the table still gone, so the statement names only the tables of the kinds that
    // are searched.
    EXPECT_EQ(search(Json{{"query", "travel"}, {"filters", {{"kinds", {"context"}}}}}),
              "ctx TRAVEL|Travel plans|[0,6)|title\nctx TRAVEL_OLD|Travel plans|[0,6)|title\n");
}

// Pins the key names, their order and the form of the ranges, on which readers of the JSON depend.
// The query "docs" has a single hit, which keeps the text short.
TEST_F(GlobalSearchRunTest, WritesTheOutputAsItsJson) {
    auto read = json::read<types::search::DbGlobalSearchInput>(Json{{"query", "docs"}});
    ASSERT_TRUE(read.has_value());
    auto output = global_search(conn(), *read);
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    // Empty lists are written as [] and not left out, and both truncated flags are present even
    // when false.
    EXPECT_EQ(json::dump(json::write(*output)),
              R"({"contexts":[],"entityGroups":[{"context":{"id":"10000000-0000-4000-8000-000000000001",)"
              R"("title":"Travel plans","color":"#111111"},"entities":[{"kind":"canvasApp",)"
              R"("id":"20000000-0000-4000-8000-000000000003","icon":"icon-docs",)"
              R"("searchText":"Docs","matchedFields":["name"],)"
              R"("ranges":[{"start":0,"end":4}],"truncatedStart":false,"truncatedEnd":false}]}],)"
              R"("searchHistory":[]})");
}

}  // namespace
}  // namespace bc::plugins::db::queries::search
