/*
 * Checks the inventory through DbState on a real database, and the row decoding alone on
 * hand-written JSON. The fixture keeps two ways into the same database: an administrative
 * connection that seeds rows and switches the active context, and a DbState whose worker opens its
 * own connection from the same conninfo. What a test changes on the first is therefore seen by the
 * next inventory call on the second. Lists are compared as sorted texts, since the query promises
 * no order.
 */
#include "plugins/db/queries/context/context_inventory.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"

namespace bc::plugins::db::queries::context {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

// Set during static initialisation, before any test runs. Each SetUp takes a database of its own
// from it, so the active context one test sets can't reach another.
connection::testing::TestServer* inventory_test_server =
    migrations::testing::add_schema_test_server("context-inventory");

// Ids starting with aaaaaaaa are users, those with c0000000 are contexts. They are written in
// lower case because the reader returns canonical ids and the tests compare them as text.
constexpr const char* inventory_user_1 = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* inventory_user_2 = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* inventory_user_3 = "aaaaaaaa-0000-4000-8000-000000000003";
constexpr const char* inventory_live = "c0000000-0000-4000-8000-000000000001";       // user 1
constexpr const char* inventory_archived = "c0000000-0000-4000-8000-000000000002";   // user 1, archived
constexpr const char* inventory_deleted = "c0000000-0000-4000-8000-000000000003";    // user 1, deleted
constexpr const char* inventory_other = "c0000000-0000-4000-8000-000000000004";      // user 2
constexpr const char* inventory_anonymous = "c0000000-0000-4000-8000-000000000005";  // no owner
// The only context of user 3, so that user has a row in the table but nothing to list.
constexpr const char* inventory_gone = "c0000000-0000-4000-8000-000000000006";       // user 3, deleted

// DbState on a migrated database with the contexts above.
class ContextInventoryTest : public ::testing::Test {
protected:
    // The order counts: the app must exist before DbState takes its handle, and the rows are
    // seeded before DbState is created. A failed assertion returns early and leaves the later
    // members empty, which TearDown allows for.
    void SetUp() override {
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        // Handed to DbState as APP_DATA_DIR further down and deleted in TearDown.
        m_root = connection::testing::temp_server_folder("context-inventory-root");
        ASSERT_FALSE(m_root.empty());
        const std::string conninfo = inventory_test_server->fresh_database();
        auto admin = EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
        m_admin.emplace(std::move(*admin));
        // A null owner stands for a context without a user and becomes SQL NULL in the loop below.
        const std::pair<const char*, const char*> owners[] = {
            {inventory_live, inventory_user_1},    {inventory_archived, inventory_user_1},
            {inventory_deleted, inventory_user_1}, {inventory_other, inventory_user_2},
            {inventory_anonymous, nullptr},        {inventory_gone, inventory_user_3},
        };
        // Each owner's context uses that owner's own default profile.
        std::string seed = fmt::format(
            "INSERT INTO cef_profile (id, name, user_id, is_default) SELECT gen_random_uuid(), 'P', u::uuid, true "
            "FROM unnest(ARRAY['{}', '{}', '{}']) AS u;",
            inventory_user_1, inventory_user_2, inventory_user_3);
        // The owner's text fills {0} twice, as the new row's user_id and as the filter that finds
        // the profile. For the ownerless context both are NULL::uuid; IS NOT DISTINCT FROM then
        // matches the profile without a user, where = would match nothing and the INSERT would add
        // no row without failing. The list above adds profiles for the three users only, so the
        // ownerless default profile must come from the migrated schema.
        for (const auto& [id, owner] : owners) {
            const std::string user = owner ? fmt::format("'{}'::uuid", owner) : std::string("NULL::uuid");
            seed += fmt::format(
                "INSERT INTO context (id, title, color, cef_profile_id, user_id) SELECT '{1}', 'T', '#112233', id, {0} "
                "FROM cef_profile WHERE is_default AND user_id IS NOT DISTINCT FROM {0};",
                user, id);
        }
        // Archiving and deleting are updates to rows already inserted, so they have to follow the
        // loop in the text.
        seed += fmt::format("UPDATE context SET archived = true WHERE id = '{}';", inventory_archived);
        // Soft deletion as the schema keeps it.
        seed += fmt::format("UPDATE context SET deleted = true WHERE id IN ('{}', '{}');", inventory_deleted,
                            inventory_gone);
        ASSERT_EQ(migrations::testing::sql_outcome(*m_admin, seed), "OK");

        state::DbStateOptions options;
        auto vars = std::make_shared<std::map<std::string, std::string>>(
            std::map<std::string, std::string>{{"APP_DATA_DIR", m_root.string()}});
        // Answers from the map alone: names other than APP_DATA_DIR read as unset, whatever the
        // machine's environment holds. The returned pointer refers to a string inside the map, and
        // the closure's shared_ptr keeps that map alive for as long as the closure or a copy of it
        // exists.
        options.environment.getenv = [vars](const char* name) -> const char* {
            const auto it = vars->find(name);
            return it == vars->end() ? nullptr : it->second.c_str();
        };
        // No home folder and not root, whichever account runs the tests.
        options.environment.account_home = [] { return std::optional<std::string>(); };
        options.is_root = false;
        // Both closures copy conninfo, because the worker may open its connection after SetUp and
        // its locals are gone. The handle and path passed in are ignored; the database is the one
        // seeded above.
        options.worker = [conninfo](const platform::shell::AppHandle&, const fs::path&) {
            worker::DbWorkerOptions w;
            w.open = [conninfo] { return EmbeddedDbConnection::connect(conninfo); };
            return w;
        };
        m_db.emplace(state::DbState::create(m_app->handle(), std::move(options)));
    }
    // The database worker is shut down before its folder is removed. The error_code overload keeps
    // a failed removal from throwing.
    void TearDown() override {
        if (m_db) m_db->shutdown();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The quotes are added only around a real id, so null gives the SQL keyword NULL and not a
    // quoted text. A failed assertion returns from this helper alone; the calling test goes on.
    void set_active(const char* id) {
        ASSERT_EQ(migrations::testing::sql_outcome(
                      *m_admin, fmt::format("UPDATE app_state SET active_context_id = {} WHERE id = 1",
                                            id ? fmt::format("'{}'", id) : std::string("NULL"))),
                  "OK");
    }

    // The inventory sorted by id, as "id:active" texts, or the error.
    std::vector<std::string> inventory(const std::string& user) {
        auto rows = m_db->context_inventory(user);
        // A failure becomes a list of one text, so a single comparison covers both outcomes.
        if (!rows) return {"ERROR: " + rows.error().to_string()};
        std::vector<std::string> out;
        for (const auto& row : *rows) out.push_back(row.id + (row.active ? ":active" : ":inactive"));
        // Sorting whole texts sorts by id, as the ids have equal length and differ before the
        // suffix.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed in reverse order, so m_db, which was given a handle of m_app, goes
    // before it.
    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    std::optional<EmbeddedDbConnection> m_admin;
    std::optional<state::DbState> m_db;
};

// Builds the same text as inventory() does for a row; the two formats must change together.
std::string inventory_entry(const char* id, bool active) {
    return std::string(id) + (active ? ":active" : ":inactive");
}

TEST_F(ContextInventoryTest, ListsTheUsersLiveContextsWithTheActiveOneFlagged) {
    set_active(inventory_live);
    // Archived stays listed; deleted, other users' and ownerless contexts never appear.
    EXPECT_EQ(inventory(inventory_user_1), (std::vector<std::string>{inventory_entry(inventory_live, true),
                                                                     inventory_entry(inventory_archived, false)}));
    // app_state row 1 holds one active id for the whole database. It names a context of user 1
    // here, so the live context of user 2 is listed as inactive.
    EXPECT_EQ(inventory(inventory_user_2), (std::vector<std::string>{inventory_entry(inventory_other, false)}));

    // A switch shows on the next call, on the new context only.
    set_active(inventory_archived);
    EXPECT_EQ(inventory(inventory_user_1), (std::vector<std::string>{inventory_entry(inventory_live, false),
                                                                     inventory_entry(inventory_archived, true)}));
}

TEST_F(ContextInventoryTest, NoRowIsActiveWhenTheActiveContextIsNoneOrAnotherUsers) {
    const std::vector<std::string> none_active{inventory_entry(inventory_live, false),
                                               inventory_entry(inventory_archived, false)};
    // With no active id the comparison in the query yields NULL, and COALESCE makes it false;
    // without that the column would not be a boolean.
    set_active(nullptr);
    EXPECT_EQ(inventory(inventory_user_1), none_active);
    // The active context exists but is filtered out by its owner, so the flag is false on both
    // listed rows. The ownerless one below behaves alike.
    set_active(inventory_other);
    EXPECT_EQ(inventory(inventory_user_1), none_active);
    set_active(inventory_anonymous);
    EXPECT_EQ(inventory(inventory_user_1), none_active);
}

TEST_F(ContextInventoryTest, UsersWithoutLiveContextsGetAnEmptyList) {
    set_active(inventory_live);
    EXPECT_EQ(inventory(inventory_user_3), std::vector<std::string>{}) << "only a deleted context";
    // No row carries this user id. The query only filters by it, so an unknown user gets an empty
    // list and not an error.
    EXPECT_EQ(inventory("aaaaaaaa-0000-4000-8000-0000000000ff"), std::vector<std::string>{});
    // Upper case is the same UUID to the database.
    EXPECT_EQ(inventory("AAAAAAAA-0000-4000-8000-000000000002"),
              (std::vector<std::string>{inventory_entry(inventory_other, false)}));
}

TEST_F(ContextInventoryTest, AUserIdThatIsNoUuidFailsInTheDatabaseAndIsRemembered) {
    // The text reaches the server unchecked by the caller and fails in the $1::uuid cast, so the
    // message is the server's own.
    EXPECT_EQ(inventory("not-a-uuid"),
              (std::vector<std::string>{"ERROR: invalid input syntax for type uuid: \"not-a-uuid\""}));
    EXPECT_EQ(m_db->last_error(), "invalid input syntax for type uuid: \"not-a-uuid\"");
    EXPECT_EQ(inventory(""), (std::vector<std::string>{"ERROR: invalid input syntax for type uuid: \"\""}));
    EXPECT_EQ(inventory(inventory_user_2), (std::vector<std::string>{inventory_entry(inventory_other, false)}));
    // The successful read just before has cleared the remembered error.
    EXPECT_EQ(m_db->last_error(), std::nullopt);
}

TEST(ContextInventoryRows, RowsReadByNameOrPositionAndABadRowFailsTheList) {
    struct Case {
        const char* name;
        const char* row;
        std::string expected;  // "id active", or the error
    };
    // In the first row the id starts with C and comes back with c, which shows the UUID step after
    // the JSON read. The id "c0000000" passes as a JSON string and fails only in that step, having
    // 8 digits where 32 are expected.
    const Case cases[] = {
        {"by name, extra column ignored", R"({"active": true, "id": "C0000000-0000-4000-8000-000000000001", "x": 1})",
         "c0000000-0000-4000-8000-000000000001 true"},
        {"by position", R"(["c0000000-0000-4000-8000-000000000001", false])",
         "c0000000-0000-4000-8000-000000000001 false"},
        {"active missing", R"({"id": "c0000000-0000-4000-8000-000000000001"})", "missing field `active`"},
        {"id missing", R"({"active": true})", "missing field `id`"},
        {"active as text", R"({"id": "c0000000-0000-4000-8000-000000000001", "active": "true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"id as number", R"({"id": 7, "active": true})", "invalid type: integer `7`, expected a string"},
        {"id no UUID", R"({"id": "c0000000", "active": true})",
         "invalid length: expected length 32 for simple format, found 8"},
        {"short array", R"(["c0000000-0000-4000-8000-000000000001"])",
         "invalid length 1, expected struct ContextInventoryRow with 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_context_inventory_row(Json::parse(c.row));
        EXPECT_EQ(read ? read->id + (read->active ? " true" : " false") : read.error().to_string(), c.expected);
    }

    // The second row lacks "active" and the third has a numeric id. The error below names the
    // missing field, so decoding stopped at the second row.
    const connection::Rows rows{Json::parse(R"({"id": "c0000000-0000-4000-8000-000000000001", "active": true})"),
                                Json::parse(R"({"id": "c0000000-0000-4000-8000-000000000002"})"),
                                Json::parse(R"({"id": 3})")};
    auto list = decode_context_inventory(rows);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().to_string(), "failed to decode context inventory row: missing field `active`");
    // The first row decodes when alone, so it was not what failed the list.
    auto good = decode_context_inventory({rows[0]});
    ASSERT_TRUE(good.has_value()) << good.error().to_string();
    EXPECT_EQ(*good, (std::vector<ContextInventoryRow>{{"c0000000-0000-4000-8000-000000000001", true}}));
    // The fallback is deliberately not empty: a failed decode would yield the row "x" and not pass
    // for an empty list.
    EXPECT_EQ(decode_context_inventory({}).value_or(std::vector<ContextInventoryRow>{{"x", true}}),
              std::vector<ContextInventoryRow>{});
}

}  // namespace
}  // namespace bc::plugins::db::queries::context
