// Browser profiles, tutorial state, consent, usage events and their
// notifications, chat descriptors and avatars, and app types, on a real
// server with the whole schema.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"

namespace bc::plugins::db::migrations {
namespace {

using connection::EmbeddedDbConnection;

// Set during static initialisation, before gtest runs a test. The tests reuse the same fixed ids
// and expect empty tables, so they depend on fresh_database() in SetUp giving each test a database
// of its own.
connection::testing::TestServer* spu_server = testing::add_schema_test_server("profiles-usage-test");

// received() spells this channel out again inside its SQL. The two must stay equal: a marker sent
// on another channel would never reach the listener, and each call would run into its time limit.
constexpr std::string_view spu_channel = "canvas_app_usage_stats_invalidated";

// Names used in the tests' SQL, replaced by ids (or, for {ANON}, the
// anonymous default profile that the migrations make on an empty database).
const std::pair<std::string_view, std::string_view> spu_names[] = {
    {"{X}", "'00000000-0000-4000-8000-0000000000a1'"},
    {"{Y}", "'00000000-0000-4000-8000-0000000000a2'"},
    {"{Z}", "'00000000-0000-4000-8000-0000000000a3'"},
    {"{A}", "'aaaaaaaa-0000-4000-8000-00000000000a'"},
    {"{B}", "'bbbbbbbb-0000-4000-8000-00000000000b'"},
    {"{PA}", "'00000000-0000-4000-8000-0000000000b1'"},
    {"{PD}", "'00000000-0000-4000-8000-0000000000b2'"},
    {"{APP}", "'00000000-0000-4000-8000-0000000000c1'"},
    {"{HIDDEN}", "'00000000-0000-4000-8000-0000000000c2'"},
    {"{MOVED}", "'00000000-0000-4000-8000-0000000000c3'"},
    {"{APPY}", "'00000000-0000-4000-8000-0000000000c4'"},
    {"{C1}", "'00000000-0000-4000-8000-0000000000d1'"},
    {"{C2}", "'00000000-0000-4000-8000-0000000000d2'"},
    {"{C3}", "'00000000-0000-4000-8000-0000000000d3'"},
    {"{C4}", "'00000000-0000-4000-8000-0000000000d4'"},
    {"{ANON}", "(SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted)"},
};

// Replaces each occurrence of each key, so "id = {X}" becomes "id =
// '00000000-0000-4000-8000-0000000000a1'". The values bring their own quotes, so the SQL must not
// quote a placeholder. The closing brace is part of the key, which keeps {A} from matching inside
// {APP} or {ANON}. Braces that form no key, as in '{}' or a JSON object, pass through unchanged.
std::string spu_sql(std::string_view text) {
    std::string out(text);
    for (const auto& [key, value] : spu_names) {
        // The search goes on behind the inserted value, so replaced text is not scanned again for
        // the same key.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
            out.replace(at, key.size(), value);
        }
    }
    return out;
}

// The name of an id from spu_names, for readable notification lists.
std::string spu_name_of(std::string_view id) {
    // The table holds SQL literals while a notification carries the bare id: 36 characters against
    // 38 with the quotes. Hence the difference of 2 and the comparison from position 1. The
    // subquery of {ANON} is longer than that and can't match an id.
    for (const auto& [key, value] : spu_names) {
        if (value.size() == id.size() + 2 && value.substr(1, id.size()) == id) return std::string(key);
    }
    // An unknown id comes back as it is, so that it shows up in the failed comparison instead of
    // being lost.
    return std::string(id);
}

// Encodes one code point as one, two or three bytes. The last branch has no four-byte form, so
// callers must stay below U+10000, as the tests here do.
std::string spu_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two bytes carry 5 and 6 bits. U+044F gives 0xC0 | 0x11 = 0xD1 and 0x80 | 0x0F = 0x8F.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Three bytes carry 4, 6 and 6 bits. U+3000 gives 0xE3 0x80 0x80.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Makes invisible characters readable in a failure trace, padded to four digits: 0x20 becomes
// U+0020. Even eight hex digits with the prefix and the final zero need only 11 of the 16 bytes.
std::string spu_code_point(char32_t cp) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

// An SQL text literal.
std::string spu_literal(std::string_view text) {
    // A quote within the text is doubled, so O'Neil becomes 'O''Neil'. The result still goes
    // through spu_sql when it is run, so a text that contains one of the placeholder keys would be
    // changed.
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// PostgreSQL's English wording for a failed CHECK. The tests compare the whole message, so the
// table, the constraint name and the wording must all agree.
std::string spu_check_error(std::string_view table, std::string_view constraint) {
    return "new row for relation \"" + std::string(table) + "\" violates check constraint \"" +
           std::string(constraint) + "\"";
}

// PostgreSQL uses this wording for unique indexes as well as for declared constraints, and puts
// the index's name in the quotes. That name is how a test tells which of several uniqueness rules
// stopped a row.
std::string spu_unique_error(std::string_view index) {
    return "duplicate key value violates unique constraint \"" + std::string(index) + "\"";
}

// One statement batch with its outcome. The name and the SQL are bare pointers that the case does
// not own, so a string built at run time has to outlive the check_cases call.
struct SpuCase {
    const char* name;
    const char* sql;
    // Either "OK" or the complete server message, exactly as attempt() returns it.
    std::string expected;
};

// Gives each test its own database and one open connection. exec() keeps its changes for the rest
// of the test, attempt() takes them back, and text() reads a result as one string to compare. A
// test usually builds its common rows with exec() and then tries single cases with attempt().
class SpuSchemaTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests may use db() without
    // checking the connection.
    void SetUp() override {
        // Kept in a member because SpuNotifyTest opens a second connection to the same database.
        m_conninfo = spu_server->fresh_database();
        auto c = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    // Valid only after SetUp has filled the optional.
    EmbeddedDbConnection& db() { return *m_conn; }

    // Batches with set_config(..., true) count on running as one transaction: the setting lasts
    // until that transaction ends, so it covers the later statements of the batch and is gone for
    // the next exec(). A failed ASSERT leaves only this helper, so the calling test is marked as
    // failed but carries on.
    void exec(std::string_view sql) {
        auto r = db().execute_batch(spu_sql(sql));
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    // Runs `sql` in a transaction that is then rolled back: "OK" or the server's message.
    std::string attempt(std::string_view sql) {
        // The transaction keeps cases apart: each starts from the rows that exec() made, and ids
        // such as {X} can be inserted again in the next case. Since nothing is committed, a check
        // that PostgreSQL defers until commit would not show here.
        auto tx = db().begin();
        if (!tx) return "BEGIN: " + tx.error().to_string();
        auto r = tx->execute_batch(spu_sql(sql));
        std::string out = r ? "OK" : r.error().to_string();
        auto rolled_back = tx->rollback();
        // Appended to the result so that a failed rollback can't pass as "OK" or as the expected
        // message. Without the rollback the next case would start inside the old transaction.
        if (!rolled_back) out += " / ROLLBACK: " + rolled_back.error().to_string();
        return out;
    }

    // The expectations are non-fatal, so one wrong case does not hide the others, and the trace
    // puts the case's name into the failure.
    void check_cases(const std::vector<SpuCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(attempt(c.sql), c.expected);
        }
    }

    // The text in the first column of the first row, "NONE" or "ERROR: ...".
    std::string text(std::string_view sql) {
        // Errors are returned as text, so a failing query shows its message in the caller's
        // comparison. The queries cast or concatenate their result to a single text column for
        // this.
        auto r = db().query_optional_string(spu_sql(sql));
        if (!r) return "ERROR: " + r.error().to_string();
        return r->value_or("NONE");
    }

    // Two anonymous contexts X and Y (and a deleted one Z) with the anonymous
    // default profile, as the server knows them.
    void make_contexts() {
        // The contexts are inserted with the triggers active. Only then is the bypass set, so that
        // the two updates can write the sync columns directly and mark Z as deleted. Because the
        // bypass is local to the transaction, the statements of the test that follow run with the
        // triggers on again.
        exec(
            "INSERT INTO context (id, title, color, cef_profile_id) VALUES"
            " ({X}, 'X', '#112233', {ANON}), ({Y}, 'Y', '#112233', {ANON}), ({Z}, 'Z', '#112233', {ANON});"
            "SELECT set_config('electric.bypass_triggers', 'true', true);"
            "UPDATE context SET \"new\" = false, modified_columns = '{}', sent_to_server = true;"
            "UPDATE context SET deleted = true WHERE id = {Z}");
    }

    std::string m_conninfo;
    // Optional because the connection is opened in SetUp, where a failure can be reported, and not
    // in the constructor.
    std::optional<EmbeddedDbConnection> m_conn;
};

// A context must refer to a profile that exists, is not deleted and has the same owner, where no
// owner on both sides counts as the same. The cases repeat the refusal with the bypass and the
// syncing settings on, since those must not switch this rule off.
TEST_F(SpuSchemaTest, ContextProfileMustBeALiveProfileOfTheSameOwnerForEveryWriter) {
    // {PA} is live but belongs to {A}. {PD} has no owner, like the contexts tried with it, so its
    // deleted flag is the only thing that can get it refused.
    exec(
        "INSERT INTO cef_profile (id, name, user_id) VALUES ({PA}, 'Work', {A});"
        "INSERT INTO cef_profile (id, name, user_id, deleted) VALUES ({PD}, 'Old', NULL, true)");
    // One message covers a wrong owner, a deleted profile and a missing one. For the missing
    // profile this also shows that the owner rule answers before the foreign key does.
    const std::string mismatch = "context.cef_profile_owner_mismatch";
    // The two updates belong together: changing user_id alone is refused at once, while setting
    // user_id and cef_profile_id in one UPDATE passes. Adoption therefore has to write both
    // columns in the same statement. The last case gets PostgreSQL's own foreign key message, as
    // it is the profile that goes and not the context that changes.
    check_cases({
        {"anonymous with the anonymous default",
         "INSERT INTO context (title, color, cef_profile_id) VALUES"
         " ('t', '#112233', {ANON})",
         "OK"},
        {"owned with the owner's profile",
         "INSERT INTO context (title, color, user_id, cef_profile_id) VALUES"
         " ('t', '#112233', {A}, {PA})",
         "OK"},
        {"anonymous with another owner's profile",
         "INSERT INTO context (title, color, cef_profile_id) VALUES"
         " ('t', '#112233', {PA})",
         mismatch},
        {"owned with the anonymous profile",
         "INSERT INTO context (title, color, user_id, cef_profile_id) VALUES"
         " ('t', '#112233', {A}, {ANON})",
         mismatch},
        {"another owner's profile under bypass",
         "SELECT set_config('electric.bypass_triggers', 'true', true);"
         "INSERT INTO context (title, color, cef_profile_id) VALUES ('t', '#112233', {PA})",
         mismatch},
        {"another owner's profile from the server",
         "SELECT set_config('electric.syncing', 'true', true);"
         "INSERT INTO context (title, color, user_id, cef_profile_id) VALUES ('t', '#112233', {B}, {PA})",
         mismatch},
        {"a deleted profile", "INSERT INTO context (title, color, cef_profile_id) VALUES ('t', '#112233', {PD})",
         mismatch},
        {"a missing profile", "INSERT INTO context (title, color, cef_profile_id) VALUES ('t', '#112233', {X})",
         mismatch},
        {"owner changed alone",
         "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES"
         " ({X}, 't', '#112233', {A}, {PA});"
         "UPDATE context SET user_id = {B} WHERE id = {X}",
         mismatch},
        {"adoption moves owner and profile together under bypass",
         "INSERT INTO context (id, title, color, cef_profile_id) VALUES ({X}, 't', '#112233', {ANON});"
         "SELECT set_config('electric.bypass_triggers', 'true', true);"
         "UPDATE context SET user_id = {A}, cef_profile_id = {PA} WHERE id = {X}",
         "OK"},
        {"a used profile cannot be removed",
         "INSERT INTO context (title, color, user_id, cef_profile_id) VALUES ('t', '#112233', {A}, {PA});"
         "SELECT set_config('electric.bypass_triggers', 'true', true);"
         "DELETE FROM cef_profile WHERE id = {PA}",
         "update or delete on table \"cef_profile\" violates foreign key constraint \"context_cef_profile_fk\" on "
         "table \"context\""},
    });
}

TEST_F(SpuSchemaTest, ProfileNamesAndDefaultsAreUniquePerOwnerAmongLiveProfiles) {
    // Rows without an owner have indexes of their own, apart from the owned ones. PostgreSQL's
    // unique indexes treat NULLs as different by default, so an index over owner and name would
    // let two anonymous profiles share a name.
    const std::string anon_name = spu_unique_error("cef_profile_anonymous_name_unique_idx");
    const std::string owned_name = spu_unique_error("cef_profile_owned_name_unique_idx");
    // Names collide regardless of case, but only within one owner and only among profiles that are
    // not deleted. The same limits hold for the default flag. The case of the deleted default
    // first marks the anonymous default of the migrations as deleted; without that step the insert
    // of 'Other' would be the second live one and fail.
    check_cases({
        {"anonymous Work and work", "INSERT INTO cef_profile (name) VALUES ('Work'), ('work')", anon_name},
        {"the migration's anonymous default takes its name",
         "INSERT INTO cef_profile (name) SELECT upper(name) FROM cef_profile", anon_name},
        {"one owner's Work and WORK", "INSERT INTO cef_profile (name, user_id) VALUES ('Work', {A}), ('WORK', {A})",
         owned_name},
        {"two owners' Work and work", "INSERT INTO cef_profile (name, user_id) VALUES ('Work', {A}), ('work', {B})",
         "OK"},
        {"owned and anonymous Work", "INSERT INTO cef_profile (name, user_id) VALUES ('Work', {A}), ('Work', NULL)",
         "OK"},
        {"a deleted Work frees the name",
         "INSERT INTO cef_profile (name, user_id, deleted) VALUES ('Work', {A}, true), ('work', {A}, false)", "OK"},
        {"second live default of an owner",
         "INSERT INTO cef_profile (name, user_id, is_default) VALUES ('One', {A}, true), ('Two', {A}, true)",
         spu_unique_error("cef_profile_owned_default_unique_idx")},
        {"second anonymous default", "INSERT INTO cef_profile (name, is_default) VALUES ('Two', true)",
         spu_unique_error("cef_profile_anonymous_default_unique_idx")},
        {"a deleted default does not count",
         "INSERT INTO cef_profile (name, user_id, is_default, deleted) VALUES ('One', {A}, true, true),"
         " ('Two', {A}, true, false);"
         "UPDATE cef_profile SET deleted = true WHERE user_id IS NULL;"
         "INSERT INTO cef_profile (name, is_default) VALUES ('Other', true)",
         "OK"},
        {"defaults of two owners",
         "INSERT INTO cef_profile (name, user_id, is_default) VALUES ('One', {A}, true), ('Two', {B}, true)", "OK"},
    });
}

TEST_F(SpuSchemaTest, ProfileNameLengthAndWhiteSpaceAtEitherEnd) {
    // The same constraint refuses an empty name, one that is too long and one with white space at
    // an end, so the message does not tell these apart.
    const std::string refused = spu_check_error("cef_profile", "cef_profile_name_check");
    // Each name is tried for {A}, who has no other profile, and is rolled back. So an earlier name
    // can't cause a uniqueness error in place of the length or white space result.
    auto insert = [&](const std::string& name) {
        return attempt("INSERT INTO cef_profile (name, user_id) VALUES (" + spu_literal(name) + ", {A})");
    };
    // 30 is the longest accepted length and 31 the first refused.
    EXPECT_EQ(insert(std::string(30, 'a')), "OK");
    EXPECT_EQ(insert(std::string(31, 'a')), refused);
    // Characters, not bytes.
    std::string cyrillic;
    // Each of these letters takes two bytes, so the accepted name has 60 bytes. A limit of 30
    // bytes would refuse it, and the 31st letter shows that the limit still holds.
    for (int i = 0; i < 30; ++i) cyrillic += spu_utf8(U'я');
    EXPECT_EQ(insert(cyrillic), "OK");
    EXPECT_EQ(insert(cyrillic + spu_utf8(U'я')), refused);
    EXPECT_EQ(insert(""), refused);

    // The 25 characters of Unicode's White_Space.
    const char32_t white_space[] = {0x20,   0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Each character is tried in front, behind and in the middle, where it must be accepted. Only
    // six of them are ASCII, so a check that trims the ASCII ones alone would fail from U+0085 on.
    for (char32_t cp : white_space) {
        SCOPED_TRACE(spu_code_point(cp));
        EXPECT_EQ(insert(spu_utf8(cp) + "Work"), refused);
        EXPECT_EQ(insert("Work" + spu_utf8(cp)), refused);
        EXPECT_EQ(insert("My" + spu_utf8(cp) + "Work"), "OK");
    }
    // Invisible but not white space.
    for (char32_t cp : {char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}}) {
        // The name looks the same with any of these characters, so the trace gives the code point.
        SCOPED_TRACE(spu_code_point(cp));
        EXPECT_EQ(insert("Work" + spu_utf8(cp)), "OK");
    }
}

// A row has one of two shapes. 'settings' needs enabled and no completed_revision; a key such as
// 'step:intro' needs a completed_revision of at least 1 and no enabled. Unlike a profile's name, a
// key stays taken when its row is deleted, so a deleted 'settings' row blocks a new one of the
// same owner.
TEST_F(SpuSchemaTest, TutorialStateValuesAndOneKeyPerOwnerLiveOrDeleted) {
    const std::string refused = spu_check_error("user_tutorial_state", "user_tutorial_state_value_check");
    check_cases({
        {"settings with enabled",
         "INSERT INTO user_tutorial_state (id, state_key, enabled) VALUES ({X}, 'settings', true)", "OK"},
        {"settings with a revision",
         "INSERT INTO user_tutorial_state (id, state_key, enabled, completed_revision) VALUES"
         " ({X}, 'settings', true, 1)",
         refused},
        {"settings without enabled", "INSERT INTO user_tutorial_state (id, state_key) VALUES ({X}, 'settings')",
         refused},
        {"step with revision 1",
         "INSERT INTO user_tutorial_state (id, state_key, completed_revision) VALUES ({X}, 'step:intro', 1)", "OK"},
        {"step with revision 0",
         "INSERT INTO user_tutorial_state (id, state_key, completed_revision) VALUES ({X}, 'step:intro', 0)", refused},
        {"step without revision", "INSERT INTO user_tutorial_state (id, state_key) VALUES ({X}, 'step:intro')",
         refused},
        {"step with enabled",
         "INSERT INTO user_tutorial_state (id, state_key, completed_revision, enabled) VALUES"
         " ({X}, 'step:intro', 1, true)",
         refused},
        {"other key", "INSERT INTO user_tutorial_state (id, state_key, completed_revision) VALUES ({X}, 'intro', 1)",
         refused},
        {"anonymous key twice, the first deleted",
         "INSERT INTO user_tutorial_state (id, state_key, enabled, deleted) VALUES ({X}, 'settings', true, true);"
         "INSERT INTO user_tutorial_state (id, state_key, enabled) VALUES ({Y}, 'settings', false)",
         spu_unique_error("user_tutorial_state_anonymous_key_unique")},
        {"owned key twice",
         "INSERT INTO user_tutorial_state (id, user_id, state_key, enabled) VALUES"
         " ({X}, {A}, 'settings', true), ({Y}, {A}, 'settings', false)",
         spu_unique_error("user_tutorial_state_owned_key_unique")},
        {"one key for each owner",
         "INSERT INTO user_tutorial_state (id, user_id, state_key, enabled) VALUES"
         " ({X}, {A}, 'settings', true), ({Y}, {B}, 'settings', true), ({Z}, NULL, 'settings', true)",
         "OK"},
    });
    // Tracked on its three columns.
    exec("INSERT INTO user_tutorial_state (id, state_key, completed_revision) VALUES ({X}, 'step:intro', 2)");
    // The insert gave no value for enabled, yet the column is listed: a new row reports all its
    // tracked columns, not just those that were set.
    EXPECT_EQ(text("SELECT \"new\" || ':' || modified_columns::text FROM user_tutorial_state"),
              "true:{state_key,completed_revision,enabled}");
}

// The second row is refused even though its answer differs from the first, so a changed answer has
// to update the existing row. The row without an owner is counted separately and may stand beside
// those of {A} and {B}.
TEST_F(SpuSchemaTest, StatisticsConsentHasOneRowPerOwnerAndOneAnonymous) {
    check_cases({
        {"second anonymous row", "INSERT INTO statistics_consent (id, granted) VALUES ({X}, true), ({Y}, false)",
         spu_unique_error("statistics_consent_anonymous_unique")},
        {"second row of an owner",
         "INSERT INTO statistics_consent (id, user_id, granted) VALUES ({X}, {A}, true), ({Y}, {A}, false)",
         spu_unique_error("statistics_consent_owned_unique")},
        {"one row each",
         "INSERT INTO statistics_consent (id, user_id, granted) VALUES ({X}, {A}, true), ({Y}, {B}, false),"
         " ({Z}, NULL, true)",
         "OK"},
    });
}

// An event about a context must name the context it is recorded in. An event about an app is held
// by a foreign key over the app and the context together, so it is not enough that the app exists.
TEST_F(SpuSchemaTest, UsageEventsNameTheirContextOrAnAppOfIt) {
    make_contexts();
    // One app in each context. {APPY} is a real app of {Y}, which lets the test tell an app of the
    // wrong context from no app at all.
    exec(
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES"
        " ({APP}, {X}, 'Mail', 0, 0, 'https://a'), ({APPY}, {Y}, 'Docs', 0, 0, 'https://d')");
    // Both app failures give this message: neither ({APPY}, {X}) nor ({Z}, {X}) is a pair of app
    // and context in canvas_app.
    const std::string wrong_app =
        "insert or update on table \"usage_event\" violates foreign key constraint "
        "\"usage_event_canvas_app_ref_id_context_id_fkey\"";
    // Builds an event that is always recorded in {X}. The entity and the time are put in as SQL
    // expressions, so a constant such as 'infinity' has to come with its own quotes. The generated
    // id lets the same text be run more than once.
    auto event = [](const char* entity_type, const char* entity, const char* occurred = "now()") {
        return std::string(
                   "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)"
                   " VALUES (gen_random_uuid(), {X}, '") +
               entity_type + "', " + entity + ", 'open', " + occurred + ")";
    };
    // These strings own the SQL that the cases below only point to. e1 and e3 are used once more
    // after the cases, to be committed.
    const std::string e1 = event("context", "{X}");
    const std::string e2 = event("context", "{Y}");
    const std::string e3 = event("canvas_app", "{APP}");
    const std::string e4 = event("canvas_app", "{APPY}");
    const std::string e5 = event("canvas_app", "{Z}");
    const std::string e6 = event("context", "{X}", "'infinity'");
    const std::string e7 = event("canvas_app", "{APP}", "'-infinity'");
    // Both infinities are valid timestamps for PostgreSQL, so the type accepts them and only the
    // check on occurred_at keeps them out.
    check_cases({
        {"context event of its context", e1.c_str(), "OK"},
        {"context event naming another context", e2.c_str(), spu_check_error("usage_event", "usage_event_check")},
        {"app event of an app of the context", e3.c_str(), "OK"},
        {"app event of another context's app", e4.c_str(), wrong_app},
        {"app event of no app", e5.c_str(), wrong_app},
        {"infinite time", e6.c_str(), spu_check_error("usage_event", "usage_event_occurred_at_check")},
        {"minus infinite time", e7.c_str(), spu_check_error("usage_event", "usage_event_occurred_at_check")},
    });
    // This time the two accepted events are committed, so that the columns filled in by the
    // database can be read back.
    exec(e1 + ";" + e3);
    // canvas_app_ref_id was not part of the insert: it is null for the context event and the app's
    // id for the other, and it is not among the tracked columns. Without the coalesce the null
    // would make the whole text of that event null, and string_agg would skip it. 'context' comes
    // before 'canvas_app', so entity_type does not sort as text; an enum, for one, sorts by the
    // order of its declaration.
    EXPECT_EQ(text("SELECT string_agg(entity_type || ':' || coalesce(canvas_app_ref_id::text, 'null') || ':' ||"
                   " \"new\" || ':' || modified_columns::text, ',' ORDER BY entity_type) FROM usage_event"),
              "context:null:true:{context_id,entity_type,entity_id,event_type,occurred_at},"
              "canvas_app:00000000-0000-4000-8000-0000000000c1:true:"
              "{context_id,entity_type,entity_id,event_type,occurred_at}");
}

TEST_F(SpuSchemaTest, SoftDeletingAnAppOrContextDeletesItsLiveUsageHistory) {
    make_contexts();
    // e1 and e2 belong to {APP}, e3 to another app and e4 to the context {X} itself; e5 and e6 do
    // the same for {Y}. The flags are written last and under the bypass, so the later deletions
    // find e1 as sent and e2 as still new.
    exec(
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES"
        " ({APP}, {X}, 'Mail', 0, 0, 'https://a'), ({HIDDEN}, {X}, 'Other', 0, 0, 'https://b'),"
        " ({APPY}, {Y}, 'Docs', 0, 0, 'https://d');"
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES"
        " ('00000000-0000-4000-8000-0000000000e1', {X}, 'canvas_app', {APP}, 'open', now()),"
        " ('00000000-0000-4000-8000-0000000000e2', {X}, 'canvas_app', {APP}, 'open', now()),"
        " ('00000000-0000-4000-8000-0000000000e3', {X}, 'canvas_app', {HIDDEN}, 'open', now()),"
        " ('00000000-0000-4000-8000-0000000000e4', {X}, 'context', {X}, 'open', now()),"
        " ('00000000-0000-4000-8000-0000000000e5', {Y}, 'canvas_app', {APPY}, 'open', now()),"
        " ('00000000-0000-4000-8000-0000000000e6', {Y}, 'context', {Y}, 'open', now());"
        // All known to the server except e2, which was never sent.
        "SELECT set_config('electric.bypass_triggers', 'true', true);"
        "UPDATE canvas_app SET \"new\" = false, modified_columns = '{}', sent_to_server = true;"
        "UPDATE usage_event SET \"new\" = false, modified_columns = '{}', sent_to_server = true"
        " WHERE id <> '00000000-0000-4000-8000-0000000000e2'");
    // Shows an event as the end of its id and its deleted flag. A row that was really removed is
    // missing from the list, which sets it apart from one marked as deleted.
    auto events = [&] {
        return text("SELECT string_agg(right(id::text, 2) || ':' || deleted, ',' ORDER BY id) FROM usage_event");
    };
    exec("DELETE FROM canvas_app WHERE id = {APP}");
    // e1 is only marked, while the unsent e2 is gone. The other app's event and the visit to {X}
    // stay untouched.
    EXPECT_EQ(events(), "e1:true,e3:false,e4:false,e5:false,e6:false");
    exec("UPDATE context SET deleted = true WHERE id = {Y}");
    // Deleting the context reaches its own visit and the event of the app inside it. Nothing in
    // {X} changes.
    EXPECT_EQ(events(), "e1:true,e3:false,e4:false,e5:true,e6:true");
}

// Notifications on a second connection, as the database thread listens.
class SpuNotifyTest : public SpuSchemaTest {
protected:
    // The base class has to go first, as it sets the conninfo used for the second connection.
    void SetUp() override {
        SpuSchemaTest::SetUp();
        auto c = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_listener.emplace(std::move(*c));
        // The callback stores the raw payload and touches m_received without a lock. This relies
        // on it running within the listener's own calls, on the test's thread.
        auto listening = m_listener->listen(spu_channel, [this](std::string_view, std::string_view payload) {
            m_received.emplace_back(payload);
        });
        ASSERT_TRUE(listening.has_value()) << listening.error().to_string();
    }

    // The payloads that arrived since the last call, by name. A marker sent
    // after them tells when all earlier commits have been delivered.
    std::vector<std::string> received() {
        // PostgreSQL delivers notifications in the order of their commits, and this marker commits
        // on the same connection after the step's own work. Once it has arrived, an empty list
        // means that the step announced nothing, with no need to wait a fixed time.
        exec("SELECT pg_notify('canvas_app_usage_stats_invalidated', 'end-of-step')");
        std::vector<std::string> out;
        // Bounds the wait, so that a lost marker ends as a failed test and not as a hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // The query's result does not matter. It makes the listener read from the server,
            // which is when waiting notifications can reach the callback.
            auto polled = m_listener->execute_batch("SELECT 1");
            if (!polled) {
                ADD_FAILURE() << polled.error().to_string();
                return out;
            }
            // Hands out what came before the marker and erases it together with the marker.
            // Anything behind it would stay for the next call.
            for (auto it = m_received.begin(); it != m_received.end(); ++it) {
                if (*it != "end-of-step") continue;
                for (auto before = m_received.begin(); before != it; ++before) out.push_back(spu_name_of(*before));
                m_received.erase(m_received.begin(), it + 1);
                return out;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                // An empty list alone would satisfy a step that expects no notification, so the
                // missing marker is recorded as a failure of its own.
                ADD_FAILURE() << "no marker notification";
                return out;
            }
            // A short pause between polls, so that the loop does not flood the server with
            // queries.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::optional<EmbeddedDbConnection> m_listener;
    // Payloads not yet handed out, in order of arrival and still as ids. The callback appends to
    // it and received() takes from its front.
    std::vector<std::string> m_received;
};

using SpuList = std::vector<std::string>;

TEST_F(SpuNotifyTest, UsageFiguresOfATouchedContextAreAnnouncedOncePerTransaction) {
    make_contexts();
    // {HIDDEN} starts off the canvas and the other two on it, because the steps below depend on
    // whether an app is visible.
    exec(
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, visible_on_canvas) VALUES"
        " ({APP}, {X}, 'Mail', 0, 0, 'https://a', true), ({HIDDEN}, {X}, 'Hidden', 0, 0, 'https://b', false),"
        " ({MOVED}, {X}, 'Moved', 0, 0, 'https://c', true)");
    // Drops what the setup itself announced, which would otherwise be counted for the first step.
    received();

    // All ten inserts go into one batch and name the same context. PostgreSQL delivers equal
    // payloads on one channel only once per transaction, so a single {X} is expected.
    std::string ten_opens;
    for (int i = 0; i < 10; ++i) {
        ten_opens +=
            "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)"
            " VALUES (gen_random_uuid(), {X}, 'canvas_app', {APP}, 'open', now());";
    }
    // The steps commit and build on each other, so their order matters: event e1 is made by the
    // first step, updated by a later one and then removed, and {MOVED} is announced under {Y} at
    // its deletion because an earlier step moved it there. The lists are compared in order: a move
    // names the old context before the new one. The rolled-back open expects nothing, as
    // PostgreSQL sends notifications only at commit. Before its DELETE, the soft-deletion step
    // ends the bypass that it needed to set the flags.
    const struct {
        const char* name;
        std::string sql;
        SpuList expected;
    } steps[] = {
        {"one app open",
         "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES"
         " ('00000000-0000-4000-8000-0000000000e1', {X}, 'canvas_app', {APP}, 'open', now())",
         {"{X}"}},
        {"ten app opens in one transaction", ten_opens, {"{X}"}},
        {"a context visit",
         "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES"
         " (gen_random_uuid(), {Y}, 'context', {Y}, 'open', now())",
         {"{Y}"}},
        {"only bookkeeping of an event",
         "UPDATE usage_event SET sent_to_server = true WHERE id = '00000000-0000-4000-8000-0000000000e1'",
         {}},
        {"removing an event", "DELETE FROM usage_event WHERE id = '00000000-0000-4000-8000-0000000000e1'", {"{X}"}},
        {"renaming an app", "UPDATE canvas_app SET name = 'Post' WHERE id = {APP}", {}},
        {"hiding an app", "UPDATE canvas_app SET visible_on_canvas = false WHERE id = {APP}", {"{X}"}},
        {"a hidden app's created_at",
         "UPDATE canvas_app SET created_at = created_at - interval '1 day'"
         " WHERE id = {HIDDEN}",
         {}},
        {"showing a hidden app", "UPDATE canvas_app SET visible_on_canvas = true WHERE id = {HIDDEN}", {"{X}"}},
        {"moving an app to another context",
         "UPDATE canvas_app SET context_id = {Y} WHERE id = {MOVED}",
         {"{X}", "{Y}"}},
        {"a new hidden app",
         "INSERT INTO canvas_app (context_id, name, position_x, position_y, url, visible_on_canvas) VALUES"
         " ({Y}, 'New', 0, 0, 'https://n', false)",
         {}},
        {"a new app and an open elsewhere in one transaction",
         "INSERT INTO canvas_app (context_id, name, position_x, position_y, url) VALUES ({Y}, 'New', 0, 0, 'https://n');"
         "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES"
         " (gen_random_uuid(), {X}, 'context', {X}, 'open', now())",
         {"{Y}", "{X}"}},
        {"a rolled-back open",
         "BEGIN; INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES"
         " (gen_random_uuid(), {X}, 'context', {X}, 'open', now()); ROLLBACK",
         {}},
        {"soft-deleting a sent app",
         "SELECT set_config('electric.bypass_triggers', 'true', true);"
         "UPDATE canvas_app SET \"new\" = false, modified_columns = '{}' WHERE id = {MOVED};"
         "SELECT set_config('electric.bypass_triggers', '', true);"
         "DELETE FROM canvas_app WHERE id = {MOVED}",
         {"{Y}"}},
        {"removing a soft-deleted app",
         "SELECT set_config('electric.bypass_triggers', 'true', true);"
         "DELETE FROM canvas_app WHERE id = {MOVED}",
         {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        exec(step.sql);
        // received() is called once per step, even where silence is expected, so a late or surplus
        // notification is charged to the step that caused it.
        EXPECT_EQ(received(), step.expected);
    }
}

TEST_F(SpuSchemaTest, ChatDescriptorReachesEveryLiveAddition) {
    make_contexts();
    // One chat added to three contexts. All additions are marked as sent, with no modified
    // columns, so that any flag seen later comes from the descriptor's update. The one in {Z} is
    // then deleted and serves as the control.
    exec(
        "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES"
        " ({C1}, 'Telegram', 'me', 'c1', '{\"title\": \"Old\"}');"
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) VALUES"
        " ({X}, {X}, {C1}, 'Telegram', 'me', 'c1', 'Old'),"
        " ({Y}, {Y}, {C1}, 'Telegram', 'me', 'c1', 'Old'),"
        " ({Z}, {Z}, {C1}, 'Telegram', 'me', 'c1', 'Old');"
        "SELECT set_config('electric.bypass_triggers', 'true', true);"
        "UPDATE messenger_added_chat SET \"new\" = false, modified_columns = '{}', sent_to_server = true;"
        "UPDATE messenger_added_chat SET deleted = true WHERE id = {Z}");
    // One entry per addition: context title, chat title, url, modified columns and the sent flag.
    // The coalesce calls matter because a null in the chain would drop the whole entry.
    auto added = [&] {
        return text(
            "SELECT string_agg(c.title || '|' || coalesce(a.title, '') || '|' || coalesce(a.url, 'null') || '|' ||"
            " a.modified_columns::text || '|' || a.sent_to_server, ',' ORDER BY a.id)"
            " FROM messenger_added_chat a JOIN context c ON c.id = a.context_id");
    };
    exec("UPDATE messenger_chat SET data = '{\"title\": \"New\"}' WHERE id = {C1}");
    // Only the title has changed, so only it is listed, and sent_to_server falls back to false.
    // The deleted addition keeps its old title and its flags.
    EXPECT_EQ(added(), "X|New|null|{title}|false,Y|New|null|{title}|false,Z|Old|null|{}|true");
    exec("UPDATE messenger_chat SET data = '{\"title\": \"New\", \"url\": \"https://t/1\"}' WHERE id = {C1}");
    // The url joins the title in modified_columns: changes add up there until something clears
    // them.
    EXPECT_EQ(added(), "X|New|https://t/1|{title,url}|false,Y|New|https://t/1|{title,url}|false,Z|Old|null|{}|true");
    // A missing title is the empty text; a repeat of the same descriptor changes nothing.
    exec(
        "UPDATE messenger_chat SET data = '{\"url\": \"https://t/1\"}' WHERE id = {C1};"
        "UPDATE messenger_chat SET updated_at = now() WHERE id = {C1}");
    // The title turns into an empty text and not into null, though the coalesce in the query would
    // print both alike. The url, which is still in the descriptor, keeps its value.
    EXPECT_EQ(added(), "X||https://t/1|{title,url}|false,Y||https://t/1|{title,url}|false,Z|Old|null|{}|true");
}

TEST_F(SpuSchemaTest, AvatarLivesWhileTheCacheOrALiveAdditionRefersToTheChat) {
    make_contexts();
    // C1 added to X and Y, C2 to X, C3 nowhere, C4 only in the cache's past
    // and added once without being sent.
    exec(
        "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, deleted) VALUES"
        " ({C1}, 'Telegram', 'me', 'c1', '{}', false), ({C2}, 'Telegram', 'me', 'c2', '{}', false),"
        " ({C3}, 'Telegram', 'me', 'c3', '{}', false), ({C4}, 'Telegram', 'me', 'c4', '{}', true);"
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) VALUES"
        " ('00000000-0000-4000-8000-0000000000f1', {X}, {C1}, 'Telegram', 'me', 'c1', ''),"
        " ('00000000-0000-4000-8000-0000000000f2', {Y}, {C1}, 'Telegram', 'me', 'c1', ''),"
        " ('00000000-0000-4000-8000-0000000000f3', {X}, {C2}, 'Telegram', 'me', 'c2', '');"
        "SELECT set_config('electric.bypass_triggers', 'true', true);"
        "UPDATE messenger_added_chat SET \"new\" = false, modified_columns = '{}', sent_to_server = true;"
        "SELECT set_config('electric.bypass_triggers', '', true);"
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) VALUES"
        " ('00000000-0000-4000-8000-0000000000f4', {X}, {C4}, 'Telegram', 'me', 'c4', '');"
        "INSERT INTO image_cache (id, kind, ref, url)"
        " SELECT gen_random_uuid(), 'messenger-avatar', id::text, 'https://img/' || chat_id FROM messenger_chat");
    // string_agg over no rows is null, so the coalesce turns an empty cache into the empty text
    // that the last step expects.
    auto avatars = [&] {
        return text("SELECT coalesce(string_agg(right(url, 2), ',' ORDER BY url), '') FROM image_cache");
    };
    // Fatal, because the steps only take avatars away and mean nothing unless all four are there
    // at the start.
    ASSERT_EQ(avatars(), "c1,c2,c3,c4");
    // Each step builds on those before it. C1 has left the chat cache but lives on through f1 and
    // f2, and goes with the second of them. C2 is the reverse: it outlives its last addition f3
    // and goes with its row in messenger_chat. C3 has no addition, so marking its chat as deleted
    // is enough. C4 was deleted there from the start and hangs on f4 alone.
    const std::pair<const char*, const char*> steps[] = {
        {"UPDATE messenger_chat SET deleted = true WHERE id = {C1}", "c1,c2,c3,c4"},
        {"DELETE FROM messenger_added_chat WHERE id = '00000000-0000-4000-8000-0000000000f1'", "c1,c2,c3,c4"},
        {"DELETE FROM messenger_added_chat WHERE id = '00000000-0000-4000-8000-0000000000f2'", "c2,c3,c4"},
        {"DELETE FROM messenger_added_chat WHERE id = '00000000-0000-4000-8000-0000000000f3'", "c2,c3,c4"},
        {"DELETE FROM messenger_chat WHERE id = {C2}", "c3,c4"},
        {"UPDATE messenger_chat SET deleted = true WHERE id = {C3}", "c4"},
        {"DELETE FROM messenger_added_chat WHERE id = '00000000-0000-4000-8000-0000000000f4'", ""},
    };
    for (const auto& [sql, expected] : steps) {
        SCOPED_TRACE(sql);
        exec(sql);
        EXPECT_EQ(avatars(), expected);
    }
    // Sent additions were soft-deleted, the unsent one removed.
    EXPECT_EQ(text(
                  "SELECT string_agg(right(id::text, 2) || ':' || deleted, ',' ORDER BY id) FROM messenger_added_chat"),
              "f1:true,f2:true,f3:true");
}

// The url check depends on the app's type: a web app needs more than spaces, while a file app may
// leave the url empty. The type can also change later, and the rule then applies to the url
// already stored.
TEST_F(SpuSchemaTest, OnlyWebAppsNeedAUrl) {
    make_contexts();
    const std::string refused = spu_check_error("canvas_app", "canvas_app_url_check");
    // A null type leaves app_type out of the statement, so the column's default is what gets
    // tested. The file columns are filled in every case, which shows that a file path does not
    // make up for a web app's missing url. The url is put between quotes as it is and must not
    // contain one.
    auto app = [](const char* type, const char* url) {
        std::string columns = "context_id, name, position_x, position_y, url, file_source, file_path";
        std::string values = std::string("{X}, 'A', 0, 0, '") + url + "', 'context', 'notes/a.txt'";
        if (type != nullptr) {
            columns += ", app_type";
            values += std::string(", '") + type + "'";
        }
        return "INSERT INTO canvas_app (" + columns + ") VALUES (" + values + ")";
    };
    // The last case inserts an acceptable file app and then changes only its type. Its UPDATE has
    // no WHERE, which is enough because the table holds just that one row.
    const std::string cases[][3] = {
        {"web app with a url", app("webview", "https://a"), "OK"},
        {"web app with an empty url", app("webview", ""), refused},
        {"web app with spaces", app("webview", "   "), refused},
        {"default type with an empty url", app(nullptr, ""), refused},
        {"file app with an empty url", app("file", ""), "OK"},
        {"file app with spaces", app("file", "  "), "OK"},
        {"file app turned into a web app", app("file", "") + ";UPDATE canvas_app SET app_type = 'webview'", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(attempt(c[1]), c[2]);
    }
    exec(app(nullptr, "https://a"));
    // PostgreSQL arrays count from 1, and app_type is the 16th and last tracked column of
    // canvas_app. It is listed although the insert left it to its default. A tracked column added
    // before it would shift this index.
    EXPECT_EQ(text("SELECT app_type::text || ':' || modified_columns[16] FROM canvas_app"), "webview:app_type");
}

TEST_F(SpuSchemaTest, FinalTrackingAndPoolDeclarationsOfTheLaterMigrations) {
    // Reads the triggers' arguments from the catalogue. tgargs ends each argument with a zero
    // byte, which the escape encoding prints as \000, so context_id\000query\000 becomes
    // "context_id,query" once the last comma is trimmed. The backslashes before the underscores
    // make LIKE take them literally, since a bare underscore matches any character.
    const std::string declarations = text(
        "SELECT string_agg(c.relname || ' ' || CASE WHEN t.tgname LIKE '%\\_sync\\_insert\\_trigger' THEN 'tracks'"
        " ELSE 'pool' END || ' ' || rtrim(replace(encode(t.tgargs, 'escape'), '\\000', ','), ','), E'\\n'"
        " ORDER BY c.relname, t.tgname)"
        " FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
        " WHERE c.relname IN ('context', 'canvas_app', 'canvas_file', 'search_query_history', 'messenger_added_chat',"
        "  'file_browser_link', 'user_tutorial_state', 'cef_profile', 'statistics_consent', 'usage_event')"
        " AND (t.tgname LIKE '%\\_sync\\_insert\\_trigger' OR t.tgname = 'z_pool_change_log_trigger')");
    // One line per trigger, by table and then by trigger name, which puts "tracks" before "pool".
    // Two commas in a row, as in "id,,id", stand for an empty argument. The order of the columns
    // is compared too, so a migration that adds, drops or moves one has to change this text with
    // it.
    EXPECT_EQ(declarations,
              "canvas_app tracks context_id,group_id,name,visible_on_canvas,is_attached,position_x,position_y,scale,"
              "url,scroll_x,scroll_y,file_source,file_path,created_at,last_activated_at,app_type\n"
              "canvas_app pool pool.canvasApp.byContext,false,id,context_id,id,context_id,group_id,name,icon,"
              "visible_on_canvas,is_attached,position_x,position_y,scale,url,scroll_x,scroll_y,file_source,file_path,"
              "created_at,last_activated_at,updated_at,app_type\n"
              "canvas_file tracks context_id,group_id,file_source,file_path,name,is_directory,position_x,position_y,"
              "scale\n"
              "canvas_file pool pool.canvasFile.byContext,false,id,context_id,id,context_id,group_id,file_source,"
              "file_path,name,is_directory,position_x,position_y,scale,created_at,updated_at\n"
              "cef_profile tracks name,is_default\n"
              "cef_profile pool pool.cefProfile,false,id,,id,name,is_default,user_id,created_at,updated_at\n"
              "context tracks title,description,color,last_visit_at,archived,cef_profile_id\n"
              "context pool pool.context,false,id,,id,title,description,color,last_visit_at,archived,user_id,"
              "cef_profile_id,created_at,updated_at\n"
              "file_browser_link pool pool.fileBrowserLink.byContext,false,id,context_id,id,context_id,"
              "target_root_kind,target_path,display_name,created_at,updated_at\n"
              "messenger_added_chat tracks context_id,chat_ref,messenger,auth_id,chat_id,title,url\n"
              "messenger_added_chat pool pool.messengerAddedChat.byContext,false,id,context_id,id,context_id,chat_ref,"
              "messenger,auth_id,chat_id,title,url,updated_at\n"
              "search_query_history tracks context_id,query\n"
              "statistics_consent pool pool.statisticsConsent,false,id,user_id,id,user_id,granted,updated_at\n"
              "usage_event tracks context_id,entity_type,entity_id,event_type,occurred_at\n"
              "user_tutorial_state tracks state_key,completed_revision,enabled\n"
              "user_tutorial_state pool pool.userTutorialState,false,id,user_id,id,user_id,state_key,"
              "completed_revision,enabled,updated_at");
    // A trigger's name is unique only within its table, so this lists each table that has one of
    // this name. A table that gains or loses the trigger must be added here or taken out, in
    // alphabetical order.
    EXPECT_EQ(text("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_trigger t"
                   " JOIN pg_class c ON c.oid = t.tgrelid WHERE t.tgname = 'a_client_touch_updated_at'"),
              "ai_agent,ai_chat,canvas_app,canvas_file,canvas_group,canvas_note,canvas_split,cef_profile,context,"
              "context_runtime,file_browser_link,file_browser_navigation,file_browser_trash_entry,llm_provider,"
              "messenger_added_chat,messenger_chat,search_query_history,statistics_consent,sync_outbox_mutation,"
              "sync_shape_state,usage_event,user_tutorial_state");
    // Columns that later migrations dropped, with what hung on them.
    EXPECT_EQ(text("SELECT count(*)::text FROM information_schema.columns WHERE (table_name, column_name) IN"
                   " (('canvas_app', 'screenshot_url'), ('file_browser_link', 'artifact_relative_path'))"),
              "0");
    // The search goes by name alone, so it would find either constraint on any table.
    EXPECT_EQ(text("SELECT count(*)::text FROM pg_constraint WHERE conname IN"
                   " ('file_browser_link_context_artifact_unique', 'messenger_added_chat_chat_ref_fkey')"),
              "0");
    // to_regclass gives null for an unknown name where a cast to regclass would raise an error,
    // and the coalesce turns that null into 'gone'.
    EXPECT_EQ(text("SELECT coalesce(to_regclass('messenger_chat_title_trgm_idx')::text, 'gone')"), "gone");
}

}  // namespace
}  // namespace bc::plugins::db::migrations
