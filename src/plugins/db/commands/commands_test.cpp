/*
 * Drives the database commands through the shell and dispatcher against a real test database, and
 * checks the reply, the stored rows and the order of side effects. DbCommandsTest swaps the
 * mutation handler for a recorder and the browser for fakes; both write into one journal, together
 * with events and replies. DbCommandsEndToEndTest reuses that fixture with the production handlers
 * and real hooks. The server sync hooks are recorded separately, so a test can tell which commands
 * trigger them. Journal and hook list are locked because the test's thread is not the only one
 * that writes to them.
 */
#include "plugins/db/commands/commands.hpp"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/browser/profiles/database_hooks.hpp"
#include "plugins/db/commands/removal.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/hooks/hooks.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::commands {
namespace {

namespace fs = std::filesystem;
using platform::shell::InvokeOutcome;
using Kind = InvokeOutcome::Kind;

// One server for this file's tests, registered before they run; start() takes a fresh database
// from it each time, so no test sees another's rows.
connection::testing::TestServer* commands_test_server = migrations::testing::add_schema_test_server("db-commands-test");

// The first three match ids written out in the seed below and must change together with it. The
// fourth is deliberately absent there: a well-formed UUID with no row.
constexpr const char* commands_visible = "11111111-1111-4111-8111-111111111111";
constexpr const char* commands_deleted = "22222222-2222-4222-8222-222222222222";
constexpr const char* commands_foreign = "33333333-3333-4333-8333-333333333333";
constexpr const char* commands_missing = "44444444-4444-4444-8444-444444444444";

// A visible context, a deleted one, and one of another user with its profile.
constexpr const char* commands_seed = R"(
INSERT INTO context (id, title, color, cef_profile_id)
  SELECT '11111111-1111-4111-8111-111111111111', 'Visible', '#112233', id FROM cef_profile WHERE user_id IS NULL;
INSERT INTO context (id, title, color, cef_profile_id, deleted)
  SELECT '22222222-2222-4222-8222-222222222222', 'Deleted', '#112233', id, true FROM cef_profile WHERE user_id IS NULL;
INSERT INTO cef_profile (id, name, user_id)
  VALUES ('55555555-5555-4555-8555-555555555555', 'Other', '66666666-6666-4666-8666-666666666666');
INSERT INTO context (id, title, color, cef_profile_id, user_id)
  VALUES ('33333333-3333-4333-8333-333333333333', 'Foreign', '#112233', '55555555-5555-4555-8555-555555555555',
          '66666666-6666-4666-8666-666666666666');
)";

// What happened, in order: browser calls, mutations on the database thread,
// events to the front end and replies.
struct CommandsJournal {
    // Guards both lists below. It is not recursive, so add() and take() must not be called while
    // it is held.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Grows beside lines but is not emptied by take(), so a test can take the lines first and read
    // the payloads afterwards.
    std::vector<Json> event_payloads;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        auto out = std::move(lines);
        // A moved-from vector is valid but its content is unspecified, so it is cleared explicitly
        // before the next lines go in.
        lines.clear();
        return out;
    }
};

// Recording replaces only the handler of mutations: the worker and its database are real in both
// modes, so existence checks still run as queries.
enum class CommandsHandlers { Recording, Production };

// What the database's hooks told server sync, in order: "wake" for synced
// rows changed, "after" after a mutation command.
class CommandsHookCalls {
public:
    void add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    // Returns a copy, so the caller compares a fixed list while later calls may still be added.
    std::vector<std::string> list() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

class DbCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { start(CommandsHandlers::Recording); }

    // Builds everything a test needs in one go. The end-to-end fixture calls it from its own SetUp
    // with the other mode, so it must run once per test and not from both.
    void start(CommandsHandlers handlers) {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Debug);
        m_hook_calls->clear();
        testing::HarnessOptions options;
        options.root_name = "db-commands-root";
        options.seed_sql = commands_seed;
        // The callbacks hold the journal by shared pointer and not through the fixture, so it
        // lives as long as any of them.
        options.on_event = [journal = m_journal](const platform::shell::Webview&, std::string_view event,
                                                 const Json& payload) {
            // Name and payload are added under one lock, so the n-th payload belongs to the n-th
            // event line. That is why add() is not used here: it would lock once for each.
            std::lock_guard lock(journal->mutex);
            journal->lines.push_back("event " + std::string(event));
            journal->event_payloads.push_back(payload);
        };
        // The reply is journalled after anything the call emitted.
        options.on_reply = [journal = m_journal](const std::string&) { journal->add("reply"); };
        options.worker = [this, handlers](const platform::shell::AppHandle& handle, const std::string& conninfo) {
            auto w = testing::plain_worker(conninfo);
            if (handlers == CommandsHandlers::Production) {
                worker::install_write_handlers(w.handlers, handle);
            } else {
                // Stands in for the write. It shares m_refusal by pointer, so a test that changes
                // the text between two calls changes what the next mutation does, without
                // restarting the worker.
                w.handlers.set<worker::ExecuteMutation>(
                    [journal = m_journal, refusal = m_refusal](worker::DbWorkerContext&,
                                                               worker::ExecuteMutation& m) -> Result<bool> {
                        // Journalled before the refusal is looked at, so a refused mutation still
                        // leaves its line. The profile test uses this to show that the database
                        // was asked and said no.
                        journal->add("mutation " + std::string(m.input->name()));
                        // An empty text means accept; anything else becomes the error, word for
                        // word.
                        if (!refusal->empty()) return fail(*refusal);
                        return true;
                    });
            }
            return w;
        };
        // The harness must be up before the lines below, because db() has nothing to return until
        // then.
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(commands_test_server->fresh_database(), std::move(options)));
        // Only two of the three hooks are recorded. "wake" and "after" are kept apart because a
        // removal causes the first and not the second.
        db().set_hooks({.synced_rows_changed = [calls = m_hook_calls] { calls->add("wake"); },
                        .before_shutdown = {},
                        .after_mutation_command = [calls = m_hook_calls] { calls->add("after"); }});

        RemovalServices services;
        services.has_active_downloads_for_context = [this](std::string_view id) {
            m_journal->add("downloads " + std::string(id));
            // Each question uses up one answer. With {false, true} the check before closing the
            // tabs gets false and the one after gets true, which is how downloads that start in
            // between are played.
            const bool busy = m_downloads_answers.empty() ? false : m_downloads_answers.front();
            if (!m_downloads_answers.empty()) m_downloads_answers.erase(m_downloads_answers.begin());
            return busy;
        };
        services.has_active_downloads_for_profile = [this](std::string_view id) {
            m_journal->add("downloads " + std::string(id));
            // Does not use up its answer, unlike the context check: the profile removal asks once,
            // and each case sets the answers anew.
            return !m_downloads_answers.empty() && m_downloads_answers.front();
        };
        services.close_context_tabs = [this](std::string_view id) { m_journal->add("close tabs " + std::string(id)); };
        // Fails on each call, so the profile test can see what a failed clean-up does to the
        // reply.
        services.delete_cef_profile = [this](std::string_view id) -> std::expected<void, ::bc::types::error::Error> {
            m_journal->add("delete profile " + std::string(id));
            return std::unexpected(::bc::types::error::Error{502, "CEF failed to delete the profile"});
        };
        // The services are process-wide, so TearDown puts them back. They capture this fixture and
        // must not outlive it.
        testing::set_removal_services(std::move(services));
    }

    void TearDown() override {
        // The fakes go first, since they point into this object; the harness is stopped after
        // that, and the logger goes last so that it still catches what stopping writes.
        testing::reset_removal_services();
        m_e2e.stop();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    const platform::shell::AppHandle& app() const { return m_e2e.app(); }
    const state::DbState& db() const { return m_e2e.db(); }

    // Invokes through the shell and the dispatcher, as the front end does.
    InvokeOutcome call(std::string command, Json payload) { return m_e2e.call(std::move(command), std::move(payload)); }

    std::string sql_rows(const std::string& sql) { return m_e2e.sql_rows(sql); }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::shared_ptr<CommandsJournal> m_journal = std::make_shared<CommandsJournal>();
    // Change it only between calls. The handler reads it on the database thread without a lock,
    // and call() returns only when there is an outcome.
    std::shared_ptr<std::string> m_refusal = std::make_shared<std::string>();
    // The download checks' answers, in order; false once used up.
    std::vector<bool> m_downloads_answers;
    std::shared_ptr<CommandsHookCalls> m_hook_calls = std::make_shared<CommandsHookCalls>();
    testing::CommandsHarness m_e2e;
};

TEST_F(DbCommandsTest, StatusAndProbeReadNoArgumentAndStatusStartsNothing) {
    // Status has to be asked before the probe: the probe starts the worker, so the first answer is
    // false and the last one true, and only the probe lies between.
    const auto status = call("get_db_embedded_status", Json::object());
    ASSERT_EQ(status.kind, Kind::Resolved);
    EXPECT_EQ(status.value["workerRunning"], false);
    EXPECT_EQ(status.value["storagePath"], (m_e2e.root() / "db").string());
    EXPECT_FALSE(db().worker_running());

    const auto probe = call("probe_db_embedded", Json{{"ignored", 1}});
    ASSERT_EQ(probe.kind, Kind::Resolved) << probe.value;
    ASSERT_TRUE(probe.value.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : probe.value.items()) keys.push_back(key);
    // Compared in the order the reply wrote them, which is not alphabetical, so a change in field
    // order fails as well as a missing field.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "tableCount", "openedInMs"}));
    // The count only has to exceed ten, which shows that the schema is there without tying the
    // test to a number that grows with each migration.
    EXPECT_GT(probe.value["tableCount"].get<std::int64_t>(), 10);
    EXPECT_EQ(call("get_db_embedded_status", Json::object()).value["workerRunning"], true);
}

TEST_F(DbCommandsTest, ExecuteMutationRefusesABadEnvelopeBeforeTheDatabase) {
    struct Case {
        Json payload;
        std::string text;
    };
    // Two ways for the envelope to fail: the key is absent, or the name is known but an argument
    // has the wrong type, here 5 for a string id. Both texts start with the same argument error of
    // the shell.
    const std::vector<Case> cases = {
        {Json::object(),
         "invalid args `input` for command `db_execute_mutation`: command db_execute_mutation missing required key "
         "input"},
        {Json{{"input", Json{{"name", "canvasNote.create"}, {"args", Json{{"id", 5}}}}}},
         "invalid args `input` for command `db_execute_mutation`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto outcome = call("db_execute_mutation", c.payload);
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.text));
    }
    // Kept out of the table because the full text lists each known mutation name. Only the part
    // before that list is compared, so a new mutation does not break the test.
    const auto unknown = call("db_execute_mutation", Json{{"input", Json{{"name", "nope"}, {"args", Json::object()}}}});
    EXPECT_EQ(unknown.kind, Kind::Rejected);
    EXPECT_TRUE(unknown.value.get<std::string>().starts_with(
        "invalid args `input` for command `db_execute_mutation`: unknown variant `nope`, expected one of "))
        << unknown.value;
    // The worker starts on first use, so one that is still not running proves that none of the
    // three calls got as far as the database.
    EXPECT_FALSE(db().worker_running());
    EXPECT_TRUE(m_hook_calls->list().empty());
}

TEST_F(DbCommandsTest, ExecuteMutationWakesThenReEvaluatesOnlyOnSuccess) {
    const Json input{{"input", Json{{"name", "appState.clearActive"}, {"args", Json::object()}}}};
    *m_refusal = "ownership check failed: context x: not yours";
    const auto refused = call("db_execute_mutation", input);
    EXPECT_EQ(refused.kind, Kind::Rejected);
    EXPECT_EQ(refused.value, Json("ownership check failed: context x: not yours"));
    // The same text is kept as the last error, and the successful call below clears it again to
    // nullopt.
    EXPECT_EQ(db().last_error(), "ownership check failed: context x: not yours");
    EXPECT_TRUE(m_hook_calls->list().empty()) << "a failed mutation leaves the scheduler alone";

    m_refusal->clear();
    const auto done = call("db_execute_mutation", input);
    EXPECT_EQ(done.kind, Kind::Resolved);
    EXPECT_EQ(done.value, nullptr);
    EXPECT_EQ(db().last_error(), std::nullopt);
    // Then server sync follows the session.
    EXPECT_EQ(m_hook_calls->list(), (std::vector<std::string>{"wake", "after"}));
}

TEST_F(DbCommandsTest, EveryCommandThatReachesTheDatabaseRepliesTheShutdownInReady) {
    // Set before the first call, so the worker has never started. The final check can then show
    // that the refusals came before any start, and not from a worker being stopped.
    app_exit::exit::testing::set_phase(app_exit::exit::ExitPhase::Ready, app_exit::exit::ExitKind::Normal);
    // The profile id "p" is no real profile and the removal needs none here: the shutdown answer
    // comes before the id matters.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"probe_db_embedded", Json::object()},
        {"db_execute_mutation", Json{{"input", Json{{"name", "appState.clearActive"}, {"args", Json::object()}}}}},
        {"db_remove_context_with_cef_cleanup", Json{{"contextId", commands_visible}}},
        {"db_remove_cef_profile_with_cleanup", Json{{"profileId", "p"}}},
    };
    for (const auto& [command, payload] : calls) {
        SCOPED_TRACE(command);
        const auto outcome = call(command, payload);
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, Json("Application is shutting down"));
    }
    // Status asks nothing of the database thread, so it still answers during shutdown.
    EXPECT_EQ(call("get_db_embedded_status", Json::object()).kind, Kind::Resolved);
    EXPECT_FALSE(db().worker_running());
}

TEST_F(DbCommandsTest, ContextRemovalChecksCleansAndRemovesInOrder) {
    struct Case {
        std::string name;
        std::string id;
        std::vector<bool> downloads;
        Json reply;  // null: resolved
        std::vector<std::string> journal;
    };
    const std::string v = commands_visible;
    // Ordered by how far the removal gets. The blank, missing, deleted and foreign ids stop before
    // the browser is asked anything, so their journal holds only the reply. The busy cases stop at
    // the first or second download check. Only the last one reaches the mutation. The blank id
    // includes U+3000, a wide space, so trimming must cover more than ASCII.
    const std::vector<Case> cases = {
        {"blank", " \t\u3000", {}, Json("contextId must not be empty"), {"reply"}},
        {"missing",
         commands_missing,
         {},
         Json(std::string("context ") + commands_missing + " is missing or unavailable"),
         {"reply"}},
        {"deleted",
         commands_deleted,
         {},
         Json(std::string("context ") + commands_deleted + " is missing or unavailable"),
         {"reply"}},
        {"foreign",
         commands_foreign,
         {},
         Json(std::string("context ") + commands_foreign + " is missing or unavailable"),
         {"reply"}},
        {"busy before", v, {true}, Json("context.active_downloads"), {"downloads " + v, "reply"}},
        {"busy after closing",
         v,
         {false, true},
         Json("context.active_downloads"),
         {"downloads " + v, "close tabs " + v, "downloads " + v, "reply"}},
        {"removed",
         v,
         {false, false},
         nullptr,
         {"downloads " + v, "close tabs " + v, "downloads " + v, "mutation context.remove", "reply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_hook_calls->clear();
        m_downloads_answers = c.downloads;
        const auto outcome = call("db_remove_context_with_cef_cleanup", Json{{"contextId", c.id}});
        EXPECT_EQ(outcome.kind, c.reply.is_null() ? Kind::Resolved : Kind::Rejected);
        EXPECT_EQ(outcome.value, c.reply);
        // take() empties the journal, so each case is compared with its own lines. The visible
        // context is still there for each case, because the recorder removes no row.
        EXPECT_EQ(m_journal->take(), c.journal);
        // No scheduler re-evaluation here, only the wake of the removal.
        EXPECT_EQ(m_hook_calls->list(),
                  c.reply.is_null() ? std::vector<std::string>{"wake"} : std::vector<std::string>{});
    }
}

// The id is not checked for its form beforehand; the existence query fails and its text becomes
// the reply. That is the difference from the missing id above, which is well formed and simply not
// found.
TEST_F(DbCommandsTest, AContextIdThatIsNoUuidFailsWithTheQuerysOwnText) {
    const auto outcome = call("db_remove_context_with_cef_cleanup", Json{{"contextId", "not-a-uuid"}});
    EXPECT_EQ(outcome.kind, Kind::Rejected);
    const std::string text = outcome.value.get<std::string>();
    EXPECT_NE(text.find("invalid input syntax for type uuid"), std::string::npos) << text;
    EXPECT_EQ(db().last_error(), text);
    // No download check and no closed tab: a failed lookup stops the removal before the browser is
    // touched.
    EXPECT_EQ(m_journal->take(), (std::vector<std::string>{"reply"}));
}

TEST_F(DbCommandsTest, ProfileRemovalRemovesTheRowBeforeTheBrowserCleanUp) {
    struct Case {
        std::string name;
        std::string id;
        std::vector<bool> downloads;
        std::string refusal;
        Json reply;
        std::vector<std::string> journal;
    };
    // The cases follow the order of the steps: check the id, ask for downloads, remove the row,
    // clean up the browser. A refusal by the database must leave the browser's profile alone, so
    // "delete profile" is missing there. Once the row is gone a failed clean-up can no longer undo
    // it, so the reply is still a success. "p-1" is no UUID, which does not matter to the
    // recording handler.
    const std::vector<Case> cases = {
        {"blank", "  ", {}, "", Json("cefProfileId must not be empty"), {"reply"}},
        {"busy", "p-1", {true}, "", Json("cef_profile.active_downloads"), {"downloads p-1", "reply"}},
        {"refused by the database",
         "p-1",
         {},
         "cef_profile.default_cannot_be_removed",
         Json("cef_profile.default_cannot_be_removed"),
         {"downloads p-1", "mutation RemoveCefProfile", "reply"}},
        {"removed, clean-up failed",
         "p-1",
         {},
         "",
         nullptr,
         {"downloads p-1", "mutation RemoveCefProfile", "delete profile p-1", "reply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_downloads_answers = c.downloads;
        *m_refusal = c.refusal;
        const auto outcome = call("db_remove_cef_profile_with_cleanup", Json{{"profileId", c.id}});
        EXPECT_EQ(outcome.kind, c.reply.is_null() ? Kind::Resolved : Kind::Rejected);
        EXPECT_EQ(outcome.value, c.reply);
        EXPECT_EQ(m_journal->take(), c.journal);
    }
    // The reply hides the failed clean-up, so the log is the only place where it can be seen.
    // Level, target and the full message must match in one record.
    bool warned = false;
    for (const auto& r : m_log->records()) {
        warned |= r.level == log::Level::Warn && r.target == log_target &&
                  r.message ==
                      "db_remove_cef_profile_with_cleanup: failed to clean CEF profile 'p-1': Error { code: "
                      "502, message: \"CEF failed to delete the profile\" }";
    }
    EXPECT_TRUE(warned);
}

TEST_F(DbCommandsTest, TheLeastBrowserHasNoTabsNoDownloadsAndNoProfileManager) {
    // The real browser, wired as the application wires it.
    browser::install_database_hooks();
    // Takes the fakes of start() away again, so the removal uses the browser's hooks installed
    // above. For that reason the journal below has no download or tab lines.
    testing::reset_removal_services();
    // The browser's folders follow the process environment.
    ASSERT_EQ(::setenv("APP_DATA_DIR", m_e2e.root().c_str(), 1), 0);
    *m_refusal = "";
    // From here on the checks are EXPECTs, so a failed one does not skip the clean-up of the
    // variable and the hooks at the end.
    const auto context = call("db_remove_context_with_cef_cleanup", Json{{"contextId", commands_visible}});
    EXPECT_EQ(context.kind, Kind::Resolved) << context.value;
    const auto profile = call("db_remove_cef_profile_with_cleanup", Json{{"profileId", "p-2"}});
    EXPECT_EQ(profile.kind, Kind::Resolved) << profile.value;
    EXPECT_TRUE(fs::is_directory(m_e2e.root() / "User Data" / "p-2"));
    EXPECT_EQ(m_journal->take(),
              (std::vector<std::string>{"mutation context.remove", "reply", "mutation RemoveCefProfile", "reply"}));
    ::unsetenv("APP_DATA_DIR");
    // The hooks are process-wide; empty ones are put back so the next test does not run against
    // this browser.
    hooks::install_browser({});
}

// The real write path: the mutation frame and the handlers of this build.
class DbCommandsEndToEndTest : public DbCommandsTest {
protected:
    // Replaces the base SetUp without calling it, since that would start the harness with the
    // recording handler.
    void SetUp() override {
        // The plugins above the database, wired as the application wires them.
        browser::install_database_hooks();
        notifications::install_database_hooks();
        start(CommandsHandlers::Production);
    }
    // Empties both sets of hooks, then lets the base stop the harness. A further plugin installed
    // in SetUp needs its own line here.
    void TearDown() override {
        hooks::install_browser({});
        hooks::install_notifications({});
        DbCommandsTest::TearDown();
    }
};

TEST_F(DbCommandsEndToEndTest, ANoteIsCreatedItsPoolEventsPrecedeTheReply) {
    constexpr const char* note = "77777777-7777-4777-8777-777777777777";
    const Json input{{"input", Json{{"name", "canvasNote.create"},
                                    {"args", Json{{"id", note},
                                                  {"contextId", commands_visible},
                                                  {"positionX", 5},
                                                  {"positionY", -6.5},
                                                  {"content", "hello"}}}}}};
    const auto outcome = call("db_execute_mutation", input);
    ASSERT_EQ(outcome.kind, Kind::Resolved) << outcome.value;
    EXPECT_EQ(outcome.value, nullptr);
    // Reads the row back over SQL. "new" is quoted because it is a keyword. The whole number 5
    // sent as positionX comes back as 5.0, since the column holds fractions.
    EXPECT_EQ(sql_rows(std::string("SELECT context_id AS c, position_x AS x, position_y AS y, content, \"new\" AS n "
                                   "FROM canvas_note WHERE id = '") +
                       note + "'"),
              std::string(R"([{"c":")") + commands_visible + R"(","content":"hello","n":true,"x":5.0,"y":-6.5}])");
    // Taken before the block below locks the same mutex; calling take() inside it would block
    // forever.
    const auto lines = m_journal->take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "reply");
    std::vector<Json> payloads;
    {
        std::lock_guard lock(m_journal->mutex);
        payloads = m_journal->event_payloads;
    }
    // The commit's pool events, then the frame's notification refresh, all
    // before the reply.
    EXPECT_EQ(lines, (std::vector<std::string>{"event db-pool-changes-event", "event notifications-invalidated-event",
                                               "reply"}));
    ASSERT_EQ(payloads.size(), 2u);
    // A copy, because the two timestamps differ from run to run and are erased before the
    // comparison. created_at is first checked to be a string, so its presence is still tested.
    Json changes = payloads[0];
    ASSERT_TRUE(changes["sets"].is_array() && changes["sets"].size() == 1u) << changes;
    Json& row = changes["sets"][0]["changes"][0];
    EXPECT_TRUE(row["created_at"].is_string());
    row.erase("created_at");
    row.erase("updated_at");
    // Colour, scale and the empty group were not among the arguments, so the event carries the row
    // as it was stored and not an echo of the call. The source "local" marks a change made here.
    EXPECT_EQ(changes, Json::parse(std::string(R"({"sets":[{"name":"pool.canvasNote.byContext","contextId":")") +
                                   commands_visible + R"(","changes":[{"__op__":"INSERT","__source__":"local",)" +
                                   R"("color":"#F7EECC","content":"hello","context_id":")" + commands_visible +
                                   R"(","group_id":null,"id":")" + note +
                                   R"(","position_x":5.0,"position_y":-6.5,"scale":1.0}]}]})"));
    // The notification event only says that something changed; it carries null and no data.
    EXPECT_EQ(payloads[1], nullptr);
    EXPECT_EQ(m_hook_calls->list(), (std::vector<std::string>{"wake", "after"}));
}

// The arguments of db_execute_mutation creating a note.
Json commands_note_create(const std::string& id, const std::string& context_id) {
    return Json{
        {"input",
         Json{{"name", "canvasNote.create"},
              {"args",
               Json{{"id", id}, {"contextId", context_id}, {"positionX", 1}, {"positionY", 1}, {"content", "new"}}}}}};
}

// An id that is no UUID gets the text the engine would give, but is refused
// before the statement: a flood of one never reaches the server's log.
TEST_F(DbCommandsEndToEndTest, AnIdThatIsNoUuidIsRefusedBeforeTheServerSeesIt) {
    // The server's log size is the evidence that the statement was never sent, so it is measured
    // before and after the calls.
    const auto before = commands_test_server->server_log_size();
    ASSERT_TRUE(before.has_value());
    std::string huge(std::size_t{4} << 20, 'x');
    // The new text is 17 characters long and replaces 17, so the size stays 4194304. The line
    // break in it would split a log line if it were written unescaped.
    huge.replace(0, 17, "\r\nSet-Cookie: x=1");
    // What the error may show: the 17 characters become 19 once the line break is escaped, and 237
    // more make 256. After that come an ellipsis and the full size in bytes.
    const std::string shown = "\\r\\nSet-Cookie: x=1" + std::string(237, 'x') + "\u2026 (4194304 bytes)";
    struct Case {
        std::string name;
        std::string id;
        std::string context_id;
        std::string text;
    };
    // The context id fails in another place than the note's own id: it is used in the existence
    // query, so its text begins differently. The short id shows that a small value is quoted
    // whole.
    const std::vector<Case> cases = {
        {"a short id, in the engine's own words", "nope", commands_visible,
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"nope\""},
        {"a 4 MiB id", huge, commands_visible,
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"" + shown + "\""},
        {"a 4 MiB context id", "77777777-7777-4777-8777-777777777778", huge,
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"" + shown + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = call("db_execute_mutation", commands_note_create(c.id, c.context_id));
        EXPECT_EQ(outcome.kind, Kind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.text));
    }
    EXPECT_EQ(sql_rows("SELECT count(*) AS n FROM canvas_note"), R"([{"n":0}])");
    const auto after = commands_test_server->server_log_size();
    // The limit is 65536 bytes, while one logged copy of a huge id would add about 4 MiB, so small
    // lines from others do not disturb the result.
    ASSERT_TRUE(after.has_value());
    // Other test processes may share the server; none writes megabytes.
    EXPECT_LT(*after - *before, std::uintmax_t{64} << 10);
    // The application's own log is held to the same rule: each line must stay under 1024 bytes,
    // which leaves room for the shortened id and the text around it.
    for (const auto& line : m_log->take()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
}

TEST_F(DbCommandsEndToEndTest, AFailingMutationRollsBackAndSendsNoEvent) {
    constexpr const char* note = "88888888-8888-4888-8888-888888888888";
    // A note of that id exists already: the frame's INSERT fails inside the transaction.
    constexpr const char* taken = "99999999-9999-4999-8999-999999999999";
    // Inserted over plain SQL and not by a command, so this row leaves no event, no hook call and
    // no journal line that the checks below would have to allow for.
    ASSERT_EQ(sql_rows(
                  std::string("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES ('") +
                  taken + "', '" + commands_visible + "', 0, 0, 'kept') RETURNING content"),
              R"([{"content":"kept"}])");
    struct Case {
        std::string name;
        std::string id;
        std::string context_id;
        std::string text_part;
        std::string rows;
    };
    // The two cases fail at different depths. The deleted context is refused by the owner check,
    // so no row appears. The taken id passes that check and breaks the primary key inside the
    // transaction, and the old row must still read "kept" and not "new".
    const std::vector<Case> cases = {
        {"refused owner", note, commands_deleted, "is missing or unavailable", "[]"},
        {"failed insert", taken, commands_visible, "canvas_note_pkey", R"([{"content":"kept"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = call("db_execute_mutation", commands_note_create(c.id, c.context_id));
        ASSERT_EQ(outcome.kind, Kind::Rejected) << outcome.value;
        const std::string text = outcome.value.get<std::string>();
        EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
        EXPECT_EQ(db().last_error(), text);
        EXPECT_EQ(sql_rows("SELECT content FROM canvas_note WHERE id = '" + c.id + "'"), c.rows);
        // The reply is the only line: pool events follow a commit, and here there was none.
        EXPECT_EQ(m_journal->take(), (std::vector<std::string>{"reply"}));
        // Never cleared in the loop, so it also shows that no earlier case woke server sync.
        EXPECT_TRUE(m_hook_calls->list().empty());
    }
}

}  // namespace
}  // namespace bc::plugins::db::commands
