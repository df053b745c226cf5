// DbState's profile change of a context over the real write path: refused for
// the active context however its id is written, and waking the sync write
// lane only when a row changed.

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "lib/app_exit/exit.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

// Lives at namespace scope, while each SetUp asks it for a fresh database, so rows written by one
// test do not carry over to the next.
connection::testing::TestServer* profile_state_server =
    migrations::testing::add_schema_test_server("db-state-profiles");

// The letters in this id matter: an id of digits alone would be the same in capitals and would
// test nothing.
constexpr const char* profile_state_ctx_a = "a3000000-0000-4000-8000-00000000000a";
constexpr const char* profile_state_ctx_b = "b3000000-0000-4000-8000-00000000000b";
constexpr const char* profile_state_work = "d3000000-0000-4000-8000-0000000000d1";

// Reaches one database by two routes: m_state sends the calls under test through the worker, and
// m_conn seeds and reads rows directly. What the test sees in the tables therefore does not depend
// on DbState's own reads.
class DbStateProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_exit::exit::testing::reset();
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        // As at start-up: a context switch tells the notifications by their registered events.
        auto events = bindings::build_event_registry();
        ASSERT_TRUE(events);
        for (const auto& entry : events->entries()) {
            ASSERT_TRUE(m_app->handle().event_registry().insert(entry.type_name, entry.event_name));
        }
        m_root = connection::testing::temp_server_folder("db-state-profiles-root");
        ASSERT_FALSE(m_root.empty());
        m_conninfo = profile_state_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn) << conn.error().to_string();
        // Stays open for the whole test. The script below empties modified_columns on every
        // context, so an entry found there later comes from the call under test.
        m_conn.emplace(std::move(*conn));
        // A (active) and B on the anonymous default profile, synced; a second profile.
        ASSERT_EQ(migrations::testing::sql_outcome(
                      *m_conn, fmt::format(R"(INSERT INTO cef_profile (id, name) VALUES ('{work}', 'Work');
                   INSERT INTO context (id, title, color, cef_profile_id)
                     SELECT v.id::uuid, v.title, '#112233', p.id FROM cef_profile p,
                            (VALUES ('{a}', 'A'), ('{b}', 'B')) AS v (id, title)
                     WHERE p.user_id IS NULL AND p.is_default;
                   UPDATE context SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
                   UPDATE app_state SET active_context_id = '{a}';)",
                                           fmt::arg("work", profile_state_work), fmt::arg("a", profile_state_ctx_a),
                                           fmt::arg("b", profile_state_ctx_b))),
                  "OK");

        // Created after the seed rows are in place. No thread starts yet; the first request of the
        // test starts it.
        DbStateOptions o = testing::write_state_options(m_root, m_conninfo);
        m_state.emplace(DbState::create(m_app->handle(), std::move(o)));
        // The hook holds its own shared_ptr to the counter. A plain int is enough, because
        // run_mutation fires the hook on the calling thread, which here is the test's.
        m_state->set_hooks({.synced_rows_changed = [calls = m_synced] { ++*calls; },
                            .before_shutdown = {},
                            .after_mutation_command = {}});
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when the state may not exist yet.
        // Shutdown joins the worker before its folder is removed below.
        if (m_state) m_state->shutdown();
        m_state.reset();
        app_exit::exit::testing::reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Includes updated_at, so a write that stores the same values but touches the timestamp still
    // shows as a difference. The fixed order makes the two texts comparable.
    std::string contexts() {
        return migrations::testing::sql_rows(
            *m_conn, "SELECT id, cef_profile_id AS p, modified_columns AS m, updated_at AS u FROM context ORDER BY id");
    }

    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_conn;
    std::optional<DbState> m_state;
    // How often the database said that synced rows changed.
    std::shared_ptr<int> m_synced = std::make_shared<int>(0);
};

// Gives success and failure one text form, so the table of cases can name either as its expected
// outcome.
std::string profile_state_text(const Result<void>& result) { return result ? "OK" : result.error().to_string(); }

TEST_F(DbStateProfilesTest, TheActiveContextKeepsItsProfileAndAnUnchangedBindingWakesNothing) {
    std::string upper = profile_state_ctx_a;
    // The cast to unsigned char is required because toupper is undefined for negative values.
    // Digits and hyphens stay as they are.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto anonymous_default = m_conn->query_optional_string(
        "SELECT id::text FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted");
    // Checks both layers, the query's result and the optional inside it; the double dereference in
    // the third case relies on this.
    ASSERT_TRUE(anonymous_default && *anonymous_default);
    struct Case {
        const char* name;
        std::string context;
        std::string profile;
        const char* outcome;
    };
    // The first two cases must be refused with the same error, which shows that ids are not
    // compared as raw text. The third is accepted, yet has nothing to change.
    const std::vector<Case> cases = {
        {"the active context", profile_state_ctx_a, profile_state_work, "cef_profile.context_active"},
        {"the active context in capitals", upper, profile_state_work, "cef_profile.context_active"},
        {"the profile it has", profile_state_ctx_b, **anonymous_default, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = contexts();
        EXPECT_EQ(profile_state_text(m_state->set_context_cef_profile(c.context, c.profile)), c.outcome);
        EXPECT_EQ(contexts(), before);
        // The counter is never reset between cases, so zero here also covers the cases already
        // run.
        EXPECT_EQ(*m_synced, 0);
    }

    // The contrast to the cases above: B is not active and gets a different profile, so this call
    // must write.
    EXPECT_EQ(profile_state_text(m_state->set_context_cef_profile(profile_state_ctx_b, profile_state_work)), "OK");
    EXPECT_EQ(migrations::testing::sql_rows(
                  *m_conn, fmt::format("SELECT cef_profile_id AS p, modified_columns AS m FROM context WHERE id = '{}'",
                                       profile_state_ctx_b)),
              fmt::format(R"([{{"m":["cef_profile_id"],"p":"{}"}}])", profile_state_work));
    // Exactly one, counted from the zero the loop left behind: the write reported changed rows,
    // and the hook fired once for it.
    EXPECT_EQ(*m_synced, 1) << "synced rows changed";
}

}  // namespace
}  // namespace bc::plugins::db::state
