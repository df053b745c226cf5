/*
 * Checks the profile rules by running mutations on an embedded PostgreSQL database and comparing
 * the outcome and the stored rows as text. A mutation enters as a JSON envelope, as a typed
 * internal mutation, or as a direct handler call whose statements are recorded; each way gives
 * "OK" or the error text. Rows come back as JSON strings, so expected values are literals.
 * Refusals are checked by a snapshot of both tables taken before and after the call. The current
 * owner is database state that a test sets before it acts, and the last test calls the name rule
 * without a database.
 */
#include "plugins/db/mutations/cef_profiles.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations::cef_profiles_test {
namespace {

using namespace testing;
using namespace cef_profiles;
namespace mt = types::mutation;

// Rows of this test beside the shared seed, whose anonymous owner has the
// default "Default" and whose users 1 and 2 each have one default profile.
constexpr const char* user_3 = "aaaaaaaa-0000-4000-8000-000000000003";           // no profiles
// Ids are written in lower case with hyphens, the form `id::text` returns, so tests can compare
// them with query results as plain strings.
constexpr const char* profile_work = "bbbbbbbb-0000-4000-8000-0000000000a1";     // anonymous "Work"
constexpr const char* profile_old = "bbbbbbbb-0000-4000-8000-0000000000ad";      // anonymous "Old", deleted
constexpr const char* profile_private = "bbbbbbbb-0000-4000-8000-000000000011";  // user 1 "Private"
constexpr const char* profile_new = "bbbbbbbb-0000-4000-8000-0000000000f1";      // not in the table
constexpr const char* ctx_w1 = "c0000000-0000-4000-8000-0000000000a1";           // anonymous, on Work
constexpr const char* ctx_w2 = "c0000000-0000-4000-8000-0000000000a2";           // anonymous, archived, on Work
constexpr const char* ctx_w3 = "c0000000-0000-4000-8000-0000000000a3";           // anonymous, deleted, on Work

using Handler = std::function<Result<void>(connection::DbExecutor&)>;

// Adds to the shared seed a second anonymous profile with contexts in each state, a soft-deleted
// profile and a second profile of user 1, and holds the helpers that turn results and rows into
// comparable text.
class CefProfilesTest : public CanvasFixture {
protected:
    // The removal test calls this again for each case. The inserts have no conflict clause, so a
    // repeated call relies on the base SetUp to have cleared the rows of the previous one.
    void SetUp() override {
        CanvasFixture::SetUp();
        // The closing updates mark the rows as already synced with no pending columns, so a later
        // write shows in modified_columns and a deleted profile stays as a soft-deleted row. The
        // 2001 dates make these profiles sort before the seeded ones in profiles_of. `'{{}}'` is
        // the format escape for `'{}'`, the empty array.
        exec(fmt::format(
            R"(INSERT INTO cef_profile (id, name, user_id, deleted, created_at) VALUES
                 ('{work}', 'Work', NULL, false, '2001-01-01Z'), ('{old}', 'Old', NULL, true, '2001-01-01Z'),
                 ('{private}', 'Private', '{user1}', false, '2001-01-01Z');
               INSERT INTO context (id, title, color, archived, deleted, cef_profile_id) VALUES
                 ('{w1}', 'W1', '#111111', false, false, '{work}'), ('{w2}', 'W2', '#111111', true, false, '{work}'),
                 ('{w3}', 'W3', '#111111', false, true, '{work}');
               UPDATE context SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
               UPDATE cef_profile SET "new" = false, modified_columns = '{{}}', sent_to_server = true;)",
            fmt::arg("work", profile_work), fmt::arg("old", profile_old), fmt::arg("private", profile_private),
            fmt::arg("user1", user_1), fmt::arg("w1", ctx_w1), fmt::arg("w2", ctx_w2), fmt::arg("w3", ctx_w3)));
    }

    static std::string envelope(const char* name, const Json& args) {
        return json::dump(Json{{"name", name}, {"args", args}});
    }

    // Runs an internal mutation in one transaction, as the worker would.
    std::string run_internal(const mt::DbMutationInput& mutation) {
        // The mutation goes in as a typed value, without an envelope. The lambda hands the failure
        // on as its own result, which makes the transaction roll back; the refusal tests depend on
        // that.
        auto result =
            conn().transaction([&](connection::EmbeddedDbTransaction& tx) { return execute_mutation(tx, mutation); });
        return result ? "OK" : result.error().to_string();
    }

    // Runs the handler in one transaction through a recording executor
    // (committed only on success).
    std::string direct(const Handler& handler) {
        // Calls the handler without the dispatcher, so that its statements can be counted. The
        // recorder lives only inside the lambda, so its list is copied out before the return, also
        // when the handler failed.
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            RecordingExecutor recording(tx);
            auto result = handler(recording);
            m_sent = recording.heads();
            return result;
        });
        return done ? "OK" : done.error().to_string();
    }

    // The live and deleted profiles of one owner, with what the rules keep.
    std::string profiles_of(const char* user) {
        // A null `user` selects the anonymous owner: it becomes SQL NULL, which IS NOT DISTINCT
        // FROM matches and `=` would not. Expected strings must list the keys alphabetically (d,
        // deleted, name), not in SELECT order. Rows with equal created_at are ordered by name.
        return rows(
            fmt::format("SELECT name, is_default AS d, deleted FROM cef_profile "
                        "WHERE user_id IS NOT DISTINCT FROM {} ORDER BY created_at, name",
                        user ? fmt::format("'{}'::uuid", user) : std::string("NULL")));
    }

    std::string everything() {
        // Takes whole rows, sync columns included, so even a write that stores the same values
        // again is noticed if it touches modified_columns or sent_to_server. Other tables are not
        // covered.
        return rows("SELECT * FROM cef_profile ORDER BY id") + rows("SELECT * FROM context ORDER BY id");
    }

    std::string profile_of_context(const char* context) {
        return rows(fmt::format("SELECT cef_profile_id::text AS p FROM context WHERE id = '{}'", context));
    }

    std::string anonymous_default() {
        // A failed query and a missing default both give "none". That is no valid id, so a test
        // that goes on to use it fails on its own comparison.
        auto r = conn().query_optional_string(
            "SELECT id::text AS id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted");
        return r && *r ? **r : std::string("none");
    }

    // Heads of the statements sent by the latest direct() call; each call replaces them.
    std::vector<std::string> m_sent;
};

TEST_F(CefProfilesTest, NamesAreTrimmedAndCountedInCharacters) {
    // Each letter takes two bytes in UTF-8, so these 30 characters are 60 bytes; a limit counted
    // in bytes would refuse them.
    const std::string cyrillic_30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "Я";
        return s;
    }();
    // The same limit with three bytes a character: 30 characters, 90 bytes.
    const std::string three_byte_30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "日";
        return s;
    }();
    const std::string name_error = "cef_profile.invalid_name: name must contain 1..=30 characters";
    struct Case {
        std::string name;
        std::string outcome;  // the stored name, or the error
    };
    // Names of white space alone trim to nothing and get the same error as "". The Cyrillic name
    // with one more letter has 31 characters and is refused, while the 90-byte name of 30 passes.
    const std::vector<Case> cases = {
        {"\t  Home \t ", "Home"},
        {"My  own\tprofile", "My  own\tprofile"},
        {"\u3000", name_error},
        {"\u00A0 \u00A0", name_error},
        {"", name_error},
        {"\u2003Travel\u3000", "Travel"},
        {cyrillic_30, cyrillic_30},
        {cyrillic_30 + "Я", name_error},
        {three_byte_30, three_byte_30},
        {std::string(31, 'x'), name_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case leaves its row behind, and each case uses the same id. The delete must
        // come before the snapshot, or the comparison after a refusal would see it as a change.
        exec("DELETE FROM cef_profile WHERE id = '" + std::string(profile_new) + "'");
        const auto before = everything();
        const auto outcome = run(envelope("cefProfile.create", {{"id", profile_new}, {"name", c.name}}));
        // `c.outcome` serves both branches, so a wrong verdict fails either way: a bad name that
        // was accepted would have to be stored as the error text, and a good name that was refused
        // would have to equal its error.
        if (outcome == "OK") {
            EXPECT_EQ(
                rows(fmt::format("SELECT name, is_default, user_id FROM cef_profile WHERE id = '{}'", profile_new)),
                json::dump(Json::array({Json{{"is_default", false}, {"name", c.outcome}, {"user_id", nullptr}}})));
        } else {
            EXPECT_EQ(outcome, c.outcome);
            EXPECT_EQ(everything(), before);
        }
    }
}

TEST_F(CefProfilesTest, NamesAreUniqueIgnoringCaseAmongTheOwnersLiveProfiles) {
    struct Case {
        const char* owner;
        const char* name;
        const char* outcome;
    };
    // The two owners have profiles of different names, so each "OK" shows that a name blocks only
    // within its own owner. "default" collides with the seeded "Default".
    const std::vector<Case> cases = {
        {nullptr, "wORK", "cef_profile.duplicate_name"},
        {nullptr, "default", "cef_profile.duplicate_name"},
        {nullptr, "Private", "OK"},  // user 1's
        {user_1, "work", "OK"},      // the anonymous owner's, while user 1 is signed in
        {nullptr, "OLD", "OK"},      // soft-deleted
        {user_1, "PRIVATE", "cef_profile.duplicate_name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.owner ? c.owner : "anonymous") + " " + c.name);
        exec("DELETE FROM cef_profile WHERE id = '" + std::string(profile_new) + "'");
        // Set for each case, null included, so that user 1 does not stay signed in for a later
        // anonymous case.
        set_owner(c.owner);
        const auto before = everything();
        EXPECT_EQ(run(envelope("cefProfile.create", {{"id", profile_new}, {"name", c.name}})), c.outcome);
        if (std::string_view(c.outcome) != "OK") {
            EXPECT_EQ(everything(), before);
        }
    }
}

TEST_F(CefProfilesTest, RenameChecksTheOtherProfilesOnly) {
    // After the trim the new name equals the old one apart from case. The check leaves out the
    // renamed profile itself; without that, this rename would be reported as a duplicate.
    EXPECT_EQ(run(envelope("cefProfile.update", {{"id", profile_work}, {"name", " WORK "}})), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT name FROM cef_profile WHERE id = '{}'", profile_work)), R"([{"name":"WORK"}])");
    EXPECT_EQ(run(envelope("cefProfile.update", {{"id", profile_work}, {"name", "default"}})),
              "cef_profile.duplicate_name");
    // The only other "Old" is soft-deleted, so the name is free.
    EXPECT_EQ(run(envelope("cefProfile.update", {{"id", profile_work}, {"name", "old"}})), "OK");
    // Old and the renamed profile share one created_at, so the name decides their order; Default
    // was created later and comes last.
    EXPECT_EQ(profiles_of(nullptr),
              R"([{"d":false,"deleted":true,"name":"Old"},{"d":false,"deleted":false,"name":"old"},)"
              R"({"d":true,"deleted":false,"name":"Default"}])");
}

TEST_F(CefProfilesTest, IdsAreReportedUnderTheLabelOfTheirStep) {
    // Braces and upper case together: a valid form of the id that differs from the stored text in
    // every way the parser should accept.
    const std::string braced = "{" + upper_case(profile_work) + "}";
    struct Case {
        std::string envelope;
        const char* owner;
        std::string outcome;
    };
    // The JSON key is "id" in all three mutations, but update and setDefault report it as
    // cefProfileId, because they resolve it through require_profile_for_owner; create reports it
    // as id. The braced id must end in owner_mismatch: that error is reached only after the id was
    // parsed and its row found.
    const std::vector<Case> cases = {
        {envelope("cefProfile.create", {{"id", ""}, {"name", "X"}}), nullptr, "id must be a non-empty string"},
        {envelope("cefProfile.create", {{"id", "nope"}, {"name", "X"}}), nullptr, "cef_profile.invalid_id: invalid id"},
        {envelope("cefProfile.create", {{"id", std::string(" ") + profile_new}, {"name", "X"}}), nullptr,
         "cef_profile.invalid_id: invalid id"},
        // The id is checked before the name.
        {envelope("cefProfile.create", {{"id", "nope"}, {"name", ""}}), nullptr, "cef_profile.invalid_id: invalid id"},
        {envelope("cefProfile.update", {{"id", ""}, {"name", "X"}}), nullptr,
         "cefProfileId must be a non-empty string"},
        {envelope("cefProfile.update", {{"id", "nope"}, {"name", "X"}}), nullptr,
         "cef_profile.invalid_id: invalid cefProfileId"},
        {envelope("cefProfile.setDefault", {{"id", ""}}), nullptr, "cefProfileId must be a non-empty string"},
        {envelope("cefProfile.setDefault", {{"id", "nope"}}), nullptr, "cef_profile.invalid_id: invalid cefProfileId"},
        {envelope("cefProfile.setDefault", {{"id", profile_new}}), nullptr, "cef_profile.not_found"},
        {envelope("cefProfile.setDefault", {{"id", profile_old}}), nullptr, "cef_profile.not_found"},
        {envelope("cefProfile.update", {{"id", profile_private}, {"name", "X"}}), nullptr,
         "cef_profile.owner_mismatch"},
        {envelope("cefProfile.update", {{"id", profile_work}, {"name", "X"}}), user_1, "cef_profile.owner_mismatch"},
        // The profile is found before the name is looked at.
        {envelope("cefProfile.update", {{"id", profile_new}, {"name", ""}}), nullptr, "cef_profile.not_found"},
        {envelope("cefProfile.update", {{"id", profile_work}, {"name", " "}}), nullptr,
         "cef_profile.invalid_name: name must contain 1..=30 characters"},
        // Another form of the same id names the same profile.
        {envelope("cefProfile.update", {{"id", braced}, {"name", "X"}}), user_1, "cef_profile.owner_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        set_owner(c.owner);
        const auto before = everything();
        EXPECT_EQ(run(c.envelope), c.outcome);
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(CefProfilesTest, AnIdInAnotherFormIsStoredAsTheDatabaseWritesIt) {
    // One row is addressed in three forms: created with the braced one, renamed with the
    // upper-case one and read with the lower-case one. The rename would end in not_found if the
    // forms were not brought together.
    const std::string braced = "{" + upper_case(profile_new) + "}";
    ASSERT_EQ(run(envelope("cefProfile.create", {{"id", braced}, {"name", "Home"}})), "OK");
    ASSERT_EQ(run(envelope("cefProfile.update", {{"id", upper_case(profile_new)}, {"name", "House"}})), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT name FROM cef_profile WHERE id = '{}'", profile_new)), R"([{"name":"House"}])");
}

TEST_F(CefProfilesTest, SetDefaultLeavesExactlyOneLiveDefault) {
    ASSERT_EQ(run(envelope("cefProfile.setDefault", {{"id", profile_work}})), "OK");
    // Looking for any live default, not just at Work, also proves that the old default was
    // cleared: a second one would add a row to the result.
    EXPECT_EQ(rows("SELECT id::text AS id FROM cef_profile WHERE user_id IS NULL AND is_default AND NOT deleted"),
              json::dump(Json::array({Json{{"id", profile_work}}})));
    // The fixture left this list empty, so it holds just what setDefault wrote.
    EXPECT_EQ(rows(fmt::format("SELECT modified_columns AS m FROM cef_profile WHERE id = '{}'", profile_work)),
              R"([{"m":["is_default"]}])");

    // Again on the default: both statements change nothing.
    exec("UPDATE cef_profile SET modified_columns = '{}', sent_to_server = true");
    const auto before = everything();
    ASSERT_EQ(direct([](auto& e) { return set_default_profile(e, mt::IdMutationArgs{profile_work}); }), "OK");
    // Four statements mean the handler does not return early for the current default. The equal
    // snapshots then show that both updates left the rows alone, including the sync columns reset
    // above.
    EXPECT_EQ(m_sent.size(), 4u);  // owner, profile, clear, set
    EXPECT_EQ(everything(), before);

    // Other owners keep their defaults.
    EXPECT_EQ(profiles_of(user_1),
              R"([{"d":false,"deleted":false,"name":"Private"},{"d":true,"deleted":false,"name":"One"}])");
}

TEST_F(CefProfilesTest, EnsureDefaultFindsPromotesOrCreates) {
    struct Case {
        const char* title;
        std::vector<std::pair<const char*, bool>> profiles;  // name, default, in creation order
        std::string expected;                                // profiles afterwards
        bool returns_first;                                  // the result is the first seeded profile
    };
    const std::vector<Case> cases = {
        {"none: creates", {}, R"([{"d":true,"deleted":false,"name":"Default"}])", false},
        {"named like the default in other case: promoted",
         {{"dEFAULT", false}, {"Work", false}},
         R"([{"d":true,"deleted":false,"name":"dEFAULT"},{"d":false,"deleted":false,"name":"Work"}])",
         true},
        {"another name: left alone",
         {{"Work", false}},
         R"([{"d":false,"deleted":false,"name":"Work"},{"d":true,"deleted":false,"name":"Default"}])",
         false},
        {"a default: found", {{"Mine", true}}, R"([{"d":true,"deleted":false,"name":"Mine"}])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        exec(fmt::format("DELETE FROM cef_profile WHERE user_id = '{}'", user_3));
        std::string first;
        int minute = 0;
        for (const auto& [name, is_default] : c.profiles) {
            // The counter gives both the id and the creation minute: the second profile gets an id
            // ending in 0301 and is created at 00:01. Distinct times keep the creation order
            // definite for profiles_of.
            const std::string id = fmt::format("bbbbbbbb-0000-4000-8000-0000000003{:02}", minute);
            if (first.empty()) first = id;
            exec(
                fmt::format("INSERT INTO cef_profile (id, name, is_default, user_id, created_at) "
                            "VALUES ('{}', '{}', {}, '{}', '2001-01-01 00:{:02}Z')",
                            id, name, is_default, user_3, minute));
            ++minute;
        }
        std::string returned;
        ASSERT_EQ(direct([&](auto& e) -> Result<void> {
                      // BC_TRY returns a failure from the lambda, so direct() reports its text and
                      // the assertion prints it.
                      returned = BC_TRY(ensure_default_cef_profile(e, user_3));
                      return {};
                  }),
                  "OK");
        EXPECT_EQ(profiles_of(user_3), c.expected);
        const auto stored = rows(fmt::format(
            "SELECT id::text AS id FROM cef_profile WHERE user_id = '{}' AND is_default AND NOT deleted", user_3));
        // Compares with an array of one element, so it checks two things: the owner has exactly
        // one live default, and the returned id is that row's id as the database writes it.
        EXPECT_EQ(stored, json::dump(Json::array({Json{{"id", returned}}})));
        if (c.returns_first) {
            EXPECT_EQ(returned, first);
        }

        // Called again at once: found, nothing written.
        const auto before = everything();
        std::string again;
        ASSERT_EQ(direct([&](auto& e) -> Result<void> {
                      again = BC_TRY(ensure_default_cef_profile(e, user_3));
                      return {};
                  }),
                  "OK");
        EXPECT_EQ(again, returned);
        // One statement is the lookup of the live default; a second would mean that the call went
        // on to promote or create.
        EXPECT_EQ(m_sent.size(), 1u);
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(CefProfilesTest, EnsureDefaultNamesTheDefaultInTheGivenLocale) {
    std::string returned;
    ASSERT_EQ(direct([&](auto& e) -> Result<void> {
                  returned = BC_TRY(ensure_default_cef_profile(e, user_3, bc::types::locale::AppLocale::Ru));
                  return {};
              }),
              "OK");
    EXPECT_EQ(profiles_of(user_3), R"([{"d":true,"deleted":false,"name":"По умолчанию"}])");
    // The promotion compares in the database's lower(): Cyrillic too.
    exec(fmt::format("UPDATE cef_profile SET is_default = false, name = 'ПО УМОЛЧАНИЮ' WHERE id = '{}'", returned));
    std::string promoted;
    // With is_default cleared, the lookup finds nothing and the promotion has to match by name.
    // Getting the same id back proves that no second profile was made, and the name keeps its
    // upper case.
    ASSERT_EQ(direct([&](auto& e) -> Result<void> {
                  promoted = BC_TRY(ensure_default_cef_profile(e, user_3, bc::types::locale::AppLocale::Ru));
                  return {};
              }),
              "OK");
    EXPECT_EQ(promoted, returned);
    EXPECT_EQ(profiles_of(user_3), R"([{"d":true,"deleted":false,"name":"ПО УМОЛЧАНИЮ"}])");
}

TEST_F(CefProfilesTest, RemovalMovesEveryContextOfTheOwnerToTheDefault) {
    struct Case {
        const char* title;
        bool synced;
        const char* remains;  // the profile's row afterwards
    };
    const std::vector<Case> cases = {
        {"never sent: gone", false, "[]"},
        {"synced: kept as deleted", true, R"([{"deleted":true}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The previous case has removed Work and moved its contexts, so each case starts again
        // from the full seed.
        SetUp();
        // The fixture marks Work as synced. Setting "new" back makes it a profile that was never
        // sent, which the delete removes outright instead of keeping as a soft-deleted row.
        if (!c.synced) exec(fmt::format("UPDATE cef_profile SET \"new\" = true WHERE id = '{}'", profile_work));
        // Read before the removal, so the contexts are compared with the default that existed
        // already, not with one made on the way.
        const std::string fallback = anonymous_default();
        ASSERT_EQ(run_internal(mt::DbMutationInput(mt::RemoveCefProfile{profile_work})), "OK");
        for (const char* context : {ctx_w1, ctx_w2, ctx_w3}) {
            SCOPED_TRACE(context);
            EXPECT_EQ(profile_of_context(context), json::dump(Json::array({Json{{"p", fallback}}})));
        }
        EXPECT_EQ(rows(fmt::format("SELECT deleted FROM cef_profile WHERE id = '{}'", profile_work)), c.remains);
        // The move changes only the profile of a context: the archived one stays archived and the
        // deleted one stays deleted.
        EXPECT_EQ(rows(fmt::format("SELECT archived, deleted FROM context WHERE id IN ('{}', '{}') ORDER BY id", ctx_w2,
                                   ctx_w3)),
                  R"([{"archived":true,"deleted":false},{"archived":false,"deleted":true}])");
    }
}

TEST_F(CefProfilesTest, RemovalRefusalsChangeNothing) {
    struct Case {
        std::string id;
        const char* owner;
        const char* outcome;
    };
    const std::string fallback = anonymous_default();
    // The same refusal is tried on both owners' defaults, each under its own owner. The padded id
    // shows that an id is not trimmed, unlike a name. Work under user 1 fails on the owner, so a
    // profile of someone else is not touched even though it could be removed by its owner.
    const std::vector<Case> cases = {
        {fallback, nullptr, "cef_profile.default_cannot_be_removed"},
        {std::string(" ") + profile_work + " ", nullptr, "cef_profile.invalid_id: invalid cefProfileId"},
        {"", nullptr, "cefProfileId must be a non-empty string"},
        {profile_work, user_1, "cef_profile.owner_mismatch"},
        {profile_old, nullptr, "cef_profile.not_found"},
        {profile_1, user_1, "cef_profile.default_cannot_be_removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        set_owner(c.owner);
        const auto before = everything();
        EXPECT_EQ(run_internal(mt::DbMutationInput(mt::RemoveCefProfile{c.id})), c.outcome);
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(CefProfilesTest, AFailedRemovalKeepsTheContextsAndMakesNoDefault) {
    // User 3 has no default yet, so the removal first creates one.
    constexpr const char* profile_u3 = "bbbbbbbb-0000-4000-8000-000000000031";
    constexpr const char* ctx_u3 = "c0000000-0000-4000-8000-000000000031";
    // The trigger makes the last step of the removal fail, after the default was created and the
    // context moved, so there is earlier work to roll back. PostgreSQL fires triggers of one kind
    // in name order; the "a_" prefix puts this one ahead of those that sort later.
    exec(fmt::format(
        R"(INSERT INTO cef_profile (id, name, user_id) VALUES ('{p}', 'Work', '{u}');
           INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{c}', 'U3', '#111111', '{u}', '{p}');
           CREATE FUNCTION test_refuse_profile_delete() RETURNS trigger LANGUAGE plpgsql AS
             $$ BEGIN RAISE EXCEPTION 'profile delete refused'; END $$;
           CREATE TRIGGER a_test_refuse_profile_delete BEFORE DELETE ON cef_profile
             FOR EACH ROW EXECUTE FUNCTION test_refuse_profile_delete();)",
        fmt::arg("p", profile_u3), fmt::arg("u", user_3), fmt::arg("c", ctx_u3)));
    set_owner(user_3);
    const auto before = everything();
    const auto outcome = run_internal(mt::DbMutationInput(mt::RemoveCefProfile{profile_u3}));
    // `rfind` with position 0 tests for a prefix.
    EXPECT_EQ(outcome.rfind("failed to execute embedded DB mutation SQL: ", 0), 0u) << outcome;
    // The other writes of the removal can fail under the same prefix, so the trigger's own text is
    // needed to show that the delete was the step that failed.
    EXPECT_NE(outcome.find("profile delete refused"), std::string::npos) << outcome;
    EXPECT_EQ(everything(), before);
    // Without the rollback, the newly created default would be listed beside Work.
    EXPECT_EQ(profiles_of(user_3), R"([{"d":false,"deleted":false,"name":"Work"}])");
}

TEST(CefProfileNames, NormalizeKeepsInnerSpaceAndRefusesOnlyByLength) {
    // Unicode spaces and ASCII ones are mixed at the ends and all go, while the two spaces between
    // the letters stay.
    EXPECT_EQ(normalize_name("\u205F a  b \u2029").value(), "a  b");
    // U+0085 is a control character that Unicode counts as White_Space, so the name trims to
    // nothing and fails on its length.
    EXPECT_EQ(normalize_name("\u0085").error().to_string(),
              "cef_profile.invalid_name: name must contain 1..=30 characters");
}

}  // namespace
}  // namespace bc::plugins::db::mutations::cef_profiles_test
