// The file browser's writes and its read through the front end's commands:
// shell, dispatcher, DbState, the database thread with this build's handlers.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/queries/file_browser/sort_preferences.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::queries::file_browser {
namespace {

using platform::shell::InvokeOutcome;
using Kind = InvokeOutcome::Kind;

// Each SetUp takes a fresh database from this server, so the table one test drops is still there
// for the others.
connection::testing::TestServer* fb_commands_test_server =
    migrations::testing::add_schema_test_server("file-browser-commands");

// The seed below repeats this id as a literal; the two must stay equal.
constexpr const char* fb_commands_ctx = "c0000000-0000-4000-8000-00000000000a";
// Link and trash ids are chosen by the caller and sent as mutation arguments, which lets the
// expected event lines name them in advance.
constexpr const char* fb_commands_link = "f1000000-0000-4000-8000-000000000001";
constexpr const char* fb_commands_trash = "f2000000-0000-4000-8000-000000000001";

// The context gets no user_id, so it is ownerless. The sort preferences query counts it as visible
// while app_state names no authenticated user, which is the state these tests run in.
constexpr const char* fb_commands_seed = R"(
INSERT INTO context (id, title, color, cef_profile_id)
  SELECT 'c0000000-0000-4000-8000-00000000000a', 'A', '#112233', id FROM cef_profile WHERE user_id IS NULL;
)";

// Shared by the event callback and the test body, which may run on different threads; pool_changes
// is touched only with the mutex held.
struct FileBrowserCommandsEvents {
    std::mutex mutex;
    std::vector<Json> pool_changes;
};

// Starts the whole command path on a seeded database. mutate() sends one mutation and turns the
// reply and the pool events it caused into lines of text; call() is for commands whose reply is
// examined directly.
class FileBrowserCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::testing::HarnessOptions options;
        options.root_name = "file-browser-commands-root";
        options.seed_sql = fb_commands_seed;
        // The closure holds its own shared_ptr to the event list, so a late event still finds the
        // list alive.
        options.on_event = [events = m_events](const platform::shell::Webview&, std::string_view event,
                                               const Json& payload) {
            // Other events pass through the same callback and are dropped, so they can't disturb
            // the expected lines.
            if (event != "db-pool-changes-event") return;
            std::lock_guard lock(events->mutex);
            events->pool_changes.push_back(payload);
        };
        // The mutations and the sort preferences read used below depend on these two sets of
        // handlers, which are added to the plain worker before it is returned.
        options.worker = [](const platform::shell::AppHandle& handle, const std::string& conninfo) {
            auto w = commands::testing::plain_worker(conninfo);
            worker::install_write_handlers(w.handlers, handle);
            install_file_browser_handlers(w.handlers, handle);
            return w;
        };
        // A fatal assertion inside start() would return from start() only; the macro makes SetUp
        // stop as well, so a test does not run on a half-started harness.
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(fb_commands_test_server->fresh_database(), std::move(options)));
    }

    void TearDown() override { m_e2e.stop(); }

    const platform::shell::AppHandle& app() const { return m_e2e.app(); }
    InvokeOutcome call(std::string command, Json payload) { return m_e2e.call(std::move(command), std::move(payload)); }

    // Runs one mutation; the reply ("null" or the error text), then
    // "pool context op id" for each change of its pool events, sorted (the
    // order of the pools within a batch is the emitter's).
    std::vector<std::string> mutate(const std::string& name, const std::string& args) {
        {
            // Forgets the events of earlier mutations. The lock has a scope of its own because the
            // callback takes the same mutex, which is not recursive: holding it across call()
            // could block the event that the call is waiting on.
            std::lock_guard lock(m_events->mutex);
            m_events->pool_changes.clear();
        }
        // The arguments travel as parsed JSON inside the input, for example
        // {"input":{"name":"fileBrowser.linkRemove","args":{"id":...,"contextId":...}}}. Text that
        // is not valid JSON throws here, before the command is sent.
        const auto outcome =
            call("db_execute_mutation", Json{{"input", Json{{"name", name}, {"args", Json::parse(args)}}}});
        // An error text is taken as it is, without JSON quotes; any other reply is dumped, so JSON
        // null becomes "null".
        std::vector<std::string> out{outcome.value.is_string() ? outcome.value.get<std::string>()
                                                               : outcome.value.dump()};
        // The events are read as soon as call() returns, so the comparison relies on their having
        // been delivered by then.
        std::lock_guard lock(m_events->mutex);
        // An event holds sets, one for a pool and context, and a set holds changes. A new link
        // gives "pool.fileBrowserLink.byContext", the context id, "INSERT" and the link id, joined
        // by spaces.
        for (const Json& event : m_events->pool_changes) {
            for (const Json& set : event["sets"]) {
                for (const Json& change : set["changes"]) {
                    out.push_back(fmt::format("{} {} {} {}", set["name"].get<std::string>(),
                                              set["contextId"].get<std::string>(), change["__op__"].get<std::string>(),
                                              change["id"].get<std::string>()));
                }
            }
        }
        // The reply stays first and only the change lines are sorted. The reply is always present,
        // so begin() + 1 is valid even without events.
        std::sort(out.begin() + 1, out.end());
        return out;
    }

    std::string sql_rows(const std::string& sql) { return m_e2e.sql_rows(sql); }

    // Declared before the harness and so destroyed after it.
    std::shared_ptr<FileBrowserCommandsEvents> m_events = std::make_shared<FileBrowserCommandsEvents>();
    commands::testing::CommandsHarness m_e2e;
};

// One continuous story: the steps work on the rows earlier steps left, so their order can't be
// changed freely.
TEST_F(FileBrowserCommandsTest, EachPooledTableReportsItsChangesToTheFrontEnd) {
    const std::string ctx = fb_commands_ctx;
    const std::string link = fb_commands_link;
    const std::string trash = fb_commands_trash;
    const std::string link_pool = "pool.fileBrowserLink.byContext " + ctx;
    // A navigation row goes by the id of its context, so its lines carry that id twice, once as
    // the pool's context and once as the changed row.
    const std::string navigation_pool = "pool.fileBrowserNavigation.byContext " + ctx;
    const std::string trash_pool = "pool.fileBrowserTrashEntry.byContext " + ctx;
    using Lines = std::vector<std::string>;

    // Doubled braces are fmt's escape for the braces of the JSON; only the plain {} are filled in.
    // The other argument texts follow the same pattern.
    EXPECT_EQ(mutate("fileBrowser.linkCreate", fmt::format(R"({{"id":"{}","contextId":"{}","targetRootKind":"home",)"
                                                           R"("targetPath":"Documents","displayName":"Docs"}})",
                                                           link, ctx)),
              (Lines{"null", link_pool + " INSERT " + link}));
    // A rename to the current name changes no column and reports nothing.
    EXPECT_EQ(mutate("fileBrowser.linkRename",
                     fmt::format(R"({{"id":"{}","contextId":"{}","displayName":"Docs"}})", link, ctx)),
              (Lines{"null"}));
    // The navigation points into the link just made, which is what makes removing that link touch
    // two pools in the next step.
    EXPECT_EQ(mutate("fileBrowser.navigationUpsert",
                     fmt::format(R"({{"contextId":"{}","osRootKind":"home","osPath":"","contextRootKind":"link",)"
                                 R"("contextPath":"a","contextLinkId":"{}"}})",
                                 ctx, link)),
              (Lines{"null", navigation_pool + " INSERT " + ctx}));
    // The navigation leaves the link and the link goes, in one batch.
    EXPECT_EQ(mutate("fileBrowser.linkRemove", fmt::format(R"({{"id":"{}","contextId":"{}"}})", link, ctx)),
              (Lines{"null", link_pool + " DELETE " + link, navigation_pool + " INSERT " + ctx}));
    // Removing a link that is gone writes nothing.
    EXPECT_EQ(mutate("fileBrowser.linkRemove", fmt::format(R"({{"id":"{}","contextId":"{}"}})", link, ctx)),
              (Lines{"null"}));

    EXPECT_EQ(mutate("fileBrowser.trashBeginMove",
                     fmt::format(R"({{"id":"{}","contextId":"{}","trashName":"a.txt","originalRelativePath":"a.txt"}})",
                                 trash, ctx)),
              (Lines{"null", trash_pool + " INSERT " + trash}));
    // The entry has existed since the step before, yet the change is reported as INSERT: here that
    // op carries the new state of a row, whether added or altered, and DELETE marks one that is
    // gone.
    EXPECT_EQ(mutate("fileBrowser.trashMarkTrashed", fmt::format(R"({{"id":"{}","contextId":"{}"}})", trash, ctx)),
              (Lines{"null", trash_pool + " INSERT " + trash}));
    // A failing mutation is rolled back and reports nothing.
    EXPECT_EQ(mutate("fileBrowser.trashRemove",
                     fmt::format(R"({{"id":"{}","contextId":"{}","expectedState":"moving"}})", trash, ctx)),
              (Lines{"fileBrowser trash entry " + trash + " has state trashed, expected moving"}));
    EXPECT_EQ(app().state<state::DbState>().last_error(),
              "fileBrowser trash entry " + trash + " has state trashed, expected moving");
    // The entry is still there and still trashed after the refused attempt, so the same call with
    // the right state removes it.
    EXPECT_EQ(mutate("fileBrowser.trashRemove",
                     fmt::format(R"({{"id":"{}","contextId":"{}","expectedState":"trashed"}})", trash, ctx)),
              (Lines{"null", trash_pool + " DELETE " + trash}));
    // The navigation row outlived the link it pointed into, so there is still one to delete.
    EXPECT_EQ(mutate("fileBrowser.navigationReset", fmt::format(R"({{"contextId":"{}"}})", ctx)),
              (Lines{"null", navigation_pool + " DELETE " + ctx}));
    // Sort preferences have no pool.
    EXPECT_EQ(mutate("fileBrowser.sortPreferenceUpsert",
                     fmt::format(R"({{"folderKey":"context:{}","column":"type","direction":"desc"}})", ctx)),
              (Lines{"null"}));
}

TEST_F(FileBrowserCommandsTest, TheRowsOfAPoolCarryTheirLabels) {
    // Only the reply is checked here; the event itself stays in m_events and is examined in full
    // below.
    ASSERT_EQ(
        mutate("fileBrowser.navigationUpsert",
               fmt::format(R"({{"contextId":"{}","osRootKind":"absolute","osPath":"/srv","contextRootKind":"context",)"
                           R"("contextPath":"x"}})",
                           fb_commands_ctx))
            .front(),
        "null");
    std::lock_guard lock(m_events->mutex);
    // Fatal, because the next line indexes into the first event.
    ASSERT_EQ(m_events->pool_changes.size(), 1u);
    // A copy, so that erasing a key leaves the recorded event as it was.
    Json row = m_events->pool_changes[0]["sets"][0]["changes"][0];
    // The time differs from run to run: only its type is checked, and the key is then removed
    // before the exact comparison.
    EXPECT_TRUE(row["updated_at"].is_string()) << row;
    row.erase("updated_at");
    // The arguments use camel case and the change uses the column names. The link id that was not
    // sent appears as null, and "id" is the context's.
    EXPECT_EQ(row, Json::parse(fmt::format(R"({{"__op__":"INSERT","__source__":"local","context_link_id":null,)"
                                           R"("context_path":"x","context_root_kind":"context","id":"{}",)"
                                           R"("os_path":"/srv","os_root_kind":"absolute"}})",
                                           fb_commands_ctx)));
}

TEST_F(FileBrowserCommandsTest, TheSortPreferencesCommandRepliesTheVisibleList) {
    // No argument is read: an empty or any other payload is accepted.
    const auto empty = call("db_query_file_browser_sort_preferences", Json::object());
    ASSERT_EQ(empty.kind, Kind::Resolved) << empty.value;
    EXPECT_EQ(empty.value, Json::array());

    ASSERT_EQ(mutate("fileBrowser.sortPreferenceUpsert",
                     R"({"folderKey":"os:/tmp","column":"modified","direction":"asc"})")
                  .front(),
              "null");
    ASSERT_EQ(mutate("fileBrowser.sortPreferenceUpsert",
                     fmt::format(R"({{"folderKey":"context:{}/docs","column":"name","direction":"desc"}})",
                                 fb_commands_ctx))
                  .front(),
              "null");
    const auto both = call("db_query_file_browser_sort_preferences", Json{{"ignored", 1}});
    ASSERT_EQ(both.kind, Kind::Resolved) << both.value;
    ASSERT_TRUE(both.value.is_array());
    std::vector<std::string> listed;
    for (const Json& preference : both.value) listed.push_back(preference.dump());
    // The command keeps the engine's order, so the texts are sorted here; "context:" comes before
    // "os:". Comparing dumps also pins the order of the keys within each entry.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          fmt::format(R"({{"folderKey":"context:{}/docs","column":"name","direction":"desc"}})",
                                      fb_commands_ctx),
                          R"({"folderKey":"os:/tmp","column":"modified","direction":"asc"})"}));

    // The context's soft delete takes its preference with it.
    ASSERT_EQ(sql_rows(
                  fmt::format("UPDATE context SET deleted = true WHERE id = '{}' RETURNING title", fb_commands_ctx)),
              R"([{"title":"A"}])");
    const auto after = call("db_query_file_browser_sort_preferences", Json::object());
    EXPECT_EQ(after.value, Json::parse(R"([{"folderKey":"os:/tmp","column":"modified","direction":"asc"}])"));

    // A failed read replies its text and is remembered as the last error.
    ASSERT_EQ(sql_rows("DROP TABLE file_browser_sort_preference"), "[]");
    const auto failed = call("db_query_file_browser_sort_preferences", Json::object());
    EXPECT_EQ(failed.kind, Kind::Rejected);
    const std::string text =
        "failed to query file browser sort preferences: relation \"file_browser_sort_preference\" does not exist";
    // The reply is a plain JSON string with the same text that last_error() holds: the read's own
    // context, then the server's message.
    EXPECT_EQ(failed.value, Json(text));
    EXPECT_EQ(app().state<state::DbState>().last_error(), text);
}

TEST_F(FileBrowserCommandsTest, TheReadIsRefusedOnceTheExitIsReady) {
    // Sets the phase directly, without running an exit, so the refusal can be seen while the
    // harness is still up.
    app_exit::exit::testing::set_phase(app_exit::exit::ExitPhase::Ready, app_exit::exit::ExitKind::Normal);
    const auto outcome = call("db_query_file_browser_sort_preferences", Json::object());
    EXPECT_EQ(outcome.kind, Kind::Rejected);
    EXPECT_EQ(outcome.value, Json("Application is shutting down"));
    // The refused command has left no database worker running.
    EXPECT_FALSE(app().state<state::DbState>().worker_running());
}

}  // namespace
}  // namespace bc::plugins::db::queries::file_browser
