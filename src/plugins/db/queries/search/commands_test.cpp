// The two search commands and "searchHistory.record" end to end: invoked
// through the shell and the dispatcher as the front end does, answered by the
// database thread with the production handlers.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/queries/search/handlers.hpp"
#include "plugins/db/queries/search/testing_workspace.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::queries::search {
namespace {

using platform::shell::InvokeOutcome;
using Kind = InvokeOutcome::Kind;

// Every test searches in this context; the expected result of the first test shows it titled
// "Travel plans" and holding the note "Pack the travel adapter".
constexpr const char* commands_travel = "10000000-0000-4000-8000-000000000001";

// GoogleTest builds a new fixture object for each test, so each one starts its own harness and
// sees no worker state or remembered error left by another test.
class SearchCommandsTest : public testing::WorkspaceFixture {
protected:
    // The base's part runs first, since the harness is started with the inherited m_conninfo.
    void SetUp() override {
        WorkspaceFixture::SetUp();
        commands::testing::HarnessOptions options;
        options.root_name = "search-commands-root";
        // The harness calls this to build the worker's options. conninfo is captured by value in
        // `open`, because the database is opened only when a request first needs it, after this
        // lambda has returned.
        options.worker = [](const platform::shell::AppHandle& handle, const std::string& conninfo) {
            worker::DbWorkerOptions w;
            w.open = [conninfo]() -> Result<connection::EmbeddedDbConnection> {
                auto conn = BC_TRY(connection::EmbeddedDbConnection::connect(conninfo));
                // Applied to the same connection that the handlers later query; if it fails,
                // `open` returns the error instead of a connection.
                BC_TRY(open::configure_word_similarity_threshold(conn));
                return conn;
            };
            // Both sets are needed: "searchHistory.record" is answered by the write handlers, the
            // two query commands by the search handlers.
            worker::install_write_handlers(w.handlers, handle);
            install_search_handlers(w.handlers, handle);
            return w;
        };
        // A fatal assertion inside start would only leave start itself; the macro makes SetUp
        // return as well, and GoogleTest then skips the test body.
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(m_conninfo, std::move(options)));
    }

    // GoogleTest runs this even after a fatal failure in SetUp, so stop can be reached when start
    // did not finish.
    void TearDown() override { m_e2e.stop(); }

    const platform::shell::AppHandle& app() const { return m_e2e.app(); }
    const state::DbState& db() const { return m_e2e.db(); }

    InvokeOutcome call(std::string command, Json payload) { return m_e2e.call(std::move(command), std::move(payload)); }

    commands::testing::CommandsHarness m_e2e;
};

TEST_F(SearchCommandsTest, RecordThenSearchAndReadTheHistory) {
    // The spaces around the query are deliberate: both reads below expect "travel adapter", so
    // recording has to trim it.
    const auto recorded =
        call("db_execute_mutation", Json{{"input", Json{{"name", "searchHistory.record"},
                                                        {"args", Json{{"id", "90000000-0000-4000-8000-000000000001"},
                                                                      {"contextId", commands_travel},
                                                                      {"query", "  travel adapter  "}}}}}});
    ASSERT_EQ(recorded.kind, Kind::Resolved) << recorded.value;
    EXPECT_EQ(recorded.value, Json(nullptr));

    // "Adapter" has to match the note's lower-case "adapter", and neither the null limits nor the
    // unknown key may get the input refused.
    const auto found =
        call("db_query_global_search", Json{{"input", Json{{"query", "Adapter"},
                                                           {"filters", Json{{"contextIds", {commands_travel}}}},
                                                           {"limits", nullptr},
                                                           {"unknownKey", 1}}}});
    ASSERT_EQ(found.kind, Kind::Resolved) << found.value;
    // Comparing the dumped text pins the order of the keys as well as the values. The range is
    // half-open: "Pack the travel " takes positions 0 to 15, so "adapter" starts at 16 and ends
    // before 23.
    EXPECT_EQ(json::dump(found.value),
              R"({"contexts":[],"entityGroups":[{"context":{"id":"10000000-0000-4000-8000-000000000001",)"
              R"("title":"Travel plans","color":"#111111"},"entities":[{"kind":"canvasNote",)"
              R"("id":"40000000-0000-4000-8000-000000000001","searchText":"Pack the travel adapter",)"
              R"("matchedFields":["content"],"ranges":[{"start":16,"end":23}],"truncatedStart":false,)"
              R"("truncatedEnd":false}]}],"searchHistory":["travel adapter"]})");

    const auto entries = call("db_query_last_search_history_entries", Json{{"contextId", commands_travel}});
    ASSERT_EQ(entries.kind, Kind::Resolved) << entries.value;
    ASSERT_TRUE(entries.value.is_array());
    ASSERT_EQ(entries.value.size(), 1u);
    // Gathered in iteration order, so the comparison fails when keys are reordered too. createdAt
    // is checked by name only, as its value differs from run to run.
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries.value[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "query", "createdAt"}));
    EXPECT_EQ(entries.value[0]["query"], "travel adapter");
}

TEST_F(SearchCommandsTest, ARemovedQueryIsNeverSuggestedAgain) {
    const std::vector<std::pair<const char*, const char*>> recorded = {
        {"90000000-0000-4000-8000-000000000011", "adapter plug"},
        {"90000000-0000-4000-8000-000000000012", "adapter cable"},
        {"90000000-0000-4000-8000-000000000013", "adapter case"},
    };
    // Recorded one after the other, each awaited, so "adapter case" is the last; the expected
    // lists below put it ahead of "adapter plug".
    for (const auto& [id, query] : recorded) {
        const auto outcome =
            call("db_execute_mutation",
                 Json{{"input", Json{{"name", "searchHistory.record"},
                                     {"args", Json{{"id", id}, {"contextId", commands_travel}, {"query", query}}}}}});
        ASSERT_EQ(outcome.kind, Kind::Resolved) << outcome.value;
    }
    // Removed as the server's copy arrives: the row stays, flagged.
    exec("UPDATE search_query_history SET deleted = true WHERE id = '90000000-0000-4000-8000-000000000012'");

    const Json search{{"input", Json{{"query", "adapter"}, {"filters", Json{{"contextIds", {commands_travel}}}}}}};
    // The same search runs three times because an earlier search must not bring the flagged
    // "adapter cable" back; the trace names the round that failed.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto found = call("db_query_global_search", search);
        ASSERT_EQ(found.kind, Kind::Resolved) << found.value;
        EXPECT_EQ(found.value["searchHistory"], Json::parse(R"(["adapter case","adapter plug"])"));
    }
    // The history list is a read of its own, so it has to leave out the flagged row independently
    // of the search.
    const auto entries = call("db_query_last_search_history_entries", Json{{"contextId", commands_travel}});
    ASSERT_EQ(entries.kind, Kind::Resolved) << entries.value;
    std::vector<std::string> listed;
    for (const auto& entry : entries.value) listed.push_back(entry["query"].get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::string>{"adapter case", "adapter plug"}));
}

// Goes in order through arguments refused while being read, inputs refused on the database thread,
// and a success that clears the remembered error.
TEST_F(SearchCommandsTest, ArgumentsAreReadBeforeTheDatabaseAndFailuresAreRemembered) {
    // An empty `text` means that only the start of the message is checked, not its full wording.
    struct Case {
        const char* command;
        Json payload;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"db_query_global_search", Json::object(),
         "invalid args `input` for command `db_query_global_search`: command db_query_global_search missing "
         "required key input"},
        {"db_query_global_search", Json{{"input", Json{{"filters", nullptr}}}},
         "invalid args `input` for command `db_query_global_search`: missing field `query`"},
        {"db_query_global_search", Json{{"input", Json{{"query", "x"}, {"maxTextLength", -1}}}}, ""},
        {"db_query_global_search", Json{{"input", Json{{"query", "x"}, {"filters", {{"kinds", {"file"}}}}}}}, ""},
        {"db_query_last_search_history_entries", Json::object(),
         "invalid args `contextId` for command `db_query_last_search_history_entries`: command "
         "db_query_last_search_history_entries missing required key contextId"},
        {"db_query_last_search_history_entries", Json{{"contextId", 5}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto outcome = call(c.command, c.payload);
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        // Fatal, because get<std::string> below would throw on a value of another type.
        ASSERT_TRUE(outcome.value.is_string());
        const std::string text = outcome.value.get<std::string>();
        if (c.text.empty()) {
            // The expected start is built from the payload's first key: {"contextId": 5} gives
            // "invalid args `contextId` for command `db_query_last_search_history_entries`: ". A
            // case with an empty payload has no key to take, so it must spell out its text.
            EXPECT_TRUE(text.starts_with(
                fmt::format("invalid args `{}` for command `{}`: ", c.payload.begin().key(), c.command)))
                << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
    // Has to stay ahead of the calls below, which do start the database thread.
    EXPECT_FALSE(db().worker_running()) << "nothing reached the database";

    // "nope" is a well-formed string, so it passes the reading of arguments and is refused only on
    // the database thread; that is why this failure is remembered, word for word, in last_error.
    const auto refused =
        call("db_query_global_search", Json{{"input", Json{{"query", "x"}, {"filters", {{"contextIds", {"nope"}}}}}}});
    EXPECT_EQ(refused.kind, Kind::Rejected);
    const std::string text = refused.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("global search context ID is not a UUID: nope: ")) << text;
    EXPECT_EQ(db().last_error(), text);
    // The empty id is sent on unchecked, and the message carries the database's own complaint
    // about the uuid behind the command's prefix.
    const auto history_refused = call("db_query_last_search_history_entries", Json{{"contextId", ""}});
    EXPECT_EQ(history_refused.value,
              Json("failed to query last search history entries: invalid input syntax for type uuid: \"\""));
    EXPECT_EQ(db().last_error(), history_refused.value.get<std::string>());
    // A query of spaces alone is no error: it resolves with three empty lists, and this success
    // resets last_error to nullopt.
    const auto fine = call("db_query_global_search", Json{{"input", Json{{"query", "  "}}}});
    EXPECT_EQ(fine.kind, Kind::Resolved);
    EXPECT_EQ(json::dump(fine.value), R"({"contexts":[],"entityGroups":[],"searchHistory":[]})");
    EXPECT_EQ(db().last_error(), std::nullopt);
}

}  // namespace
}  // namespace bc::plugins::db::queries::search
