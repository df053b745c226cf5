/*
 * Runs the context mutations, and the two appState ones that set or clear the active context,
 * against a real embedded database and judges them by the rows they leave. Most cases send a JSON
 * envelope through the fixture's run(); the profile binding and the mute test call
 * execute_mutation themselves inside a transaction. Either way a case yields "OK" or the error
 * text, which is compared word for word. A refusal must also leave no trace, which is checked by
 * taking state() before and after. SetUp makes this possible: it puts every visit in 2001 and
 * clears the sync marks, so any stamp or tracked column stands out.
 */
#include "plugins/db/mutations/contexts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/mutations/account.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations::contexts_test {
namespace {

using namespace testing;
namespace mt = types::mutation;

// Rows of this test beside the shared seed: every context was last visited
// long ago and is synced, so a stamp and a sync change both show.
constexpr const char* user_3 = "aaaaaaaa-0000-4000-8000-000000000003";        // no profiles
constexpr const char* profile_work = "bbbbbbbb-0000-4000-8000-0000000000a1";  // anonymous "Work"
// SetUp never inserts this id, so a create can take it, and the removal test can use it as an id
// that has no row at all.
constexpr const char* ctx_new = "c0000000-0000-4000-8000-0000000000f1";       // not in the table

// The names a case may use for ids.
const std::pair<const char*, const char*> context_names[] = {
    {"{A}", ctx_a},     {"{B}", ctx_b},     {"{U1}", ctx_u1},         {"{U2}", ctx_u2},
    {"{DEL}", ctx_del}, {"{NEW}", ctx_new}, {"{WORK}", profile_work}, {"{PF1}", profile_1},
};

// Swaps the names of the table above for real ids. {DEFAULT} and {A_UPPER} are not in that table:
// the first has to be read from the database and the second is derived from ctx_a, so the large
// table test fills them in itself.
std::string named(std::string text) { return replace_names(std::move(text), context_names); }

// Adds the "Work" profile and known visit and sync marks to the canvas seed, with helpers that set
// the starting point of a case and read back what it changed.
class ContextsTest : public CanvasFixture {
protected:
    // The base seed comes first because the updates here work on its rows. The order of the
    // statements matters as well: a change of last_visit_at is itself recorded in
    // modified_columns, so the sync marks are reset after it. The reset of cef_profile follows the
    // insert, so "Work" counts as synced too. The doubled braces become {} in the SQL, an empty
    // array.
    void SetUp() override {
        CanvasFixture::SetUp();
        exec(fmt::format(R"(INSERT INTO cef_profile (id, name) VALUES ('{}', 'Work');
                            UPDATE context SET last_visit_at = '2001-01-01Z';
                            UPDATE context SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
                            UPDATE cef_profile SET "new" = false, modified_columns = '{{}}', sent_to_server = true;)",
                         profile_work));
    }

    // Writes app_state directly, past the handlers: no visibility test, no visit stamp, no mute
    // change. That lets a test start from a state the handlers would refuse, such as another
    // owner's context being active. A null pointer clears the active context.
    void set_active(const char* context) {
        exec(context ? fmt::format("UPDATE app_state SET active_context_id = '{}'", context)
                     : std::string("UPDATE app_state SET active_context_id = NULL"));
    }

    // Runs an internal mutation in one transaction, as the worker would.
    std::string run_internal(const mt::DbMutationInput& mutation) {
        // The failure of the mutation is also the lambda's result, so transaction() sees it and
        // hands it back. This is the way in for a mutation built in C++ rather than read from an
        // envelope, such as the profile binding.
        auto result =
            conn().transaction([&](connection::EmbeddedDbTransaction& tx) { return execute_mutation(tx, mutation); });
        return result ? "OK" : result.error().to_string();
    }

    // What the context mutations may change.
    std::string state() {
        // Four result sets joined into one text, so a single comparison covers contexts, active
        // context, profiles and runtime rows. Tables with several rows are ordered by id, since
        // otherwise equal contents could differ as text. The visit is reduced to a yes or no: the
        // comparison is strict and SetUp stores exactly 2001-01-01, so an untouched row reads
        // false and a stamped one true.
        return rows(
                   "SELECT id, title, color, description, archived, deleted, cef_profile_id AS p, "
                   "last_visit_at > '2001-01-01Z' AS visited, modified_columns AS m FROM context ORDER BY id") +
               rows("SELECT active_context_id AS active, last_authenticated_user_id AS owner FROM app_state") +
               rows("SELECT id, name, is_default, user_id, deleted FROM cef_profile ORDER BY id") +
               rows("SELECT * FROM context_runtime ORDER BY id");
    }

    std::string active() { return rows("SELECT active_context_id AS active FROM app_state"); }

    // The signed-out owner's default profile, looked up rather than held as a constant. A failed
    // query and an absent row both give "none", which matches no id, so the expectation that uses
    // it fails with a readable text instead of a crash.
    std::string anonymous_default() {
        auto r = conn().query_optional_string(
            "SELECT id::text AS id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted");
        return r && *r ? **r : std::string("none");
    }
};

// The text active() gives for the single app_state row: [{"active":null}] for a null pointer,
// otherwise the id in quotes.
std::string active_row(const char* context) {
    return json::dump(Json::array({Json{{"active", context ? Json(context) : Json(nullptr)}}}));
}

// One table for all routes. Each case gets fresh rows and its own active context, sends one
// envelope, compares the outcome and then looks at the rows. Where several arguments are bad at
// once, the case pins which check comes first: a create with an empty id, title and colour plus
// another owner's profile must report the profile.
TEST_F(ContextsTest, EachMutationsMainPathAndFirstRefusal) {
    struct Case {
        const char* name;
        const char* active;    // before
        std::string envelope;  // ids by name
        std::string outcome;
        std::string check;  // SQL whose rows show the change; empty: nothing changed
        std::string rows;
    };
    // Ends where the id belongs, so a case appends a quoted name such as '{A}'. The expected rows
    // have their keys in alphabetical order whatever the SELECT order is, so "archived" comes
    // before "title"; a new column must be placed accordingly.
    const std::string row_of =
        "SELECT title, color, description, archived, deleted, last_visit_at > '2001-01-01Z' AS "
        "visited, modified_columns AS m FROM context WHERE id = ";
    // The column list m holds only what really changed: the update of A also sends an empty
    // description, but A's is already empty, so m is title and color alone. Switching from A to A
    // first enters A and then stamps it as left, so it ends both active and visited. When both ids
    // of a switch are empty, fromContextId is the one reported.
    const std::vector<Case> cases = {
        {"create", nullptr, R"({"name":"context.create","args":{"id":"{NEW}","title":"N","color":"#123456"}})", "OK",
         "SELECT title, color, description, archived, user_id, cef_profile_id::text AS p FROM context WHERE id = '{NEW}'",
         R"([{"archived":false,"color":"#123456","description":"","p":"{DEFAULT}","title":"N","user_id":null}])"},
        {"create with everything", nullptr,
         R"({"name":"context.create","args":{"id":"{NEW}","title":"N","color":"#12345678","description":"d",)"
         R"("archived":true,"cefProfileId":"{WORK}"}})",
         "OK", "SELECT description, archived, cef_profile_id::text AS p FROM context WHERE id = '{NEW}'",
         R"([{"archived":true,"description":"d","p":"{WORK}"}])"},
        {"create: the profile is resolved before the texts", nullptr,
         R"({"name":"context.create","args":{"id":"","title":"","color":"","cefProfileId":"{PF1}"}})",
         "cef_profile.owner_mismatch", "", ""},
        {"create: an empty id", nullptr, R"({"name":"context.create","args":{"id":"","title":"N","color":"#123456"}})",
         "id must be a non-empty string", "", ""},
        {"create: an empty profile id", nullptr,
         R"({"name":"context.create","args":{"id":"{NEW}","title":"N","color":"#123456","cefProfileId":""}})",
         "cefProfileId must be a non-empty string", "", ""},
        {"create: a bad colour", nullptr,
         R"({"name":"context.create","args":{"id":"{NEW}","title":"N","color":"red"}})",
         "failed to execute embedded DB mutation SQL: new row for relation \"context\" violates check constraint "
         "\"context_color_check\"",
         "", ""},
        {"update", nullptr,
         R"({"name":"context.update","args":{"id":"{A}","title":"A2","description":"","color":"#abcdef"}})", "OK",
         row_of + "'{A}'",
         R"([{"archived":false,"color":"#abcdef","deleted":false,"description":"","m":["title","color"],"title":"A2","visited":false}])"},
        {"update: another owner's, even with an empty title", nullptr,
         R"({"name":"context.update","args":{"id":"{U2}","title":""}})", "context {U2} is missing or unavailable", "",
         ""},
        {"update: an empty title", nullptr, R"({"name":"context.update","args":{"id":"{A}","title":""}})",
         "title must be a non-empty string", "", ""},
        {"update: an empty colour after a title", nullptr,
         R"({"name":"context.update","args":{"id":"{A}","title":"T","color":""}})", "color must be a non-empty string",
         "", ""},
        {"update: no UUID", nullptr, R"({"name":"context.update","args":{"id":"nope"}})",
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"nope\"", "", ""},
        {"update with the id alone", nullptr, R"({"name":"context.update","args":{"id":"{A}"}})", "OK", "", ""},
        {"archive the active context", "{A}", R"({"name":"context.archive","args":{"id":"{A}"}})", "OK",
         row_of + "'{A}'",
         R"([{"archived":true,"color":"#111111","deleted":false,"description":"","m":["archived"],"title":"A","visited":false}])"},
        {"archive: a deleted context", nullptr, R"({"name":"context.archive","args":{"id":"{DEL}"}})",
         "context {DEL} is missing or unavailable", "", ""},
        {"unarchive", nullptr, R"({"name":"context.unarchive","args":{"id":"{B}"}})", "OK", row_of + "'{B}'",
         R"([{"archived":false,"color":"#222222","deleted":false,"description":"","m":["last_visit_at","archived"],"title":"B","visited":true}])"},
        {"unarchive: an empty id", nullptr, R"({"name":"context.unarchive","args":{"id":""}})",
         "id must be a non-empty string", "", ""},
        {"leave another context than the active one", "{B}",
         R"({"name":"context.leaveContext","args":{"contextId":"{A}"}})", "OK",
         "SELECT id, last_visit_at > '2001-01-01Z' AS visited FROM context WHERE id IN ('{A}', '{B}') ORDER BY id",
         R"([{"id":"{A}","visited":true},{"id":"{B}","visited":false}])"},
        {"leave: another owner's", "{A}", R"({"name":"context.leaveContext","args":{"contextId":"{U1}"}})",
         "context {U1} is missing or unavailable", "", ""},
        {"leave: an empty id", "{A}", R"({"name":"context.leaveContext","args":{"contextId":""}})",
         "contextId must be a non-empty string", "", ""},
        {"switch", "{A}", R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"{B}"}})", "OK",
         "SELECT id, last_visit_at > '2001-01-01Z' AS visited FROM context WHERE id IN ('{A}', '{B}') ORDER BY id",
         R"([{"id":"{A}","visited":true},{"id":"{B}","visited":false}])"},
        {"switch from a deleted context", nullptr,
         R"({"name":"context.switchActive","args":{"fromContextId":"{DEL}","toContextId":"{A}"}})", "OK",
         "SELECT id, last_visit_at > '2001-01-01Z' AS visited FROM context WHERE id IN ('{A}', '{DEL}') ORDER BY id",
         R"([{"id":"{A}","visited":false},{"id":"{DEL}","visited":false}])"},
        {"switch to the same context", "{B}",
         R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"{A}"}})", "OK",
         "SELECT id, last_visit_at > '2001-01-01Z' AS visited FROM context WHERE id = '{A}'",
         R"([{"id":"{A}","visited":true}])"},
        {"switch: an empty from", "{A}",
         R"({"name":"context.switchActive","args":{"fromContextId":"","toContextId":""}})",
         "fromContextId must be a non-empty string", "", ""},
        {"switch: to a deleted context", "{A}",
         R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"{DEL}"}})",
         "context {DEL} is missing or unavailable", "", ""},
        {"switch: to no UUID", "{A}",
         R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"nope"}})",
         "failed to switch active context: invalid input syntax for type uuid: \"nope\"", "", ""},
        {"set active: an archived context", "{A}", R"({"name":"appState.setActive","args":{"id":"{B}"}})", "OK",
         "SELECT id, last_visit_at > '2001-01-01Z' AS visited FROM context WHERE id = '{B}'",
         R"([{"id":"{B}","visited":false}])"},
        {"set active: in capitals", nullptr, R"({"name":"appState.setActive","args":{"id":"{A_UPPER}"}})", "OK", "",
         ""},
        {"set active: another owner's", "{A}", R"({"name":"appState.setActive","args":{"id":"{U2}"}})",
         "context {U2} is missing or unavailable", "", ""},
        {"set active: a deleted context", "{A}", R"({"name":"appState.setActive","args":{"id":"{DEL}"}})",
         "context {DEL} is missing or unavailable", "", ""},
        {"set active: no UUID", "{A}", R"({"name":"appState.setActive","args":{"id":"nope"}})",
         "failed to set active context: invalid input syntax for type uuid: \"nope\"", "", ""},
        {"set active: an empty id", "{A}", R"({"name":"appState.setActive","args":{"id":""}})",
         "id must be a non-empty string", "", ""},
        {"clear active", "{A}", R"({"name":"appState.clearActive","args":{}})", "OK", "", ""},
        {"clear active: any key", "{A}", R"({"name":"appState.clearActive","args":{"id":"{A}"}})",
         "READ: unknown field `id`, there are no fields", "", ""},
    };
    // The active context after each case that succeeds.
    const std::vector<std::pair<const char*, const char*>> active_after = {
        {"archive the active context", ctx_a},
        {"leave another context than the active one", nullptr},
        {"switch", ctx_b},
        {"switch from a deleted context", ctx_a},
        {"switch to the same context", ctx_a},
        {"set active: an archived context", ctx_b},
        {"set active: in capitals", ctx_a},
        {"clear active", nullptr},
    };
    // The active context is compared only for cases listed in active_after, which are found by
    // their name, so a case renamed here has to be renamed there as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has called SetUp once before the body; calling it again for each case
        // keeps the changes of one case out of the next.
        SetUp();
        // Applied to envelope, outcome, check and rows alike, because a refusal repeats the id it
        // was sent. It runs at the moment of use, after SetUp, since {DEFAULT} is read from the
        // tables. {A_UPPER} survives named() because the closing brace is part of the name {A}.
        auto fill = [&](std::string text) {
            text = replace_all(named(std::move(text)), "{DEFAULT}", anonymous_default());
            return replace_all(std::move(text), "{A_UPPER}", upper_case(ctx_a));
        };
        // Kept in a local so that the pointer passed to set_active stays valid. A case without an
        // active context must pass null, not an empty text, as set_active tells the two apart by
        // the pointer.
        const std::string initially = c.active ? named(c.active) : std::string();
        set_active(c.active ? initially.c_str() : nullptr);
        // Taken after set_active, so that preparing the case does not count as a change.
        const auto before = state();
        EXPECT_EQ(run(fill(c.envelope)), fill(c.outcome));
        bool moves_active = false;
        for (const auto& [name, after] : active_after) {
            // Compared as string_view because both sides are char pointers, and == on those would
            // compare addresses instead of text.
            if (std::string_view(name) == c.name) {
                moves_active = true;
                // The expected id is in lower case even for the envelope that sent it in capitals:
                // the column holds a UUID, and its text form does not keep the spelling it was
                // given.
                EXPECT_EQ(active(), active_row(after));
            }
        }
        if (!c.check.empty()) {
            EXPECT_EQ(rows(fill(c.check)), fill(c.rows));
        } else if (!moves_active) {
            // With no check query and no entry in active_after the whole state must be as before.
            // This covers the refusals and also the update that carries nothing but an id, which
            // succeeds without touching a row.
            EXPECT_EQ(state(), before);
        }
    }
}

// The mute is judged against the visit before the mutation. For unarchive this fixes the order of
// the steps: were the new visit stamped first, a context last seen 9 hours ago would look just
// visited and stay muted.
TEST_F(ContextsTest, AnExpiredMuteLapsesOnEntryAndOnUnarchive) {
    struct Mutation {
        const char* name;
        std::string envelope;
    };
    // B is the context being entered or unarchived in all three, so the same seed and the same
    // final query serve each of them.
    const std::vector<Mutation> mutations = {
        {"appState.setActive", named(R"({"name":"appState.setActive","args":{"id":"{B}"}})")},
        {"context.switchActive",
         named(R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"{B}"}})")},
        {"context.unarchive", named(R"({"name":"context.unarchive","args":{"id":"{B}"}})")},
    };
    struct Ago {
        const char* interval;
        bool muted_after;
    };
    // The limit is 8 hours and must be passed, not just reached: 9 hours lifts the mute, 7 keeps
    // it, and exactly 8 keeps it as well.
    const std::vector<Ago> agos = {{"9 hours", false}, {"7 hours", true}, {"8 hours", true}};
    for (const auto& m : mutations) {
        for (const auto& ago : agos) {
            SCOPED_TRACE(std::string(m.name) + " after " + ago.interval);
            // Read anew in each round because the parsed input is moved into the mutation. The
            // envelope is unpacked here instead of going through run(), as the mutation has to
            // share a transaction with the seed.
            auto read = json::read<mt::ExecuteMutationInput>(*json::parse(m.envelope));
            ASSERT_TRUE(read) << read.error().to_string();
            const mt::DbMutationInput mutation(std::move(*read));
            // One transaction, so now() is the same instant for the seed and the handler.
            std::string muted;
            auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
                // Rounds follow one another without a fresh SetUp, and the previous one may have
                // stamped B or lifted its mute, so both values the handler judges are written
                // again here.
                BC_TRY(
                    tx.execute_statement("UPDATE context SET last_visit_at = now() - $2::interval WHERE id = $1::uuid",
                                         {Json(ctx_b), Json(ago.interval)}));
                // An upsert, since B may already have a runtime row, at the latest from the second
                // round on.
                BC_TRY(tx.execute_statement(
                    "INSERT INTO context_runtime (id, notifications_muted) VALUES ($1::uuid, true) "
                    "ON CONFLICT (id) DO UPDATE SET notifications_muted = true",
                    {Json(ctx_b)}));
                BC_TRY(execute_mutation(tx, mutation));
                // Read before the commit, through the same transaction, and kept in a variable
                // outside the lambda because the lambda can only return success or failure.
                muted = json::dump(Json(BC_TRY(tx.query_rows(
                    "SELECT notifications_muted AS muted FROM context_runtime WHERE id = $1::uuid", {Json(ctx_b)}))));
                return {};
            });
            ASSERT_TRUE(done) << done.error().to_string();
            EXPECT_EQ(muted, json::dump(Json::array({Json{{"muted", ago.muted_after}}})));
        }
    }
}

// The two kinds of removal differ in the sync mark alone: the context made here has never been
// sent, while SetUp marked the seeded ones as sent. The active context must be cleared in both.
TEST_F(ContextsTest, RemovalOfTheActiveContextClearsItWhateverTheDeleteBecomes) {
    // A context never sent: really deleted, its dependants by cascade.
    ASSERT_EQ(run(named(R"({"name":"context.create","args":{"id":"{NEW}","title":"N","color":"#123456"}})")), "OK");
    set_active(ctx_new);
    ASSERT_EQ(run(named(R"({"name":"context.remove","args":{"id":"{NEW}"}})")), "OK");
    EXPECT_EQ(rows(named("SELECT id FROM context WHERE id = '{NEW}'")), "[]");
    EXPECT_EQ(active(), active_row(nullptr));

    // A synced context: kept as deleted, its children removed by the triggers.
    set_active(ctx_a);
    ASSERT_EQ(run(named(R"({"name":"context.remove","args":{"id":"{A}"}})")), "OK");
    EXPECT_EQ(rows(named("SELECT deleted FROM context WHERE id = '{A}'")), R"([{"deleted":true}])");
    EXPECT_EQ(active(), active_row(nullptr));
    // Counts cannot be negative, so a sum of 0 proves that none of the five tables still has a
    // live child.
    EXPECT_EQ(rows(named("SELECT (SELECT count(*) FROM canvas_note WHERE context_id = '{A}' AND NOT deleted) + "
                         "(SELECT count(*) FROM canvas_app WHERE context_id = '{A}' AND NOT deleted) + "
                         "(SELECT count(*) FROM canvas_file WHERE context_id = '{A}' AND NOT deleted) + "
                         "(SELECT count(*) FROM canvas_split WHERE context_id = '{A}' AND NOT deleted) + "
                         "(SELECT count(*) FROM canvas_group WHERE context_id = '{A}' AND NOT deleted) AS live")),
              R"([{"live":0}])");

    // Another active context stays active.
    set_active(ctx_b);
    // The step before left A deleted. Without reviving it the next removal would meet a context
    // that is not visible and do nothing, and B staying active would prove nothing.
    exec(named("UPDATE context SET deleted = false WHERE id = '{A}'"));
    ASSERT_EQ(run(named(R"({"name":"context.remove","args":{"id":"{A}"}})")), "OK");
    EXPECT_EQ(active(), active_row(ctx_b));
}

// Covers the three ways of not being visible: no row, another owner's, already deleted. With U2
// made active beforehand, the round that removes U2 also shows that the active context is not
// cleared when the removal did not apply.
TEST_F(ContextsTest, RemovalOfAContextThatIsNotVisibleChangesNothing) {
    set_active(ctx_u2);
    for (const char* id : {ctx_new, ctx_u2, ctx_del}) {
        SCOPED_TRACE(id);
        const auto before = state();
        EXPECT_EQ(run(fmt::format(R"({{"name":"context.remove","args":{{"id":"{}"}}}})", id)), "OK");
        EXPECT_EQ(state(), before);
    }
    // An empty id is still an error here; only a well-formed id that matches no visible context
    // passes quietly.
    EXPECT_EQ(run(R"({"name":"context.remove","args":{"id":""}})"), "id must be a non-empty string");
}

// user_3 starts without profiles, so the first create has to make a default one before it can
// insert the context. Three spaces pass the check for an empty text and are refused only by the
// schema, after the profile was made. state() lists the profiles, so equality shows that the
// profile went with the rollback.
TEST_F(ContextsTest, CreateMakesTheOwnersDefaultProfileAndARefusedTitleTakesItBack) {
    set_owner(user_3);
    const auto before = state();
    EXPECT_EQ(run(named(R"({"name":"context.create","args":{"id":"{NEW}","title":"   ","color":"#123456"}})")),
              "failed to execute embedded DB mutation SQL: new row for relation \"context\" violates check constraint "
              "\"context_title_check\"");
    EXPECT_EQ(state(), before);

    ASSERT_EQ(run(named(R"({"name":"context.create","args":{"id":"{NEW}","title":"N","color":"#123456"}})")), "OK");
    // The join proves that the context points at the new profile, and the two user ids that both
    // belong to user_3. In the format string {0} is used twice and the JSON braces are doubled.
    EXPECT_EQ(rows(named("SELECT c.user_id, p.name, p.is_default, p.user_id AS owner FROM context c "
                         "JOIN cef_profile p ON p.id = c.cef_profile_id WHERE c.id = '{NEW}'")),
              fmt::format(R"([{{"is_default":true,"name":"Default","owner":"{0}","user_id":"{0}"}}])", user_3));
}

// A text over the limit is refused in words that give the limit, before it
// reaches the table, and nothing of the mutation stays; the limit counts
// characters, not bytes.
TEST_F(ContextsTest, ATitleOrDescriptionOverTheLimitIsRefusedInWordsAndChangesNothing) {
    // The longest text that is accepted; adding one character gives the shortest one that is
    // refused.
    const std::string at_limit(255, 'T');
    std::string wide;  // 255 characters of two bytes each
    for (int i = 0; i < 255; ++i) wide += "\u00e9";
    struct Case {
        const char* name;
        std::string args;
        std::string outcome;
    };
    // Always sends a description, even an empty one, and a valid colour, so that only the text
    // under test can be the reason for a refusal.
    const auto create = [](const std::string& title, const std::string& description) {
        return Json{{"name", "context.create"},
                    {"args", {{"id", ctx_new}, {"title", title}, {"color", "#123456"}, {"description", description}}}}
            .dump();
    };
    // The key is a parameter so that one helper covers title and description; the other field is
    // left out of the patch.
    const auto update = [](const char* key, const std::string& value) {
        return Json{{"name", "context.update"}, {"args", {{"id", ctx_a}, {key, value}}}}.dump();
    };
    const std::vector<Case> cases = {
        {"create: a title of 4,096", create(std::string(4096, 'T'), ""), "title must not exceed 255 characters"},
        {"create: a title of 256", create(at_limit + "T", ""), "title must not exceed 255 characters"},
        {"create: a description of 1 MiB", create("N", std::string(1 << 20, 'd')),
         "description must not exceed 255 characters"},
        {"update: a title of 4,096", update("title", std::string(4096, 'T')), "title must not exceed 255 characters"},
        {"update: a description of 256", update("description", at_limit + "d"),
         "description must not exceed 255 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = state();
        EXPECT_EQ(run(c.args), c.outcome);
        EXPECT_EQ(state(), before);
    }
    // Texts exactly at the limit are accepted by both mutations. The title of 255 two-byte
    // characters would be refused if the 510 bytes were counted.
    ASSERT_EQ(run(create(wide, at_limit)), "OK");
    ASSERT_EQ(run(update("title", at_limit)), "OK");
    // Ordered by id, A comes first: 255 bytes for 255 plain characters, with its empty
    // description. The new context follows with 510 bytes for the same 255 characters and a
    // description of 255.
    EXPECT_EQ(rows(
                  fmt::format("SELECT char_length(title) AS t, octet_length(title) AS b, char_length(description) AS d "
                              "FROM context WHERE id IN ('{}', '{}') ORDER BY id",
                              ctx_a, ctx_new)),
              R"([{"b":255,"d":0,"t":255},{"b":510,"d":255,"t":255}])");
}

// Every case of the table leaves the state untouched, the successful one included: binding the
// profile the context already has must not even mark a column as modified. The real change comes
// after the table.
TEST_F(ContextsTest, AContextsProfileChangesOnlyWhenItIsNotTheActiveOne) {
    struct Case {
        const char* name;
        const char* active;
        std::string context;
        std::string profile;
        std::string outcome;
    };
    // Capitals and braces are other spellings of the same UUID, so those cases fail if the active
    // id is compared as text. With both ids empty, the context id is the one reported.
    const std::vector<Case> cases = {
        {"the active context", ctx_a, ctx_a, profile_work, "cef_profile.context_active"},
        {"the active context in capitals", ctx_a, upper_case(ctx_a), profile_work, "cef_profile.context_active"},
        {"the active context in braces", ctx_a, "{" + std::string(ctx_a) + "}", profile_work,
         "cef_profile.context_active"},
        {"an empty context id", nullptr, "", "", "contextId must be a non-empty string"},
        {"another owner's context", nullptr, ctx_u2, profile_work,
         "context " + std::string(ctx_u2) + " is missing or unavailable"},
        {"an empty profile id", ctx_b, ctx_a, "", "cefProfileId must be a non-empty string"},
        {"another owner's profile", ctx_b, ctx_a, profile_1, "cef_profile.owner_mismatch"},
        {"the profile it has", ctx_b, ctx_a, "{DEFAULT}", "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_active(c.active);
        const auto before = state();
        // Looked up in each round; a profile text without the placeholder passes through
        // unchanged.
        const std::string profile = replace_all(c.profile, "{DEFAULT}", anonymous_default());
        EXPECT_EQ(run_internal(mt::DbMutationInput::set_context_cef_profile(c.context, profile)), c.outcome);
        EXPECT_EQ(state(), before);
    }

    set_active(ctx_b);
    // The id in capitals must also find its row when the change is allowed. B is active here, so
    // the rule about the active context does not stand in the way.
    ASSERT_EQ(run_internal(mt::DbMutationInput::set_context_cef_profile(upper_case(ctx_a), profile_work)), "OK");
    // Only the profile column is marked for sync, and the visit does not appear, so binding a
    // profile does not count as visiting the context.
    EXPECT_EQ(rows(named("SELECT cef_profile_id AS p, modified_columns AS m FROM context WHERE id = '{A}'")),
              named(R"([{"m":["cef_profile_id"],"p":"{WORK}"}])"));
}

}  // namespace
}  // namespace bc::plugins::db::mutations::contexts_test
