// The two search commands and "searchHistory.record" end to end: invoked
// through the shell and the dispatcher as the front end does, answered by the
// database thread with the production handlers.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/queries/search/handlers.hpp"
#include "plugins/db/queries/search/testing_workspace.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::queries::search {
namespace {

namespace fs = std::filesystem;
using platform::shell::InvokeOutcome;
using Kind = InvokeOutcome::Kind;

constexpr const char* commands_travel = "10000000-0000-4000-8000-000000000001";

class SearchCommandsTest : public testing::WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        app_exit::exit::testing::reset();
        m_root = connection::testing::temp_server_folder("search-commands-root");
        ASSERT_FALSE(m_root.empty());
        platform::shell::Builder builder;
        dispatch::install(builder);
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        platform::shell::WindowConfig config;
        config.label = "main";
        config.focus = false;
        ASSERT_TRUE(app().create_window(config));

        state::DbStateOptions options;
        const std::string root = m_root.string();
        options.environment.getenv = [root](const char* name) -> const char* {
            return std::string_view(name) == "APP_DATA_DIR" ? root.c_str() : nullptr;
        };
        options.is_root = false;
        options.worker = [conninfo = m_conninfo](const platform::shell::AppHandle& handle, const fs::path&) {
            worker::DbWorkerOptions w;
            w.open = [conninfo]() -> Result<connection::EmbeddedDbConnection> {
                auto conn = BC_TRY(connection::EmbeddedDbConnection::connect(conninfo));
                BC_TRY(open::configure_word_similarity_threshold(conn));
                return conn;
            };
            worker::install_write_handlers(w.handlers, handle);
            install_search_handlers(w.handlers, handle);
            return w;
        };
        app().manage(auth::AuthState::create(app()));
        app().manage(state::DbState::create(app(), std::move(options)));
    }

    void TearDown() override {
        if (m_app) app().state<state::DbState>().shutdown();
        m_app.reset();
        app_exit::exit::testing::reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }
    const state::DbState& db() const { return app().state<state::DbState>(); }

    InvokeOutcome call(std::string command, Json payload) {
        auto promise = std::make_shared<std::promise<InvokeOutcome>>();
        auto future = promise->get_future();
        app().invoke({"main", std::move(command), std::move(payload), std::nullopt},
                     [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    fs::path m_root;
    std::optional<platform::shell::App> m_app;
};

TEST_F(SearchCommandsTest, RecordThenSearchAndReadTheHistory) {
    const auto recorded = call("db_execute_mutation",
                               Json{{"input", Json{{"name", "searchHistory.record"},
                                                   {"args", Json{{"id", "90000000-0000-4000-8000-000000000001"},
                                                                 {"contextId", commands_travel},
                                                                 {"query", "  travel adapter  "}}}}}});
    ASSERT_EQ(recorded.kind, Kind::Resolved) << recorded.value;
    EXPECT_EQ(recorded.value, Json(nullptr));

    const auto found = call("db_query_global_search",
                            Json{{"input", Json{{"query", "Adapter"},
                                                {"filters", Json{{"contextIds", {commands_travel}}}},
                                                {"limits", nullptr},
                                                {"unknownKey", 1}}}});
    ASSERT_EQ(found.kind, Kind::Resolved) << found.value;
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
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries.value[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "query", "createdAt"}));
    EXPECT_EQ(entries.value[0]["query"], "travel adapter");
}

TEST_F(SearchCommandsTest, ArgumentsAreReadBeforeTheDatabaseAndFailuresAreRemembered) {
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
        ASSERT_TRUE(outcome.value.is_string());
        const std::string text = outcome.value.get<std::string>();
        if (c.text.empty()) {
            EXPECT_TRUE(text.starts_with(fmt::format("invalid args `{}` for command `{}`: ",
                                                     c.payload.begin().key(), c.command)))
                << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
    EXPECT_FALSE(db().worker_running()) << "nothing reached the database";

    const auto refused =
        call("db_query_global_search", Json{{"input", Json{{"query", "x"}, {"filters", {{"contextIds", {"nope"}}}}}}});
    EXPECT_EQ(refused.kind, Kind::Rejected);
    const std::string text = refused.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("global search context ID is not a UUID: nope: ")) << text;
    EXPECT_EQ(db().last_error(), text);
    const auto history_refused = call("db_query_last_search_history_entries", Json{{"contextId", ""}});
    EXPECT_EQ(history_refused.value,
              Json("failed to query last search history entries: invalid input syntax for type uuid: \"\""));
    EXPECT_EQ(db().last_error(), history_refused.value.get<std::string>());
    const auto fine = call("db_query_global_search", Json{{"input", Json{{"query", "  "}}}});
    EXPECT_EQ(fine.kind, Kind::Resolved);
    EXPECT_EQ(json::dump(fine.value), R"({"contexts":[],"entityGroups":[],"searchHistory":[]})");
    EXPECT_EQ(db().last_error(), std::nullopt);
}

}  // namespace
}  // namespace bc::plugins::db::queries::search
