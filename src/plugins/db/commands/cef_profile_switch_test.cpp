// "switch_context_cef_profile" over the real write path: the binding is stored
// in the test database first, and only then the context's tabs of another
// profile close (the model engine stands in for Chromium). A refused or failed
// store closes nothing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/db/worker/handle.hpp"
#include "runtime/clock.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::commands {
namespace {

using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;
using browser::paths::testing::ScopedVariable;
using browser::paths::testing::TempFolder;

// Registered while the program's globals are initialised, so it exists before the first test runs.
// Each test then asks it for a database of its own in start().
connection::testing::TestServer* switch_test_server = migrations::testing::add_schema_test_server("db-cef-switch");

// Two profiles and two contexts, both contexts bound to Work at the start. Profile ids begin with
// d5 and context ids with a5, so a mixed-up argument shows at once in a failure text.
constexpr const char* switch_work = "d5000000-0000-4000-8000-0000000000d1";
constexpr const char* switch_home = "d5000000-0000-4000-8000-0000000000d2";
constexpr const char* switch_active = "a5000000-0000-4000-8000-000000000001";  // on Work, active
constexpr const char* switch_other = "a5000000-0000-4000-8000-000000000002";   // on Work

// The profiles are inserted before the contexts that refer to them, and app_state is updated last
// because it names a context. The active context matters: the refusal test relies on it being the
// one that may not be rebound.
std::string switch_seed() {
    return fmt::format(
        R"(INSERT INTO cef_profile (id, name) VALUES ('{work}', 'Work'), ('{home}', 'Home');
           INSERT INTO context (id, title, color, archived, deleted, cef_profile_id) VALUES
             ('{a}', 'Active', '#112233', false, false, '{work}'), ('{o}', 'Other', '#112233', false, false, '{work}');
           UPDATE app_state SET active_context_id = '{a}';)",
        fmt::arg("work", switch_work), fmt::arg("home", switch_home), fmt::arg("a", switch_active),
        fmt::arg("o", switch_other));
}

// A running application (its main loop turns the model engine) with the
// dispatcher, AuthState and a DbState over the test database.
class CefProfileSwitchTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the test chooses whether the database
    // can be opened. It uses ASSERT, which leaves only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop there as well.
    void start(bool database_down) {
        // Both variables are set before the application is built, so whatever reads the
        // environment during start-up finds the temporary folder and not the developer's home.
        m_variables.push_back(std::make_unique<ScopedVariable>("HOME", (m_folder.path() / "home").string()));
        m_variables.push_back(std::make_unique<ScopedVariable>("APP_DATA_DIR", (m_folder.path() / "data").string()));
        // A fresh tab registry, the last one emptied.
        browser::services::install(browser::services::make_services());
        // These are process-wide, so an earlier test in the same binary could have left them set.
        // TearDown resets the same three again.
        browser::popups::lifecycle::testing::reset();
        platform::shell::testing::clear_global_app_handle();
        app_exit::exit::testing::reset();
        m_conninfo = switch_test_server->fresh_database();
        {
            // Seeding goes over a direct connection, closed at the end of this block before the
            // application exists. It therefore works in the database-down test too, where only the
            // worker's own way of opening is replaced.
            auto seed = connection::EmbeddedDbConnection::connect(m_conninfo);
            ASSERT_TRUE(seed) << seed.error().to_string();
            ASSERT_EQ(migrations::testing::sql_outcome(*seed, switch_seed()), "OK");
        }
        RunningAppOptions options = browser::testing::tab_app_options();
        options.clock = runtime::real_clock();
        options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
        // Kept as a copy because options.built is replaced below. The new callback runs this one
        // first, so the tab application's own set-up is in place before AuthState and DbState are
        // added.
        const auto built = options.built;
        const std::string root = (m_folder.path() / "data").string();
        options.built = [built, root, database_down, conninfo = m_conninfo](const platform::shell::AppHandle& app) {
            built(app);
            state::DbStateOptions db_options;
            // Only APP_DATA_DIR is answered; each other name reads as unset. The returned pointer
            // points into the string this lambda captured, so it stays valid as long as the lambda
            // does.
            db_options.environment.getenv = [root](const char* name) -> const char* {
                return std::string_view(name) == "APP_DATA_DIR" ? root.c_str() : nullptr;
            };
            db_options.is_root = false;
            db_options.worker = [database_down, conninfo](const platform::shell::AppHandle& handle,
                                                          const std::filesystem::path&) {
                auto w = testing::plain_worker(conninfo);
                if (database_down) {
                    // Only opening fails, and only for the worker. The database itself keeps
                    // running, so the failure reaches the command as an ordinary error when the
                    // worker tries to connect.
                    w.open = []() -> Result<connection::EmbeddedDbConnection> { return fail("the database is down"); };
                }
                // The real handlers are installed, so the command goes through the same store and
                // refusal rules as in the application instead of a recorder.
                worker::install_write_handlers(w.handlers, handle);
                return w;
            };
            app.manage(auth::AuthState::create(app));
            app.manage(state::DbState::create(app, std::move(db_options)));
        };
        m_app.emplace(std::move(options));
        m_events.listen(m_app->app(), {"context-cef-tabs-closed-event"});
        // The engine is built on the running application's handle, so the application must be
        // there first. Tabs can be opened only once it is installed.
        m_engine = platform::cef::model::ModelEngine::on_shell(m_app->app());
        ASSERT_TRUE(platform::cef::install_engine(m_engine));
    }
    // Takes things down from the tabs inwards: tabs, request contexts, database worker,
    // application, engine. Each step checks what exists, because start() may have stopped
    // half-way.
    void TearDown() override {
        if (m_engine) {
            for (const auto& id : browser::testing::test_tabs().ids())
                (void)browser::store::close_tab(browser::testing::test_tabs(), id);
            // Closing a tab does not finish at once, so the wait comes before the request contexts
            // those tabs used are dropped.
            EXPECT_TRUE(
                browser::store::wait_tabs_released(browser::testing::test_tabs(), browser::testing::test_tabs().ids()));
            browser::services::installed()->request_contexts->drop_all_for_exit();
            m_app->settle();
        }
        // The worker is shut down while the application that manages its DbState is still alive;
        // after the reset below there would be no state to ask.
        if (m_app) m_app->app().state<state::DbState>().shutdown();
        m_app.reset();
        if (m_engine) {
            m_engine->shutdown();
            (void)platform::cef::uninstall_engine();
        }
        // A fresh registry, the test's one emptied.
        browser::services::install(browser::services::make_services());
        browser::popups::lifecycle::testing::reset();
        platform::shell::testing::clear_global_app_handle();
        app_exit::exit::testing::reset();
    }

    InvokeOutcome call(const std::string& command, Json args) { return m_app->invoke(command, std::move(args)); }
    // Each tab gets its own address, built from its id, and a scroll position of 0,0. That
    // position comes back as scrollPoint in the list of closed tabs.
    void open_tab(const std::string& id, const std::string& profile, const std::string& context) {
        const auto created =
            call("create_browser_tab", Json{{"id", id},
                                            {"url", "https://example.test/" + id},
                                            {"profileId", profile},
                                            {"contextId", context},
                                            {"rect", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}},
                                            {"scrollPos", {{"x", 0}, {"y", 0}}}});
        ASSERT_EQ(created.value, Json(true)) << created.value;
    }
    // Reads the row over a fresh connection, so the answer is what was stored and not what the
    // application believes. A failed connection returns its error text, which then shows up in the
    // failed comparison.
    std::string bound_profile(const std::string& context) {
        auto conn = connection::EmbeddedDbConnection::connect(m_conninfo);
        if (!conn) return conn.error().to_string();
        return migrations::testing::sql_rows(
            *conn, fmt::format("SELECT cef_profile_id::text AS p FROM context WHERE id = '{}'", context));
    }

    // Declared before the variables and the application, so it is destroyed after them and the
    // folder outlives whatever still points at it.
    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::string m_conninfo;
    std::optional<RunningApp> m_app;
    browser::testing::TabEventRecorder m_events;
    std::shared_ptr<platform::cef::model::ModelEngine> m_engine;
};

// Three tabs separate the two conditions for closing. "old" has the switched context and the old
// profile, "kept" has the context but already the new profile, and "elsewhere" has the old profile
// in another context. Only "old" meets both.
TEST_F(CefProfileSwitchTest, TheBindingIsStoredThenTheContextsTabsOfTheOldProfileClose) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_NO_FATAL_FAILURE(open_tab("old", switch_work, switch_other));
    ASSERT_NO_FATAL_FAILURE(open_tab("kept", switch_home, switch_other));
    ASSERT_NO_FATAL_FAILURE(open_tab("elsewhere", switch_work, switch_active));

    const auto switched =
        call("switch_context_cef_profile", Json{{"contextId", switch_other}, {"cefProfileId", switch_home}});
    ASSERT_EQ(switched.kind, InvokeOutcome::Kind::Resolved) << switched.value;
    EXPECT_EQ(switched.value, Json::parse(R"([{"id":"old","status":"closed","scrollPoint":{"x":0,"y":0}}])"));
    // The doubled braces are fmt's escape, so the expected text is
    // [{"p":"d5000000-0000-4000-8000-0000000000d2"}].
    EXPECT_EQ(bound_profile(switch_other), fmt::format(R"([{{"p":"{}"}}])", switch_home));
    EXPECT_FALSE(browser::testing::test_tabs().tab_exists("old"));
    EXPECT_TRUE(browser::testing::test_tabs().tab_exists("kept"));
    EXPECT_TRUE(browser::testing::test_tabs().tab_exists("elsewhere"));
    // One event, carrying the same closed-tab list as the reply, wrapped in a status and joined by
    // the context id.
    EXPECT_EQ(
        m_events.take(),
        (std::vector<std::string>{fmt::format(
            R"(context-cef-tabs-closed-event {{"status":"ok","data":{{"contextId":"{}","closedTabs":[{{"id":"old","status":"closed","scrollPoint":{{"x":0,"y":0}}}}]}}}})",
            switch_other)}));

    // The profile it already has: nothing changes, nothing closes.
    const auto again =
        call("switch_context_cef_profile", Json{{"contextId", switch_other}, {"cefProfileId", switch_home}});
    EXPECT_EQ(again.value, Json::array());
    EXPECT_TRUE(browser::testing::test_tabs().tab_exists("kept"));
}

// Refusals of the database come back as its text; the old binding and every
// tab stay.
TEST_F(CefProfileSwitchTest, ARefusedBindingClosesNoTab) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_NO_FATAL_FAILURE(open_tab("a", switch_work, switch_active));
    ASSERT_NO_FATAL_FAILURE(open_tab("o", switch_work, switch_other));
    struct Row {
        std::string context, profile, text;
    };
    // One row for each reason to refuse: the context is the active one, the profile does not
    // exist, the context does not exist. In each row the other argument is valid, so the text can
    // come only from the reason named.
    const std::vector<Row> rows = {
        {switch_active, switch_home, "cef_profile.context_active"},
        {switch_other, "d5000000-0000-4000-8000-0000000000ff", "cef_profile.not_found"},
        {"a5000000-0000-4000-8000-0000000000ff", switch_home,
         "context a5000000-0000-4000-8000-0000000000ff is missing or unavailable"},
    };
    for (const auto& row : rows) {
        const auto refused =
            call("switch_context_cef_profile", Json{{"contextId", row.context}, {"cefProfileId", row.profile}});
        EXPECT_EQ(refused.kind, InvokeOutcome::Kind::Rejected) << row.text;
        EXPECT_EQ(refused.value, Json(row.text));
    }
    EXPECT_TRUE(browser::testing::test_tabs().tab_exists("a"));
    EXPECT_TRUE(browser::testing::test_tabs().tab_exists("o"));
    // Checked after all three rows, so a refusal that had stored the binding anyway would show
    // Home here.
    EXPECT_EQ(bound_profile(switch_other), fmt::format(R"([{{"p":"{}"}}])", switch_work));
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
}

// The tab opens normally although the database is down, so a tab that could close does exist and
// its survival proves something.
TEST_F(CefProfileSwitchTest, WhileTheDatabaseIsDownTheErrorComesBackAndNoTabCloses) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_NO_FATAL_FAILURE(open_tab("o", switch_work, switch_other));
    const auto refused =
        call("switch_context_cef_profile", Json{{"contextId", switch_other}, {"cefProfileId", switch_home}});
    EXPECT_EQ(refused.kind, InvokeOutcome::Kind::Rejected);
    ASSERT_TRUE(refused.value.is_string()) << refused.value;
    // A substring is enough, because the reply may carry outer error texts joined in front of the
    // cause.
    EXPECT_NE(refused.value.get<std::string>().find("the database is down"), std::string::npos) << refused.value;
    EXPECT_TRUE(browser::testing::test_tabs().tab_exists("o"));
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bc::plugins::db::commands
