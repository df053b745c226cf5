/*
 * Runs the pool subscription reads against a real PostgreSQL database and checks which rows come
 * back, in what order and in what written form. For each test the fixture writes the global rows
 * and then the by-context table's rows into three contexts; the tests switch the current owner
 * with set_owner and compare ids, trees or text. The by-context table drives both the seeding and
 * the expected ids, through placeholders that pools_fill replaces. Its order matters, because
 * later seeds refer to canvas apps and chats that earlier ones wrote. Other tests compare the
 * catalogue with the schema's own triggers, and the text reply with the dumped tree.
 */
#include "plugins/db/queries/live/pools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/types/live/json_text.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::queries::live {
namespace {

using connection::EmbeddedDbConnection;
using types::PoolReplyShape;
using types::SubscribePoolChangesInput;
using types::SubscribePoolSnapshotInput;

// One server for the whole program: the canvas fixtures' (fresh databases are empty).
connection::testing::TestServer* const& pools_test_server = mutations::testing::canvas_test_server;

constexpr const char* pools_user_2 = "aaaaaaaa-0000-4000-8000-000000000002";
// Nothing in the global seed belongs to this user, so it stands for a signed-in owner who has no
// rows.
constexpr const char* pools_user_3 = "aaaaaaaa-0000-4000-8000-000000000003";
// The last eight digits of a context id become part of its rows' ids in pools_row_id, so they must
// differ from context to context.
constexpr const char* pools_ctx_a = "c0000000-0000-4000-8000-00000000000a";
constexpr const char* pools_ctx_a2 = "c0000000-0000-4000-8000-0000000000a2";
constexpr const char* pools_ctx_u2 = "c0000000-0000-4000-8000-000000000002";
constexpr const char* pools_ctx_del = "c0000000-0000-4000-8000-00000000000d";
constexpr const char* pools_profile_extra = "bbbbbbbb-0000-4000-8000-00000000000e";
constexpr const char* pools_profile_u2 = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* pools_provider = "dddddddd-0000-4000-8000-000000000001";
constexpr const char* pools_agent = "dddddddd-0000-4000-8000-000000000002";
constexpr const char* pools_image = "dddddddd-0000-4000-8000-000000000003";
constexpr const char* pools_chat_live = "dddddddd-0000-4000-8000-000000000004";
constexpr const char* pools_chat_deleted = "dddddddd-0000-4000-8000-000000000005";
// This is the 'settings' row and the next constant the 'step:b' row. The seed inserts them the
// other way round, so a reply by state_key cannot be mistaken for one in insertion order.
constexpr const char* pools_tutorial_anon = "eeeeeeee-0000-4000-8000-000000000001";
constexpr const char* pools_tutorial_anon_step = "eeeeeeee-0000-4000-8000-000000000002";
constexpr const char* pools_tutorial_anon_gone = "eeeeeeee-0000-4000-8000-000000000003";
constexpr const char* pools_tutorial_u2 = "eeeeeeee-0000-4000-8000-000000000004";
constexpr const char* pools_consent_anon = "eeeeeeee-0000-4000-8000-000000000005";
constexpr const char* pools_consent_u2 = "eeeeeeee-0000-4000-8000-000000000006";

// Contexts: A and A2 (anonymous, A2 visited later), U2 (another user's), DEL
// (anonymous, deleted); the global rows; the owner-scoped rows of the
// anonymous owner and of user 2. The current owner starts anonymous.
std::string pools_global_seed() {
    // Profiles and the provider go in before the rows that hold their ids. A context without a
    // profile of its own takes the default profile that has no user, which the schema has to
    // supply; 'Extra' is not a default, so that subquery still finds a single row. Braces of JSON
    // values are doubled because fmt reads the text as a format string.
    return fmt::format(
        R"(INSERT INTO cef_profile (id, name, user_id, is_default, created_at) VALUES
             ('{pe}', 'Extra', NULL, false, '2030-01-01Z'), ('{pu2}', 'Theirs', '{u2}', true, '2000-01-01Z');
           INSERT INTO context (id, title, color, user_id, deleted, last_visit_at, cef_profile_id)
           SELECT v.id::uuid, v.title, '#111111', v.user_id::uuid, v.deleted, v.visit::timestamptz,
                  coalesce(v.profile::uuid, (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default))
           FROM (VALUES
             ('{a}', 'A', NULL, false, '2020-01-01Z', NULL),
             ('{a2}', 'A2', NULL, false, '2021-01-01Z', NULL),
             ('{cu2}', 'U2', '{u2}', false, '2022-01-01Z', '{pu2}'),
             ('{del}', 'DEL', NULL, true, '2023-01-01Z', NULL)
           ) AS v (id, title, user_id, deleted, visit, profile);
           INSERT INTO llm_provider (id, name, endpoint) VALUES ('{provider}', 'Local', 'http://127.0.0.1:1');
           INSERT INTO ai_agent (id, provider_id, name, model) VALUES ('{agent}', '{provider}', 'Helper', 'm');
           INSERT INTO image_cache (id, kind, ref, url) VALUES ('{image}', 'messenger-avatar', 'r', 'https://i.test');
           INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, deleted) VALUES
             ('{chat}', 'Telegram', 'a', 'c1', '{{"k": [1, 2.5]}}', false),
             ('{chatdel}', 'Telegram', 'a', 'c2', '{{}}', true);
           INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision, enabled, deleted) VALUES
             ('{ta}', NULL, 'step:b', 1, NULL, false),
             ('{tas}', NULL, 'settings', NULL, true, false),
             ('{tag}', NULL, 'step:a', 2, NULL, true),
             ('{tu2}', '{u2}', 'settings', NULL, false, false);
           INSERT INTO statistics_consent (id, user_id, granted) VALUES ('{sa}', NULL, true), ('{su2}', '{u2}', false);)",
        fmt::arg("pe", pools_profile_extra), fmt::arg("pu2", pools_profile_u2), fmt::arg("u2", pools_user_2),
        fmt::arg("a", pools_ctx_a), fmt::arg("a2", pools_ctx_a2), fmt::arg("cu2", pools_ctx_u2),
        fmt::arg("del", pools_ctx_del), fmt::arg("provider", pools_provider), fmt::arg("agent", pools_agent),
        fmt::arg("image", pools_image), fmt::arg("chat", pools_chat_live), fmt::arg("chatdel", pools_chat_deleted),
        fmt::arg("ta", pools_tutorial_anon_step), fmt::arg("tas", pools_tutorial_anon),
        fmt::arg("tag", pools_tutorial_anon_gone), fmt::arg("tu2", pools_tutorial_u2),
        fmt::arg("sa", pools_consent_anon), fmt::arg("su2", pools_consent_u2));
}

// A by-context pool's rows in one context. Placeholders: {ctx}; {r0}, {r1},
// {r2}: this pool's row ids in the context; {app0}, {app2}: the canvas apps
// of the context; {chat0}: its AI chat; {agent}.
struct PoolsScopedCase {
    // The pool's name, by which pools_fill also finds the canvas app and AI chat entries; renaming
    // either of those two here means changing the lookup there.
    const char* name;
    // SQL run once per seeded context. It is a format string, so a literal brace must be doubled:
    // '{{}}' reaches the database as '{}'.
    const char* seed;
    // The ids a read of the context returns (r1 is the soft-deleted row of
    // the pools that hide them).
    std::vector<const char*> expected;
};

// The one table behind both the seeded rows and the ids expected from them. An entry's position is
// part of its row ids, and the seeds run in this order: canvasApp must stay before canvasSplit,
// which stores {app0} and {app2}, and aiChat before aiChatMessage, which stores {chat0}. Pools
// keyed by the context itself expect {ctx} and insert with ON CONFLICT DO NOTHING, so a row that
// already exists for the context does no harm.
const std::vector<PoolsScopedCase>& pools_scoped_cases() {
    static const std::vector<PoolsScopedCase> cases = {
        {"pool.canvasApp.byContext",
         "INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, deleted) VALUES "
         "('{r0}', '{ctx}', 'A0', 'https://a.test', 1, 2, false), ('{r1}', '{ctx}', 'A1', 'https://b.test', 0, 0, "
         "true), "
         "('{r2}', '{ctx}', 'A2', 'https://c.test', 0, 0, false)",
         {"{r0}", "{r2}"}},
        {"pool.canvasSplit.byContext",
         "INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id, deleted) VALUES "
         "('{r0}', '{ctx}', 0, 0, '{app0}', '{app2}', false), ('{r1}', '{ctx}', 0, 0, '{app2}', '{app0}', true)",
         {"{r0}"}},
        {"pool.canvasNote.byContext",
         "INSERT INTO canvas_note (id, context_id, position_x, position_y, content, deleted) VALUES "
         "('{r0}', '{ctx}', 0, 0, 'n', false), ('{r1}', '{ctx}', 0, 0, 'gone', true)",
         {"{r0}"}},
        {"pool.canvasFile.byContext",
         "INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, position_y, "
         "deleted) VALUES ('{r0}', '{ctx}', 'context', 'a.txt', 'a.txt', false, 0, 0, false), "
         "('{r1}', '{ctx}', 'os', '/b', 'b', true, 0, 0, true)",
         {"{r0}"}},
        {"pool.canvasGroup.byContext",
         "INSERT INTO canvas_group (id, context_id, color, deleted) VALUES ('{r0}', '{ctx}', '#abcdef', false), "
         "('{r1}', '{ctx}', '#abcdef', true)",
         {"{r0}"}},
        {"pool.messengerAddedChat.byContext",
         "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES ('{r0}', 'External', 'x', '{r0}', "
         "'{{}}'), ('{r1}', 'External', 'x', '{r1}', '{{}}'); "
         "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title, deleted) "
         "VALUES "
         "('{r0}', '{ctx}', '{r0}', 'External', 'x', 'c0', 'T0', false), "
         "('{r1}', '{ctx}', '{r1}', 'External', 'x', 'c1', 'T1', true)",
         {"{r0}"}},
        {"pool.contextRuntime.byContext",
         "INSERT INTO context_runtime (id) VALUES ('{ctx}') ON CONFLICT (id) DO NOTHING",
         {"{ctx}"}},
        {"pool.stage.byContext",
         "INSERT INTO stage (id, relative_x, relative_y, scale) VALUES ('{ctx}', 3, -4.5, 1) ON CONFLICT (id) DO "
         "NOTHING",
         {"{ctx}"}},
        {"pool.fileBrowserNavigation.byContext",
         "INSERT INTO file_browser_navigation (id, os_root_kind, os_path, context_root_kind, context_path) VALUES "
         "('{ctx}', 'home', '', 'context', '') ON CONFLICT (id) DO NOTHING",
         {"{ctx}"}},
        {"pool.fileBrowserLink.byContext",
         "INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name) VALUES "
         "('{r0}', '{ctx}', 'home', 'docs', 'Docs'), ('{r1}', '{ctx}', 'absolute', '/srv', 'Srv')",
         {"{r0}", "{r1}"}},
        {"pool.fileBrowserTrashEntry.byContext",
         "INSERT INTO file_browser_trash_entry (id, context_id, trash_name, original_relative_path, state) VALUES "
         "('{r0}', '{ctx}', 't0', 'a/b', 'trashed'), ('{r1}', '{ctx}', 't1', 'c', 'moving')",
         {"{r0}", "{r1}"}},
        {"pool.aiChat.byContext",
         "INSERT INTO ai_chat (id, context_id, agent_id, title) VALUES ('{r0}', '{ctx}', '{agent}', 'Chat'), "
         "('{r1}', '{ctx}', '{agent}', 'Other')",
         {"{r0}", "{r1}"}},
        {"pool.aiChatMessage.byContext",
         "INSERT INTO ai_chat_message (id, context_id, chat_id, role, content) VALUES "
         "('{r0}', '{ctx}', '{chat0}', 'user', 'hi'), ('{r1}', '{ctx}', '{chat0}', 'assistant', 'hello')",
         {"{r0}", "{r1}"}},
    };
    return cases;
}

// Row ids: the pool's place in the table, the context's last hex digits and
// the row's number.
std::string pools_row_id(std::size_t pool, std::string_view ctx, int row) {
    // Builds a well-formed uuid that differs by pool, context and row. For pool 0, context A and
    // row 2 the parts are 00000001, 0000000a and 02, giving 00000001-0000-4000-8000-000000000a02.
    // The context id needs at least eight characters, and the row number must stay within 0 to 255
    // to keep its two digits.
    return fmt::format("{:08x}-0000-4000-8000-00{}{:02x}", pool + 1, ctx.substr(ctx.size() - 8), row);
}

// Replaces the placeholders of a seed or of an expected id, so both sides of a comparison come
// from the same formula. Every argument is passed on each call, since fmt ignores named arguments
// the text does not use; a placeholder that is not listed here makes it throw.
std::string pools_fill(std::string_view text, std::size_t pool, std::string_view ctx) {
    // Finds an entry's position by name, so that {app0}, {app2} and {chat0} name the rows of the
    // canvas app and AI chat entries whichever pool is being filled. A name not found gives the
    // table's size, which is no entry's position.
    auto index_of = [](std::string_view name) {
        const auto& cases = pools_scoped_cases();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (name == cases[i].name) return i;
        }
        return cases.size();
    };
    const std::size_t app = index_of("pool.canvasApp.byContext");
    const std::size_t chat = index_of("pool.aiChat.byContext");
    // fmt::runtime is needed because the text is known only at run time and cannot be checked
    // while compiling.
    return fmt::format(fmt::runtime(text), fmt::arg("ctx", ctx), fmt::arg("r0", pools_row_id(pool, ctx, 0)),
                       fmt::arg("r1", pools_row_id(pool, ctx, 1)), fmt::arg("r2", pools_row_id(pool, ctx, 2)),
                       fmt::arg("app0", pools_row_id(app, ctx, 0)), fmt::arg("app2", pools_row_id(app, ctx, 2)),
                       fmt::arg("chat0", pools_row_id(chat, ctx, 0)), fmt::arg("agent", pools_agent));
}

// Gives each test a database seeded with rows that should be found as well as rows that should be
// hidden. Tests that change the current owner do it through set_owner, and the ids helpers read
// through the same connection.
class PoolsReadTest : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        open(pools_test_server);
        // The global rows come first, because the seeds below refer to these contexts and to the
        // agent.
        exec(pools_global_seed());
        const auto& cases = pools_scoped_cases();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Another user's context and the deleted one are filled just like A. An empty reply
            // for them therefore shows that the rows were filtered out, not that there were none.
            // A2 is left without by-context rows on purpose of the tests that need an empty or
            // freshly filled context.
            for (const char* ctx : {pools_ctx_a, pools_ctx_u2, pools_ctx_del}) exec(pools_fill(cases[i].seed, i, ctx));
        }
    }

    // The ids of a change read in reply order, or "ERROR: <text>".
    std::vector<std::string> ids(std::string name, std::optional<std::string> context_id) {
        auto out = subscribe_pool_changes(conn(), SubscribePoolChangesInput{std::move(name), std::move(context_id)});
        // A refusal becomes a list of one text, so it can never equal the empty list that a
        // successful read without rows gives.
        if (!out) return {"ERROR: " + out.error().to_string()};
        std::vector<std::string> found;
        for (const auto& row : out->initial_changes) {
            const auto* id = row.find("id");
            // A row without a text id is kept as "?", so it still counts and makes the comparison
            // fail visibly.
            found.push_back(id && id->as_string() ? *id->as_string() : "?");
        }
        return found;
    }

    // For comparisons in which the reply's order is not the point; the expected list has to be
    // sorted the same way. An error text passes through unchanged, being a single element.
    std::vector<std::string> sorted_ids(std::string name, std::optional<std::string> context_id) {
        auto found = ids(std::move(name), std::move(context_id));
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Cuts the catalogue's column lists at each ", ". "id, color" gives "id" at position 2, then the
// rest "color", which has no separator and is taken whole. An empty text gives an empty list, and
// names joined by a comma without a space would stay together.
std::vector<std::string> pools_split(std::string_view joined) {
    std::vector<std::string> out;
    while (!joined.empty()) {
        const auto at = joined.find(", ");
        out.emplace_back(joined.substr(0, at));
        joined = at == std::string_view::npos ? std::string_view() : joined.substr(at + 2);
    }
    return out;
}

// Takes the trigger arguments stored in the database as the reference and holds every catalogue
// entry against them. A table, column or flag changed on one side only fails here, before a read
// and a captured change can disagree about a row.
TEST_F(PoolsReadTest, TheCatalogueIsThePoolListOfTheSchemasCaptureTriggers) {
    // Each pooled table's trigger carries: pool, snapshot flag, id column,
    // scope column, public columns.
    auto triggers = conn().query_rows(
        "SELECT c.relname AS t, encode(g.tgargs, 'escape') AS a FROM pg_trigger g JOIN pg_class c ON c.oid = g.tgrelid "
        "WHERE g.tgname = 'z_pool_change_log_trigger' ORDER BY 1");
    ASSERT_TRUE(triggers.has_value()) << triggers.error().to_string();
    std::map<std::string, std::vector<std::string>> declared;  // by pool name
    for (const Json& row : *triggers) {
        std::string args = row["a"].get<std::string>();
        std::vector<std::string> parts;
        // PostgreSQL stores trigger arguments as bytes, each ended by a zero byte, which the
        // escape encoding writes as the four characters \000. Each round takes the text before the
        // first one and erases it with its ending, hence at + 4: "a\000b\000" gives "a" and leaves
        // "b\000". Text after the last ending would be dropped.
        for (std::size_t at; (at = args.find("\\000")) != std::string::npos; args.erase(0, at + 4)) {
            parts.push_back(args.substr(0, at));
        }
        // Pool, flag, id column and scope column make four, and at least one public column the
        // fifth. An empty scope column still counts, as its ending is there. The check must come
        // before parts is indexed below.
        ASSERT_GE(parts.size(), 5u) << row;
        std::vector<std::string> entry{row["t"].get<std::string>()};
        // The pool name becomes the key and the table takes its place at the front, so the entry
        // reads table, flag, id column, scope column, public columns. The expected list further
        // down is built in exactly this layout.
        entry.insert(entry.end(), parts.begin() + 1, parts.end());
        declared[parts[0]] = entry;
    }
    // One more than the change catalogue holds, because pool.appState is declared here too but is
    // read as a snapshot. Two triggers naming the same pool would overwrite each other in the map
    // and show up as a lower count.
    ASSERT_EQ(declared.size(), 22u);
    EXPECT_EQ(declared["pool.appState"], (std::vector<std::string>{"app_state", "true", "id", "", "active_context_id",
                                                                   "last_authenticated_user_id"}));

    auto columns = conn().query_rows(
        "SELECT table_name AS t, column_name AS c, data_type AS d FROM information_schema.columns "
        "WHERE table_schema = 'public'");
    ASSERT_TRUE(columns.has_value());
    std::map<std::string, std::map<std::string, std::string>> types_of;
    // Table name, then column name, then data type; this shows below which tables have a "deleted"
    // column and which public columns are timestamps.
    for (const Json& row : *columns) types_of[row["t"].get<std::string>()][row["c"].get<std::string>()] = row["d"];

    ASSERT_EQ(change_pools().size(), 21u);
    for (const ChangePool& pool : change_pools()) {
        SCOPED_TRACE(std::string(pool.name));
        // The flag is "false" throughout, as none of the pools in this catalogue is a snapshot
        // pool.
        std::vector<std::string> expected{std::string(pool.table), "false", "id", std::string(pool.scope_column)};
        for (auto& column : pools_split(pool.columns)) expected.push_back(column);
        // A pool without a trigger gets an empty entry from operator[], which cannot equal the
        // expected list. The insertion is harmless because the size was checked before.
        EXPECT_EQ(declared[std::string(pool.name)], expected);
        // Comparing two truth values checks both directions: a ByContext pool must have the
        // suffix, and a pool with the suffix must be ByContext. The owner and deleted checks work
        // the same way.
        EXPECT_EQ(pool.scope == PoolScope::ByContext, pool.name.ends_with(".byContext"));
        EXPECT_EQ(pool.scope == PoolScope::Owner, pool.scope_column == "user_id");
        // Soft-deleted rows are hidden exactly where the table has them.
        const auto& table = types_of[std::string(pool.table)];
        EXPECT_EQ(pool.filter == PoolDeletedFilter::NotDeleted, table.contains("deleted"));
        std::set<std::string> timestamps;
        for (const auto& column : pools_split(pool.columns)) {
            // at throws when the catalogue names a column that the table does not have, so a
            // misspelt column fails the test instead of counting as no timestamp.
            if (table.at(column) == "timestamp with time zone") timestamps.insert(column);
        }
        // Compared as sets, since the order in which the catalogue lists its timestamp columns
        // carries no meaning here.
        EXPECT_EQ(std::set<std::string>(pool.timestamp_columns.begin(), pool.timestamp_columns.end()), timestamps);
        // A fixed statement reads exactly the public columns of its table.
        if (pool.scope != PoolScope::ByContext) {
            // Only the beginning is fixed, which leaves each statement free to add its own
            // conditions and ordering.
            EXPECT_TRUE(pool.sql.starts_with(fmt::format("SELECT {} FROM {}", pool.columns, pool.table))) << pool.sql;
        }
    }
}

// Fixes the exact SQL for one pool that hides deleted rows and one that does not. The statements
// are built but not run, which is why "ctx" will do as a context id.
TEST_F(PoolsReadTest, ByContextStatementsFollowTheTemplate) {
    const ChangePool* group = find_change_pool("pool.canvasGroup.byContext");
    ASSERT_NE(group, nullptr);
    auto filtered = by_context_query(SubscribePoolChangesInput{"x", "ctx"}, group->scope_column, group->table,
                                     group->columns, group->filter);
    ASSERT_TRUE(filtered.has_value());
    // The context id appears only as $1 and travels in params. IS NOT DISTINCT FROM treats two
    // NULLs as equal, which is what lets the anonymous owner see contexts whose user_id is NULL;
    // with a plain "=" that comparison would yield NULL and hide them.
    EXPECT_EQ(
        filtered->sql,
        "SELECT id, context_id, color, updated_at FROM canvas_group WHERE context_id = $1::uuid AND deleted = "
        "false AND EXISTS ( SELECT 1 FROM context WHERE context.id = canvas_group.context_id AND context.deleted "
        "= false AND context.user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE "
        "id = 1) )");
    EXPECT_EQ(filtered->params, connection::Params{Json("ctx")});

    const ChangePool* stage = find_change_pool("pool.stage.byContext");
    ASSERT_NE(stage, nullptr);
    auto plain = by_context_query(SubscribePoolChangesInput{"x", "ctx"}, stage->scope_column, stage->table,
                                  stage->columns, stage->filter);
    ASSERT_TRUE(plain.has_value());
    // A stage row is keyed by its context, so the scope column is id, both in the condition and in
    // the join to context. Without a deleted filter its slot in the template stays empty, which
    // leaves the two spaces before AND.
    EXPECT_EQ(
        plain->sql,
        "SELECT id, relative_x, relative_y, scale FROM stage WHERE id = $1::uuid  AND EXISTS ( SELECT 1 FROM "
        "context WHERE context.id = stage.id AND context.deleted = false AND context.user_id IS NOT DISTINCT FROM "
        "(SELECT last_authenticated_user_id FROM app_state WHERE id = 1) )");

    // An absent id and an empty one are refused alike, while the statement is being built and
    // before anything reaches the database.
    for (const std::optional<std::string>& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto refused = by_context_query(SubscribePoolChangesInput{"x", missing}, stage->scope_column, stage->table,
                                        stage->columns, stage->filter);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), "contextId is required for scoped DB subscription");
    }
}

// Reads every by-context pool first as the anonymous owner and then as user 2. Each owner must get
// exactly the expected rows of their own context, and nothing from a context that is foreign,
// deleted, empty or unknown.
TEST_F(PoolsReadTest, ByContextPoolsReadOnlyVisibleContextsOfTheCurrentOwner) {
    const auto& cases = pools_scoped_cases();
    // Guards the table itself: a by-context pool added to it or dropped from it has to be
    // reflected in this number.
    ASSERT_EQ(cases.size(), 13u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected_a;
        std::vector<std::string> expected_u2;
        for (const char* id : c.expected) {
            // The expected entries are placeholders such as {r0} or {ctx}, so the same pools_fill
            // call that shaped the seed yields the id for each context.
            expected_a.push_back(pools_fill(id, i, pools_ctx_a));
            expected_u2.push_back(pools_fill(id, i, pools_ctx_u2));
        }
        std::sort(expected_a.begin(), expected_a.end());
        std::sort(expected_u2.begin(), expected_u2.end());

        set_owner(nullptr);
        EXPECT_EQ(sorted_ids(c.name, pools_ctx_a), expected_a);
        // These reads succeed with no rows; they are not refused. ids would show a refusal as an
        // "ERROR: " entry, so comparing with an empty list tells the two apart.
        EXPECT_EQ(ids(c.name, pools_ctx_u2), std::vector<std::string>{}) << "another owner's context";
        EXPECT_EQ(ids(c.name, pools_ctx_del), std::vector<std::string>{}) << "a deleted context";
        EXPECT_EQ(ids(c.name, pools_ctx_a2), std::vector<std::string>{}) << "a context without rows";
        EXPECT_EQ(ids(c.name, "c0000000-0000-4000-8000-0000000000ff"), std::vector<std::string>{}) << "no context";

        // Only the current owner changes, no row does. The context that was hidden a moment ago
        // must now give its rows, and the anonymous one must stop giving them.
        set_owner(pools_user_2);
        EXPECT_EQ(sorted_ids(c.name, pools_ctx_u2), expected_u2);
        EXPECT_EQ(ids(c.name, pools_ctx_a), std::vector<std::string>{}) << "the anonymous context, once signed in";
    }
}

// Covers the pools without a context: contexts and profiles depend on the current owner, while
// providers, agents, cached images and messenger chats are the same for whoever reads them.
TEST_F(PoolsReadTest, GlobalPoolsFilterByOwnerAndDeletionAsListed) {
    struct Case {
        const char* owner;
        const char* name;
        std::vector<std::string> ids;  // in reply order
    };
    auto default_profile = conn().query_optional_string("SELECT id::text FROM cef_profile WHERE user_id IS NULL");
    ASSERT_TRUE(default_profile.has_value() && default_profile->has_value());
    std::vector<std::string> chats{pools_chat_live};
    // The messenger chats that the added-chat rows refer to, deleted or not.
    const auto& cases = pools_scoped_cases();
    // The messengerAddedChat seed also writes two messenger_chat rows in each of three contexts,
    // with the ids of rows 0 and 1. Together with the live chat that makes seven. Row 1 counts as
    // well, because its deleted mark is on the added chat and not on the messenger chat.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (std::string_view(cases[i].name) != "pool.messengerAddedChat.byContext") continue;
        for (const char* ctx : {pools_ctx_a, pools_ctx_u2, pools_ctx_del}) {
            chats.push_back(pools_row_id(i, ctx, 0));
            chats.push_back(pools_row_id(i, ctx, 1));
        }
    }
    std::sort(chats.begin(), chats.end());
    // Ids are listed in reply order and compared unsorted, so these cases fix the ordering as well
    // as the filter. A2 was visited in 2021 and A in 2020, so A2 comes first.
    const std::vector<Case> table = {
        // Newest visit first; deleted and foreign contexts left out.
        {nullptr, "pool.context", {pools_ctx_a2, pools_ctx_a}},
        {pools_user_2, "pool.context", {pools_ctx_u2}},
        // The default first, then the oldest.
        {nullptr, "pool.cefProfile", {**default_profile, pools_profile_extra}},
        {pools_user_2, "pool.cefProfile", {pools_profile_u2}},
        {pools_user_3, "pool.cefProfile", {}},
        {nullptr, "pool.llmProvider", {pools_provider}},
        {nullptr, "pool.aiAgent", {pools_agent}},
        {pools_user_2, "pool.imageCache", {pools_image}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.name) + " as " + (c.owner ? c.owner : "anonymous"));
        set_owner(c.owner);
        EXPECT_EQ(ids(c.name, std::nullopt), c.ids);
    }
    set_owner(pools_user_2);
    // The six chats from the added-chat seeds include some written for user 2's context and for
    // the deleted one. They all come back, since this pool filters only on its own deleted mark.
    EXPECT_EQ(sorted_ids("pool.messengerChat", std::nullopt), chats) << "all but the deleted chat, whoever owns them";
    // A global pool ignores the context id.
    EXPECT_EQ(ids("pool.aiAgent", "not even a uuid"), std::vector<std::string>{pools_agent});
}

// For these pools the context id carries a user id, and rows come back only when it names the
// current owner, with an absent id standing for the anonymous one. User 2 with no id, or with user
// 3's, gets an empty reply, not an error and not someone else's rows.
TEST_F(PoolsReadTest, OwnerScopedPoolsReadOnlyTheCurrentOwnersRows) {
    struct Case {
        const char* owner;
        std::optional<std::string> context_id;
        std::vector<std::string> tutorial;  // by state_key
        std::vector<std::string> consent;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt, {pools_tutorial_anon, pools_tutorial_anon_step}, {pools_consent_anon}},
        {nullptr, pools_user_2, {}, {}},
        {pools_user_2, pools_user_2, {pools_tutorial_u2}, {pools_consent_u2}},
        {pools_user_2, std::nullopt, {}, {}},
        {pools_user_2, pools_user_3, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.owner ? c.owner : "anonymous") + " reads " + c.context_id.value_or("(none)"));
        set_owner(c.owner);
        EXPECT_EQ(ids("pool.userTutorialState", c.context_id), c.tutorial);
        EXPECT_EQ(ids("pool.statisticsConsent", c.context_id), c.consent);
    }
}

// Checks the whole text of each refusal. Names must match exactly: another case, a leading space
// or a missing name is unknown. pool.appState is refused too, because it is read as a snapshot and
// not as changes.
TEST_F(PoolsReadTest, RefusalsNameTheirCause) {
    struct Case {
        const char* name;
        std::optional<std::string> context_id;
        std::string error;
    };
    // This part comes with failures of the database itself. An id that is no uuid is not checked
    // beforehand; it reaches the cast as a bound value, and PostgreSQL's message quotes it.
    const std::string uuid_error = "failed to query embedded DB live snapshot: invalid input syntax for type uuid: ";
    // An empty id has two different texts. By-context pools treat it like an absent one, while
    // owner-scoped pools accept an absent id as the anonymous owner and refuse only the empty one.
    const std::vector<Case> cases = {
        {"pool.appState", std::nullopt, "unknown DB pool changes subscription: pool.appState"},
        {"pool.appstate", std::nullopt, "unknown DB pool changes subscription: pool.appstate"},
        {"pool.canvasApp.bycontext", pools_ctx_a, "unknown DB pool changes subscription: pool.canvasApp.bycontext"},
        {"pool.messengerNotification.byContext", pools_ctx_a,
         "unknown DB pool changes subscription: pool.messengerNotification.byContext"},
        {" pool.aiAgent", std::nullopt, "unknown DB pool changes subscription:  pool.aiAgent"},
        {"", std::nullopt, "unknown DB pool changes subscription: "},
        {"pool.canvasApp.byContext", std::nullopt, "contextId is required for scoped DB subscription"},
        {"pool.canvasApp.byContext", "", "contextId is required for scoped DB subscription"},
        {"pool.stage.byContext", "", "contextId is required for scoped DB subscription"},
        {"pool.userTutorialState", "", "contextId must not be empty for owner-scoped DB subscription"},
        {"pool.statisticsConsent", "", "contextId must not be empty for owner-scoped DB subscription"},
        {"pool.canvasNote.byContext", "nope", uuid_error + "\"nope\""},
        {"pool.statisticsConsent", "x'; DROP TABLE context; --", uuid_error + "\"x'; DROP TABLE context; --\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(c.name, c.context_id), std::vector<std::string>{"ERROR: " + c.error});
    }
    // The snapshot read has its own names and its own wording: a name that is valid for changes,
    // such as pool.context, is unknown here.
    for (const char* name : {"pool.context", "pool.appstate", "", "pool.appState "}) {
        SCOPED_TRACE(name);
        auto out = subscribe_pool_snapshot(conn(), SubscribePoolSnapshotInput{name});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().to_string(), std::string("unknown DB pool snapshot subscription: ") + name);
    }
    // A name of a mebibyte is named by its start and size, not echoed whole.
    const std::string huge(1 << 20, 'p');
    // 1 << 20 is 1048576, the size the message has to mention. The bound of 256 characters covers
    // the whole error, including the "ERROR: " that ids puts in front.
    const auto refused = ids(huge, std::nullopt);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_LT(refused[0].size(), 256u);
    EXPECT_TRUE(refused[0].starts_with("ERROR: unknown DB pool changes subscription: ppp")) << refused[0];
    EXPECT_NE(refused[0].find("(1048576 bytes)"), std::string::npos) << refused[0];
    auto snapshot = subscribe_pool_snapshot(conn(), SubscribePoolSnapshotInput{huge});
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_LT(snapshot.error().to_string().size(), 256u);
    // The seed's four contexts, deleted one included, are all still there, so the SQL inside the
    // quoted id above was taken as a value and not run.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM context"), R"([{"n":4}])");
}

// Fixes the written form of both kinds of reply. Keys, number format and timestamp format are
// compared as exact text, because the front end depends on them.
TEST_F(PoolsReadTest, SnapshotAndChangeRowsAreWrittenAsTheFrontEndReadsThem) {
    auto snapshot = subscribe_pool_snapshot(conn(), SubscribePoolSnapshotInput{"pool.appState"});
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
    // Snapshot rows sit under "initialRows" and carry no "__op__" marker, unlike the entries of a
    // change read. With no owner and no active context both columns are written as null, not left
    // out.
    EXPECT_EQ(json::dump(json::write(*snapshot)),
              R"({"initialRows":[{"active_context_id":null,"last_authenticated_user_id":null}]})");
    set_owner(pools_user_2);
    exec(fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1", pools_ctx_u2));
    snapshot = subscribe_pool_snapshot(conn(), SubscribePoolSnapshotInput{"pool.appState"});
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(json::dump(json::write(*snapshot)), fmt::format(R"({{"initialRows":[{{"active_context_id":"{}",)"
                                                              R"("last_authenticated_user_id":"{}"}}]}})",
                                                              pools_ctx_u2, pools_user_2));

    // "__op__" first, numbers as doubles, no "__source__".
    auto stage = subscribe_pool_changes(conn(), SubscribePoolChangesInput{"pool.stage.byContext", pools_ctx_u2});
    ASSERT_TRUE(stage.has_value()) << stage.error().to_string();
    ASSERT_EQ(stage->initial_changes.size(), 1u);
    // The seed stored 3, -4.5 and 1, which come out as 3.0, -4.5 and 1.0. "__op__" leads because
    // "_" sorts before the small letters of the column names.
    EXPECT_EQ(types::live::to_json_text(stage->initial_changes[0]),
              fmt::format(R"({{"__op__":"INSERT","id":"{}","relative_x":3.0,"relative_y":-4.5,"scale":1.0}})",
                          pools_ctx_u2));

    // Timestamps in the form of the capture's row images; JSON columns as JSON.
    exec(fmt::format("UPDATE messenger_chat SET updated_at = '2026-01-02 03:04:05.25+00' WHERE id = '{}'",
                     pools_chat_live));
    auto chats = subscribe_pool_changes(conn(), SubscribePoolChangesInput{"pool.messengerChat", std::nullopt});
    ASSERT_TRUE(chats.has_value());
    std::string chat_text;
    // The pool returns several chats, so the one updated above is picked out by its id. If it were
    // missing, the text would stay empty and the comparison below would fail.
    for (const auto& row : chats->initial_changes) {
        if (*row.find("id")->as_string() == pools_chat_live) chat_text = types::live::to_json_text(row);
    }
    EXPECT_EQ(chat_text,
              fmt::format(R"({{"__op__":"INSERT","auth_id":"a","chat_id":"c1","data":{{"k":[1.0,2.5]}},)"
                          R"("id":"{}","messenger":"Telegram","updated_at":"2026-01-02T03:04:05.25+00:00"}})",
                          pools_chat_live));
    // Runs the database function pool_change_public_json over the same row. Both sides must write
    // the time alike, with "+00:00" and the fraction as .25, or one unchanged timestamp would look
    // different in a read and in a captured change.
    auto image =
        rows(fmt::format("SELECT (pool_change_public_json(to_jsonb(m), ARRAY['updated_at']) ->> 'updated_at') AS u "
                         "FROM messenger_chat m "
                         "WHERE id = '{}'",
                         pools_chat_live));
    EXPECT_EQ(image, R"([{"u":"2026-01-02T03:04:05.25+00:00"}])") << "the capture's own form";
}

// Byte order puts "B" before "_" and "_" before "a". Of the three columns named b, holding 2, NULL
// and 3, the last one counts; in the second statement that is the NULL, so a later null replaces
// an earlier value too.
TEST_F(PoolsReadTest, ExecutorRowsComeInKeyOrderAndARepeatedNameKeepsItsLastColumn) {
    // The reads build their rows in one pass on this order.
    EXPECT_EQ(rows("SELECT 2 AS b, 'x' AS \"B\", 1 AS a, NULL AS b, 3 AS b, true AS _"),
              R"([{"B":"x","_":true,"a":1,"b":3}])");
    EXPECT_EQ(rows("SELECT 1 AS b, 2 AS b, NULL AS b"), R"([{"b":null}])");
}

// The subscription reads build live rows from the engine's result in place;
// each must equal what the JSON rows become, on every kind of column.
TEST_F(PoolsReadTest, LiveRowsReadInPlaceEqualTheRowsOfTheJsonPath) {
    // Each statement covers a case of its own: repeated names, a column named like the marker and
    // its near neighbours, numbers a double cannot hold exactly (9007199254740993 is 2^53 + 1) or
    // that are not finite, JSON, arrays and NULL, the kinds of time, several rows, and no rows.
    // The bare SELECT gives one row without columns.
    const char* statements[] = {
        "SELECT 2 AS b, 'x' AS \"B\", 1 AS a, NULL AS b, 3 AS b, true AS _",
        "SELECT 'DELETE' AS \"__op__\", 1 AS z, 2 AS \"A\"",
        "SELECT 1 AS \"__op_\", 2 AS \"__op__x\"",
        "SELECT 9007199254740993::int8 AS big, (-32768)::int2 AS small, 1.25::float4 AS f4, 'NaN'::float8 AS nan, "
        "'-Infinity'::float8 AS inf, 12345678901234567890123::numeric AS n, 0.1::numeric AS tenth",
        "SELECT '{\"z\":1,\"a\":[true,null]}'::jsonb AS j, 'null'::json AS jn, ARRAY[1, NULL, 3] AS arr, "
        "'happy'::text AS t, 'c0000000-0000-4000-8000-00000000000a'::uuid AS u, NULL::text AS none",
        "SELECT '2026-12-15 20:52:04.5+00'::timestamptz AS ts, 'infinity'::timestamptz AS inf_ts, "
        "'2026-12-15 20:52:04'::timestamp AS local_ts, false AS f",
        "SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (3, NULL)) AS t (n, s)",
        "SELECT 1 AS n WHERE false",
        "SELECT",
    };
    // A second executor over the same connection. query_live_rows has to give equal rows through
    // either one, so each statement below is read through both.
    connection::testing::RowsOnlyExecutor rows_only(conn());
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        auto json_rows = conn().query_rows(sql);
        ASSERT_TRUE(json_rows.has_value()) << json_rows.error().to_string();
        for (bool marker : {false, true}) {
            SCOPED_TRACE(marker ? "with the marker" : "without the marker");
            std::vector<DbLiveRow> expected;
            for (const Json& row : *json_rows) {
                // The expected rows are made from JSON rows by the two plain conversions. The
                // marker flag picks which one, and the same flag goes into LiveRowForm for the
                // read being compared.
                expected.push_back(marker ? insert_change_from_row(row) : row_to_live_row(row));
            }
            // The casts give both pointers the common base type, without which the braced list
            // would have no single element type.
            for (connection::DbExecutor* ex :
                 {static_cast<connection::DbExecutor*>(&conn()), static_cast<connection::DbExecutor*>(&rows_only)}) {
                auto live = query_live_rows(*ex, sql, {}, LiveRowForm{marker, {}});
                ASSERT_TRUE(live.has_value()) << live.error().to_string();
                // Must stop the test when the sizes differ, as the loop below indexes both lists.
                ASSERT_EQ(live->size(), expected.size());
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    EXPECT_EQ(types::live::to_json_text((*live)[i]), types::live::to_json_text(expected[i]));
                    EXPECT_TRUE((*live)[i] == expected[i]);
                }
            }
        }
    }

    // Listed columns take the events' form of UTC; others keep "Z"; texts
    // that are no UTC time stay as they are.
    const std::string_view listed[] = {"ts", "inf_ts", "label"};
    const char* sql =
        "SELECT '2026-12-15 20:52:04.5+00'::timestamptz AS ts, '2026-12-15 20:52:04.5+00'::timestamptz AS other, "
        "'infinity'::timestamptz AS inf_ts, 'Zulu Z' AS label";
    // Only a final Z is rewritten, and the column's listing decides it, not its type: the text
    // 'Zulu Z' becomes "Zulu +00:00" with its first letter kept. "infinity" has no such ending and
    // stays, and the column "other" holds the same instant as ts but is not listed, so it keeps
    // its Z.
    const char* text = R"({"inf_ts":"infinity","label":"Zulu +00:00","other":"2026-12-15T20:52:04.5Z",)"
                       R"("ts":"2026-12-15T20:52:04.5+00:00"})";
    for (connection::DbExecutor* ex :
         {static_cast<connection::DbExecutor*>(&conn()), static_cast<connection::DbExecutor*>(&rows_only)}) {
        auto live = query_live_rows(*ex, sql, {}, LiveRowForm{false, listed});
        ASSERT_TRUE(live.has_value()) << live.error().to_string();
        ASSERT_EQ(live->size(), 1u);
        EXPECT_EQ(types::live::to_json_text(live->front()), text);
    }
    // The value is bound to $1 and fails in the cast. At this level the database's message comes
    // back bare; the prefix that the refusals test expects belongs to the subscription reads.
    auto failed = query_live_rows(conn(), "SELECT $1::uuid AS id", {Json("not a uuid")}, LiveRowForm{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), R"(invalid input syntax for type uuid: "not a uuid")");
}

// The reply written as text on the database thread is, byte for byte, the
// dumped tree of the same read, and refuses what it refuses, for every pool
// of the catalogue as each owner, over cells of every kind: far and
// non-finite numbers, escapes, JSON columns, nulls and timestamps.
TEST_F(PoolsReadTest, TheTextReplyIsTheDumpedTreeOfTheSameRead) {
    // Fills the notes of context A with values that are hard to write as JSON. The backslash
    // passes through two layers: four in the source are two in the SQL, and the E'' string turns
    // those into the single one that is stored.
    exec(fmt::format(
        "UPDATE canvas_note SET position_x = 1e300, position_y = 'NaN', scale = 2.5e-7, group_id = NULL, "
        "content = E'quote \" back \\\\ line \n tab \t bell \x07 \u00e9 \U0001F600' WHERE context_id = '{}'",
        pools_ctx_a));
    exec(
        fmt::format("UPDATE canvas_app SET position_x = 'Infinity', position_y = -0.0, scale = 123456789012345678 "
                    "WHERE context_id = '{}'",
                    pools_ctx_a));
    exec(fmt::format("UPDATE stage SET relative_x = 0.1, relative_y = -1e16 WHERE id = '{}'", pools_ctx_a));
    // Together these reach each outcome: id absent, empty, own context, foreign context, deleted
    // context, a user id, which owner-scoped pools expect, and a text that is no uuid.
    const std::optional<std::string> context_ids[] = {std::nullopt,  "",           pools_ctx_a, pools_ctx_u2,
                                                      pools_ctx_del, pools_user_2, "nope"};
    // The first three names are refused as change reads, so the refusals are compared as well; the
    // loop below adds the whole catalogue.
    std::vector<std::string> names{"pool.appState", "pool.canvasApp.bycontext", ""};
    for (const ChangePool& pool : change_pools()) names.emplace_back(pool.name);
    const std::optional<PoolReplyShape> shapes[] = {std::nullopt, PoolReplyShape::Rows, PoolReplyShape::Columns};
    // Both counters exist to show that the comparisons met real rows, as equal empty replies would
    // pass just as well.
    std::size_t rows_compared = 0;
    std::size_t column_rows_compared = 0;
    for (const char* owner : {static_cast<const char*>(nullptr), pools_user_2}) {
        set_owner(owner);
        for (const std::string& name : names) {
            for (const auto& context_id : context_ids) {
                for (const auto& shape : shapes) {
                    SCOPED_TRACE(fmt::format("{} as {} for {} in shape {}", name, owner ? owner : "anonymous",
                                             context_id.value_or("(none)"),
                                             shape ? json::enum_name(*shape) : "(none)"));
                    const SubscribePoolChangesInput input{name, context_id, shape};
                    auto tree = subscribe_pool_changes(conn(), input);
                    auto text = subscribe_pool_changes_text(conn(), input);
                    // Both forms must accept or refuse the same input. After a refusal only the
                    // messages are compared, since there is no reply to look at.
                    ASSERT_EQ(text.has_value(), tree.has_value());
                    if (!tree) {
                        EXPECT_EQ(text.error().to_string(), tree.error().to_string());
                        continue;
                    }
                    EXPECT_EQ(text->str(), json::dump(json::write(*tree)));
                    if (shape != PoolReplyShape::Columns) {
                        // Runs for the absent shape and for Rows, which give the same entries, so
                        // each row is counted twice here and once in the columns branch. That is
                        // why the columns count is doubled at the end.
                        rows_compared += tree->initial_changes.size();
                        continue;
                    }
                    // The same rows as the rows shape's entries without their marker.
                    auto entries = subscribe_pool_changes(conn(), SubscribePoolChangesInput{name, context_id});
                    ASSERT_TRUE(entries.has_value());
                    // In the columns shape the rows travel under "rows", and initial_changes stays
                    // empty.
                    EXPECT_TRUE(tree->initial_changes.empty());
                    ASSERT_TRUE(tree->columns && tree->rows);
                    ASSERT_EQ(tree->rows->size(), entries->initial_changes.size());
                    for (std::size_t i = 0; i < tree->rows->size(); ++i) {
                        const auto& values = (*tree->rows)[i];
                        // Each column's value: the one under "same", else the next of the row's.
                        std::vector<types::live::DbLiveRow::Entry> pairs;
                        // Position of the next unused value in the row. It moves only for columns
                        // that are not shared: with columns color, content and id, and color under
                        // "same", content takes value 0 and id value 1.
                        std::size_t at = 0;
                        for (const std::string& column : *tree->columns) {
                            const auto* shared = tree->same ? tree->same->find(column) : nullptr;
                            if (shared != nullptr) {
                                pairs.emplace_back(column, *shared);
                                continue;
                            }
                            // A row with too few values stops here, before the read past its end;
                            // one with too many is caught by the check after the loop.
                            ASSERT_LT(at, values.size());
                            pairs.emplace_back(column, values[at++]);
                        }
                        ASSERT_EQ(at, values.size());
                        // The marker is added last, after all the columns, and from_pairs must
                        // still give a row equal to the entry of the rows shape, whose marker
                        // stands at its place in key order.
                        pairs.emplace_back("__op__", types::live::DbLiveValue("INSERT"));
                        EXPECT_EQ(types::live::DbLiveRow::from_pairs(std::move(pairs)), entries->initial_changes[i]);
                        ++column_rows_compared;
                    }
                }
            }
        }
    }
    // The lower bound fails the test if the seed or the filters change so far that little is left
    // to compare.
    EXPECT_GT(rows_compared, 80u) << "the reads compared rows, not only empty replies";
    EXPECT_EQ(column_rows_compared * 2, rows_compared) << "each shape read the same rows";
    // The values the changed rows hold, as the front end reads them.
    set_owner(nullptr);
    // The owner loop ended with user 2, for whom context A is hidden, so the owner was set back to
    // anonymous before this read.
    auto note =
        subscribe_pool_changes_text(conn(), SubscribePoolChangesInput{"pool.canvasNote.byContext", pools_ctx_a});
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->str().find("\"content\":\"quote \\\" back \\\\ line \\n tab \\t bell \\u0007 \u00e9 \U0001F600\""),
              std::string::npos)
        << note->str();
    EXPECT_NE(note->str().find(R"("group_id":null,"id":)"), std::string::npos) << note->str();
    // JSON has no literal for NaN, so it is written as the string "NaN"; finite numbers keep an
    // exponent of at least two digits, as in 2.5e-07.
    EXPECT_NE(note->str().find(R"("position_x":1e+300,"position_y":"NaN","scale":2.5e-07)"), std::string::npos)
        << note->str();
    auto columns = subscribe_pool_changes_text(conn(), SubscribePoolChangesInput{"pool.canvasNote.byContext",
                                                                                 pools_ctx_a, PoolReplyShape::Columns});
    ASSERT_TRUE(columns.has_value());
    // Column names are in key order and "initialChanges" is present though empty. Only one note of
    // this context is visible, so there is no "same" between "columns" and "rows".
    EXPECT_TRUE(columns->str().starts_with(
        R"({"initialChanges":[],"columns":["color","content","context_id","created_at","group_id","id",)"
        R"("position_x","position_y","scale","updated_at"],"rows":[[)"))
        << columns->str();
    // Without names beside the values, a null must still fill its place, or each value after it
    // would fall under the wrong column.
    EXPECT_NE(columns->str().find(R"(,null,")"), std::string::npos) << columns->str();
    EXPECT_NE(columns->str().find(R"(,1e+300,"NaN",2.5e-07,")"), std::string::npos) << columns->str();
}

// A pool of many rows, whose later rows are far longer than the first ones
// and whose timestamps are read in place and changed in a reused buffer: in
// both shapes still the dumped tree, and every note's whole text is there.
TEST_F(PoolsReadTest, ALargePoolsTextIsTheDumpedTreeWhateverItsRowsLengths) {
    // Notes 1 to 30 hold only "n1" to "n30", while the others repeat nine characters 150 times,
    // 1350 before their number, with quotes that need escaping. The updated time has a fraction in
    // odd rows and none in even ones, so the length of the written timestamp changes from row to
    // row.
    exec(fmt::format(
        "INSERT INTO canvas_note (context_id, position_x, position_y, content, created_at, updated_at) "
        "SELECT '{}', g, -g, CASE WHEN g > 30 THEN repeat(E'long \u00e9 \" ', 150) || g ELSE 'n' || g END, "
        "'2026-03-01 10:00:00.5+00'::timestamptz + g * interval '1 second', "
        "CASE WHEN g % 2 = 0 THEN '2026-03-02 11:00:00+00' ELSE '2026-03-02 11:00:00.123456+00' END::timestamptz "
        "FROM generate_series(1, 200) AS g",
        pools_ctx_a2));
    for (const auto& shape : {std::optional<PoolReplyShape>{}, std::optional(PoolReplyShape::Columns)}) {
        SCOPED_TRACE(shape ? "columns" : "rows");
        const SubscribePoolChangesInput input{"pool.canvasNote.byContext", pools_ctx_a2, shape};
        auto tree = subscribe_pool_changes(conn(), input);
        auto text = subscribe_pool_changes_text(conn(), input);
        ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        EXPECT_EQ(text->str(), json::dump(json::write(*tree)));
        // A2 has no notes from the fixture, so the count is exactly what the statement above
        // inserted.
        EXPECT_EQ(shape ? tree->rows->size() : tree->initial_changes.size(), 200u);
        // These pieces cover the first note's created time (10:00:00.5 plus one second), both
        // forms of the updated time, the last short text and the end of the very last long one. A
        // reply cut short or a stale timestamp buffer would lose one of them.
        for (const char* part : {R"("2026-03-01T10:00:01.5+00:00")", R"("2026-03-02T11:00:00+00:00")",
                                 R"("2026-03-02T11:00:00.123456+00:00")", "\"n30\"", R"(\" 200")"}) {
            EXPECT_NE(text->str().find(part), std::string::npos) << part;
        }
        // The rows shape has neither "same" nor separate value lists, so the rest applies to
        // columns only.
        if (!shape) continue;
        // What all 200 share comes once; each row holds the other six values.
        EXPECT_NE(text->str().find(fmt::format(
                      R"(],"same":{{"color":"#F7EECC","context_id":"{}","group_id":null,"scale":1.0}},"rows":[[)",
                      pools_ctx_a2)),
                  std::string::npos);
        // Ten columns less the four under "same" leaves six. Color, scale and group_id were not
        // given in the insert, so all the rows share their defaults.
        for (const auto& values : *tree->rows) EXPECT_EQ(values.size(), 6u);
    }
}

// Only what every row holds alike is folded: a single odd value (-0 beside
// 0 too) keeps a column in the rows, and a pool of one row has no "same".
TEST_F(PoolsReadTest, OnlyColumnsAlikeInEveryRowAreSentOnce) {
    // position_x is 0, -0 and 0, position_y differs in each row, and the rest is alike apart from
    // the id. The two zeros compare equal as numbers but are different values when written, so
    // folding them would lose the sign in the second row. One statement inserts all three notes,
    // which gives them the same created and updated times.
    exec(
        fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, color, content) VALUES "
                    "('{0}', 0.0, 2, '#111111', 'x'), ('{0}', '-0', 3, '#111111', 'x'), "
                    "('{0}', 0.0, 4, '#111111', 'x')",
                    pools_ctx_a2));
    const SubscribePoolChangesInput input{"pool.canvasNote.byContext", pools_ctx_a2, PoolReplyShape::Columns};
    auto tree = subscribe_pool_changes(conn(), input);
    ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
    ASSERT_TRUE(tree->same.has_value());
    std::vector<std::string> shared;
    for (const auto& [key, value] : *tree->same) shared.push_back(key);
    // Seven of the ten columns are shared, listed in key order. position_x is missing from them
    // solely because of the one -0.
    EXPECT_EQ(shared, (std::vector<std::string>{"color", "content", "context_id", "created_at", "group_id", "scale",
                                                "updated_at"}));
    ASSERT_EQ(tree->rows->size(), 3u);
    EXPECT_EQ(tree->rows->front().size(), 3u) << "id, position_x and position_y";
    // Context A has a single visible note. In a lone row everything would count as alike, yet
    // nothing is folded: "same" is absent and the row holds a value for each column.
    auto one = subscribe_pool_changes(conn(), SubscribePoolChangesInput{"pool.canvasNote.byContext", pools_ctx_a,
                                                                        PoolReplyShape::Columns});
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    ASSERT_EQ(one->rows->size(), 1u);
    EXPECT_FALSE(one->same.has_value());
    EXPECT_EQ((*one->rows)[0].size(), one->columns->size());
}

// A part of the canvas from 1 to 2 across and down, cards 0.25 by 0.125 at
// scale 1: a box that only touches the part stays out, one that reaches in
// by any amount comes, and so does any the canvas would clamp into view.
TEST_F(PoolsReadTest, ANearReadHoldsTheCardsWhoseBoxReachesThePart) {
    struct Case {
        const char* name;
        const char* x;
        const char* y;
        const char* scale;
        bool near;
    };
    // A box spans x to x + 0.25 * scale and y to y + 0.125 * scale. From the left, 0.76 + 0.25 is
    // 1.01 and reaches in, while 0.5 + 0.25 * 2 is exactly 1 and only touches. From above, 0.75 +
    // 0.125 * 3 is 1.125 and reaches in. Positions or scales that are too large or not finite are
    // kept whatever their box.
    const std::vector<Case> cases = {
        {"inside", "1.5", "1.5", "1", true},
        {"reaching in from the left", "0.76", "1.5", "1", true},
        {"touching the left edge", "0.5", "1.5", "2", false},
        {"reaching in from above by its scale", "1.5", "0.75", "3", true},
        {"at the right edge", "2", "1.5", "1", false},
        {"below", "1.5", "2.5", "1", false},
        {"far away", "50", "-50", "1", false},
        {"past the clamp", "1e300", "1.5", "1", true},
        {"scaled past the clamp", "50", "50", "2000", true},
        {"at infinity", "'Infinity'", "1.5", "1", true},
        {"not a number", "'NaN'", "1.5", "1", true},
    };
    std::string values;
    for (const Case& c : cases) {
        // Coordinates go into the SQL as written, which is why the non-finite ones bring their own
        // quotes. The case name is stored as the note's content, so a found row can be traced back
        // to its case.
        values += fmt::format("{}('{}', {}, {}, {}, '#111111', '{}')", values.empty() ? "" : ", ", pools_ctx_a2, c.x,
                              c.y, c.scale, c.name);
    }
    exec("INSERT INTO canvas_note (context_id, position_x, position_y, scale, color, content) VALUES " + values);
    SubscribePoolChangesInput input{"pool.canvasNote.byContext", pools_ctx_a2};
    // Left, top, right and bottom of the part, then the width and height of a card at scale 1.
    input.near = types::PoolNear{1, 1, 2, 2, 0.25, 0.125};
    auto out = subscribe_pool_changes(conn(), input);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    std::set<std::string> found;
    for (const auto& row : out->initial_changes) found.insert(*row.find("content")->as_string());
    // Checks both directions for each case: a near card must be found, and one that is not near
    // must be left out.
    for (const Case& c : cases) EXPECT_EQ(found.contains(c.name), c.near) << c.name;
    // The text the front end reads holds the same rows.
    input.shape = PoolReplyShape::Columns;
    auto text = subscribe_pool_changes_text(conn(), input);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    auto parsed = json::parse(text->str());
    ASSERT_TRUE(parsed.has_value());
    // Only the number of rows is compared, because the columns shape lists values by position and
    // not by name.
    EXPECT_EQ((*parsed)["rows"].size(), found.size());
    // Every card pool reads a part; a part as wide as anything holds every row.
    for (const char* name : {"pool.canvasApp.byContext", "pool.canvasSplit.byContext", "pool.canvasFile.byContext"}) {
        SCOPED_TRACE(name);
        SubscribePoolChangesInput all{name, pools_ctx_a};
        const auto every = ids(name, pools_ctx_a);
        // A card size of 0 is allowed, and a part this wide takes in each seeded card, so the
        // filtered read must return as many rows as the plain one.
        all.near = types::PoolNear{-1e300, -1e300, 1e300, 1e300, 0, 0};
        auto read = subscribe_pool_changes(conn(), all);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read->initial_changes.size(), every.size());
    }
}

// near is accepted only for the card pools and only as a proper box. Groups are on the canvas and
// belong to a context, yet are refused, so being a by-context pool is not enough.
TEST_F(PoolsReadTest, ANearReadIsRefusedForOtherPoolsAndBoxesThatAreNone) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string box_error =
        "near must be a box of finite numbers (left <= right, top <= bottom) and a card size of at least 0";
    struct Case {
        const char* name;
        types::PoolNear near;
        std::string error;
    };
    // Each box has one thing wrong: left beyond right, top beyond bottom, a negative card width,
    // an infinite right edge, a card height that is not a number. The infinite edge would pass
    // left <= right, so finiteness has to be checked separately.
    const std::vector<Case> cases = {
        {"pool.canvasGroup.byContext",
         {0, 0, 1, 1, 0.1, 0.1},
         "near is only for the canvas's card pools, not pool.canvasGroup.byContext"},
        {"pool.context", {0, 0, 1, 1, 0.1, 0.1}, "near is only for the canvas's card pools, not pool.context"},
        {"pool.canvasNote.byContext", {1, 0, 0, 1, 0.1, 0.1}, box_error},
        {"pool.canvasNote.byContext", {0, 1, 1, 0, 0.1, 0.1}, box_error},
        {"pool.canvasNote.byContext", {0, 0, 1, 1, -0.1, 0.1}, box_error},
        {"pool.canvasNote.byContext", {0, 0, inf, 1, 0.1, 0.1}, box_error},
        {"pool.canvasNote.byContext", {0, 0, 1, 1, 0.1, std::nan("")}, box_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context id is valid, so the refusal can only come from near.
        SubscribePoolChangesInput input{c.name, pools_ctx_a};
        input.near = c.near;
        auto out = subscribe_pool_changes(conn(), input);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().to_string(), c.error);
    }
}

// Needs no database, as it works on plain values. The row's keys are added out of order and one
// has the marker's name; its "DELETE" must give way to "INSERT".
TEST(PoolsRowTest, AnInsertEntryReplacesAColumnNamedLikeTheMarker) {
    Json row = Json::object();
    row["__op__"] = "DELETE";
    row["b"] = 2;
    row["a"] = Json::array({1, "x"});
    EXPECT_EQ(types::live::to_json_text(insert_change_from_row(std::move(row))),
              R"({"__op__":"INSERT","a":[1.0,"x"],"b":2.0})");
    // A value that is not an object contributes no columns, so the entry holds the marker alone.
    EXPECT_EQ(types::live::to_json_text(insert_change_from_row(Json("not a row"))), R"({"__op__":"INSERT"})");
    EXPECT_EQ(find_change_pool("pool.canvasApp.byContext")->table, "canvas_app");
    // Lookup takes whole names only: one letter short gives a null pointer, not the nearest pool,
    // so callers have to check before using the result.
    EXPECT_EQ(find_change_pool("pool.canvasApp.byContex"), nullptr);
}

}  // namespace
}  // namespace bc::plugins::db::queries::live
