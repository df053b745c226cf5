// The context and profile commands over the real write path: the removal
// commands with their browser steps recorded, and a context created through
// db_execute_mutation with the events the front end receives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/commands/removal.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"

namespace bc::plugins::db::commands {
namespace {

using platform::shell::InvokeOutcome;

// Drives the removal and mutation commands through a test harness against a fresh database for
// each test, and checks both the stored rows and the order of side effects. Front-end events,
// replies and the stubbed browser steps append text lines to one shared journal, so their relative
// order can be compared as a list. The fixture seeds the database, starts the harness and then
// swaps in the recording browser services; teardown puts the default services back. Each test
// invokes a command by name, then reads the journal and queries the tables.
connection::testing::TestServer* cleanup_test_server = migrations::testing::add_schema_test_server("db-cleanup-e2e");

constexpr const char* cleanup_work = "d4000000-0000-4000-8000-0000000000d1";   // anonymous "Work"
constexpr const char* cleanup_ctx_1 = "a4000000-0000-4000-8000-000000000001";  // on Work
constexpr const char* cleanup_ctx_2 = "a4000000-0000-4000-8000-000000000002";  // on Work, archived
constexpr const char* cleanup_ctx_3 = "a4000000-0000-4000-8000-000000000003";  // on Work, deleted
constexpr const char* cleanup_user = "e4000000-0000-4000-8000-00000000000e";   // has no profiles
// Not part of the seed: the creation test supplies this id itself and looks the row up by it
// afterwards.
constexpr const char* cleanup_new = "a4000000-0000-4000-8000-0000000000ff";

// Builds the SQL that runs before each test. The doubled braces are fmt escapes, so '{{}}' reaches
// the database as '{}', an empty array. The two updates have no WHERE clause and so also reset
// rows that were there before these inserts.
std::string cleanup_seed() {
    return fmt::format(
        R"(INSERT INTO cef_profile (id, name) VALUES ('{work}', 'Work');
           INSERT INTO context (id, title, color, archived, deleted, cef_profile_id) VALUES
             ('{c1}', 'One', '#112233', false, false, '{work}'), ('{c2}', 'Two', '#112233', true, false, '{work}'),
             ('{c3}', 'Three', '#112233', false, true, '{work}');
           UPDATE context SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
           UPDATE cef_profile SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
           UPDATE app_state SET active_context_id = '{c1}';)",
        fmt::arg("work", cleanup_work), fmt::arg("c1", cleanup_ctx_1), fmt::arg("c2", cleanup_ctx_2),
        fmt::arg("c3", cleanup_ctx_3));
}

// Ordered record shared by all the callbacks. The mutex lets a callback append from another thread
// while the test reads.
struct CleanupJournal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Hands over the lines and leaves the journal empty, so a test with two calls sees only the
    // second call's lines in its second take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

class ContextCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::HarnessOptions options;
        options.root_name = "db-cleanup-root";
        options.seed_sql = cleanup_seed();
        // Each pool a change set names, in the order the front end gets them.
        options.on_event = [journal = m_journal](const platform::shell::Webview&, std::string_view event,
                                                 const Json& payload) {
            std::string line = "event " + std::string(event);
            if (payload.is_object() && payload.contains("sets") && payload["sets"].is_array()) {
                // A payload whose sets are named pool.cefProfile and pool.context adds both names
                // after the event name, separated by spaces. A payload without a sets array leaves
                // just the event name.
                for (const auto& set : payload["sets"]) line += " " + set.value("name", std::string());
            }
            journal->add(std::move(line));
        };
        options.on_reply = [journal = m_journal](const std::string&) { journal->add("reply"); };
        options.worker = [](const platform::shell::AppHandle& handle, const std::string& conninfo) {
            auto w = testing::plain_worker(conninfo);
            worker::install_write_handlers(w.handlers, handle);
            return w;
        };
        // A fatal assertion inside start would return only from start; the wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(cleanup_test_server->fresh_database(), std::move(options)));

        // The browser's part, recorded: no download runs, tabs close, data goes.
        RemovalServices services;
        // Answering false lets removals get past the download check, while the line still shows
        // when the check ran.
        services.has_active_downloads_for_context = [journal = m_journal](std::string_view id) {
            journal->add("downloads " + std::string(id));
            return false;
        };
        services.has_active_downloads_for_profile = [journal = m_journal](std::string_view id) {
            journal->add("downloads " + std::string(id));
            return false;
        };
        services.close_context_tabs = [journal = m_journal](std::string_view id) {
            journal->add("close tabs " + std::string(id));
        };
        services.delete_cef_profile =
            [journal = m_journal](std::string_view id) -> std::expected<void, ::bc::types::error::Error> {
            journal->add("delete profile " + std::string(id));
            return {};
        };
        // The services live in a process-wide holder, not in the harness, which is why TearDown
        // has to reset them or later tests would keep using this journal.
        testing::set_removal_services(std::move(services));
    }
    void TearDown() override {
        testing::reset_removal_services();
        m_e2e.stop();
    }

    std::string rows(const std::string& sql) { return m_e2e.sql_rows(sql); }

    // Finds the default profile that has no user, or returns "none" if there isn't one.
    std::string anonymous_default() {
        const auto found = Json::parse(
            rows("SELECT id::text AS id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted"));
        return found.empty() ? std::string("none") : found[0]["id"].get<std::string>();
    }

    std::shared_ptr<CleanupJournal> m_journal = std::make_shared<CleanupJournal>();
    testing::CommandsHarness m_e2e;
};

TEST_F(ContextCommandsTest, ProfileRemovalMovesEveryContextThenDeletesTheBrowserData) {
    const std::string fallback = anonymous_default();
    const auto refused = m_e2e.call("db_remove_cef_profile_with_cleanup", Json{{"profileId", fallback}});
    EXPECT_EQ(refused.kind, InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(refused.value, Json("cef_profile.default_cannot_be_removed"));
    // The download check comes before the database refuses the default profile, so its line
    // appears even here. A "delete profile" line would mean browser data went although the row
    // stayed.
    EXPECT_EQ(m_journal->take(), (std::vector<std::string>{"downloads " + fallback, "reply"}))
        << "a refused removal deletes no browser data";

    const auto removed = m_e2e.call("db_remove_cef_profile_with_cleanup", Json{{"profileId", cleanup_work}});
    ASSERT_EQ(removed.kind, InvokeOutcome::Kind::Resolved) << removed.value;
    EXPECT_EQ(removed.value, nullptr);
    // Grouping by profile makes one row with n = 3 prove that the active, archived and deleted
    // contexts all moved; one left behind would add a second group.
    EXPECT_EQ(rows("SELECT cef_profile_id::text AS p, count(*) AS n FROM context WHERE id IN ('" +
                   std::string(cleanup_ctx_1) + "', '" + cleanup_ctx_2 + "', '" + cleanup_ctx_3 + "') GROUP BY 1"),
              fmt::format(R"([{{"n":3,"p":"{}"}}])", fallback));
    EXPECT_EQ(rows(fmt::format("SELECT deleted FROM cef_profile WHERE id = '{}'", cleanup_work)),
              R"([{"deleted":true}])");
    const auto lines = m_journal->take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string("downloads ") + cleanup_work);
    // Browser data is deleted only after the row removal has succeeded, so any change events come
    // earlier and just the reply follows.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{std::string("delete profile ") + cleanup_work, "reply"}));
}

TEST_F(ContextCommandsTest, ContextRemovalClosesTheTabsThenRemovesTheActiveContext) {
    const auto missing = m_e2e.call("db_remove_context_with_cef_cleanup", Json{{"contextId", cleanup_ctx_3}});
    EXPECT_EQ(missing.kind, InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(missing.value, Json(std::string("context ") + cleanup_ctx_3 + " is missing or unavailable"));
    // The seeded row is marked deleted, so the visibility query rejects it before downloads are
    // checked or tabs closed.
    EXPECT_EQ(m_journal->take(), (std::vector<std::string>{"reply"}));

    const auto removed = m_e2e.call("db_remove_context_with_cef_cleanup", Json{{"contextId", cleanup_ctx_1}});
    ASSERT_EQ(removed.kind, InvokeOutcome::Kind::Resolved) << removed.value;
    EXPECT_EQ(rows(fmt::format("SELECT deleted FROM context WHERE id = '{}'", cleanup_ctx_1)), R"([{"deleted":true}])");
    EXPECT_EQ(rows("SELECT active_context_id AS a FROM app_state"), R"([{"a":null}])");
    const auto lines = m_journal->take();
    const std::string c1 = cleanup_ctx_1;
    // Guards the three-element range below and leaves room for the reply as a separate last line.
    ASSERT_GE(lines.size(), 4u);
    // Downloads are checked again after the tabs close, because closing a downloading tab can
    // leave its downloads running in the background.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"downloads " + c1, "close tabs " + c1, "downloads " + c1}));
    EXPECT_EQ(lines.back(), "reply");
}

TEST_F(ContextCommandsTest, ACreatedContextWithItsNewDefaultProfileReachesTheFrontEndBeforeTheReply) {
    // Makes the user without profiles the current owner. RETURNING yields one row per updated row,
    // so the comparison also proves that exactly one app_state row changed.
    ASSERT_EQ(rows(fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' RETURNING 1 AS done",
                               cleanup_user)),
              R"([{"done":1}])");
    const Json input{{"input", Json{{"name", "context.create"},
                                    {"args", Json{{"id", cleanup_new}, {"title", "New"}, {"color", "#abcdef"}}}}}};
    const auto outcome = m_e2e.call("db_execute_mutation", input);
    ASSERT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved) << outcome.value;
    EXPECT_EQ(outcome.value, nullptr);
    const auto lines = m_journal->take();
    ASSERT_FALSE(lines.empty());
    // The new profile's pool must be named before the context that refers to it, both in a single
    // event.
    EXPECT_EQ(lines.front(), "event db-pool-changes-event pool.cefProfile pool.context");
    EXPECT_EQ(lines.back(), "reply");
    // The join requires equal user ids, and NULL never equals anything, so the anonymous default
    // profile could not satisfy this query.
    EXPECT_EQ(rows(fmt::format("SELECT p.name, p.is_default, c.user_id FROM context c JOIN cef_profile p "
                               "ON p.id = c.cef_profile_id AND p.user_id = c.user_id WHERE c.id = '{}'",
                               cleanup_new)),
              fmt::format(R"([{{"is_default":true,"name":"Default","user_id":"{}"}}])", cleanup_user));
}

}  // namespace
}  // namespace bc::plugins::db::commands
