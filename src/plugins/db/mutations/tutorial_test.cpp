/*
 * Sends tutorial mutations as JSON envelopes to a database fixture, then compares the reply text
 * and the stored rows of user_tutorial_state with expected text. The free helpers build the
 * envelopes, and the fixture adds a whole-table snapshot, a hard wipe and a switch that makes rows
 * look already synced. The current owner and the rows outlive a single request. A test therefore
 * signs in the owner that its next envelope expects, and the looping tests either wipe the table
 * per case or compare against a snapshot taken beforehand.
 */
#include "plugins/db/mutations/tutorial.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// A null pointer stands for the anonymous owner and has to become JSON null. Other text goes
// through unchanged, so a test can also send an id in upper case.
Json tutorial_owner_arg(const char* owner) { return owner ? Json(owner) : Json(nullptr); }

// The revision is Json and not int so that cases can send values the reader must refuse, such as
// 1.5 or 2147483648.
Json tutorial_step(std::string key, Json revision) {
    return Json{{"stepKey", std::move(key)}, {"revision", std::move(revision)}};
}

std::string tutorial_complete_envelope(Json owner, Json steps) {
    return Json{{"name", "tutorial.completeSteps"},
                {"args", Json{{"expectedOwnerId", std::move(owner)}, {"steps", std::move(steps)}}}}
        .dump();
}

// A nullptr or character pointer picks this overload, because a pointer conversion outranks the
// user-defined one to Json. The call inside passes a Json and so reaches the overload above
// instead of recursing.
std::string tutorial_complete_envelope(const char* owner, Json steps) {
    return tutorial_complete_envelope(tutorial_owner_arg(owner), std::move(steps));
}

std::string tutorial_set_enabled_envelope(const char* owner, bool enabled) {
    return Json{{"name", "tutorial.setEnabled"},
                {"args", Json{{"expectedOwnerId", tutorial_owner_arg(owner)}, {"enabled", enabled}}}}
        .dump();
}

std::string tutorial_reset_envelope(const char* owner) {
    return Json{{"name", "tutorial.reset"}, {"args", Json{{"expectedOwnerId", tutorial_owner_arg(owner)}}}}.dump();
}

// Makes distinct keys s000, s001 and so on, each at revision 1, so 101 steps exceed the limit by
// number alone and not through a bad or repeated key.
Json tutorial_steps(std::size_t count) {
    Json steps = Json::array();
    for (std::size_t i = 0; i < count; ++i) steps.push_back(tutorial_step(fmt::format("s{:03}", i), 1));
    return steps;
}

// One table holds two kinds of row. A step is stored under "step:" plus its key with a revision
// and a null flag; the settings row has the key "settings", the flag and a null revision.
class TutorialTest : public CanvasFixture {
protected:
    // Every row, without the bookkeeping columns.
    std::string state() {
        // The sort makes the text comparable: anonymous rows first, then by owner and key. The
        // short aliases appear in alphabetical order in the JSON, which is why the expected texts
        // read d, e, k, r, u.
        return rows(
            "SELECT user_id AS u, state_key AS k, completed_revision AS r, enabled AS e, deleted AS d "
            "FROM user_tutorial_state ORDER BY user_id NULLS FIRST, state_key");
    }
    // Gone for real, whatever the sync state.
    void clear() {
        // SET LOCAL ends with the transaction, so the bypass covers this delete and the mutations
        // that follow run with the triggers in force again.
        exec("BEGIN; SET LOCAL electric.bypass_triggers = 'true'; DELETE FROM user_tutorial_state; COMMIT");
    }
    // As if the server had taken every row: a delete then only marks it.
    void mark_sent() {
        // Applies to the rows of every owner, so a bystander's rows are in the sent state too when
        // a case resets one owner.
        exec("UPDATE user_tutorial_state SET \"new\" = false, modified_columns = '{}', sent_to_server = true");
    }
    // The key is the stored one, prefix included, as in "step:intro". If no id comes back, the
    // expectation records the failure and the empty text lets the test run on.
    std::string id_of(const char* owner, const std::string& key) {
        auto id = tutorial::state_id(owner ? std::optional<std::string_view>(owner) : std::nullopt, key);
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
};

TEST_F(TutorialTest, RowIdsAreNameBasedOnOwnerAndKey) {
    // The ids are pinned as literals because stored rows carry them. With another derivation, an
    // existing owner and key would get a new id and run into the unique key, as the last test in
    // this file shows.
    EXPECT_EQ(id_of(nullptr, "settings"), "4a25b9c6-a805-56a4-b169-b3e468f3bbc6");
    EXPECT_EQ(id_of(user_1, "settings"), "0bd80d7f-d665-580d-8180-2eff71b32f87");
    EXPECT_EQ(id_of(nullptr, "step:intro"), "57a97fcd-fe96-5fa0-8714-059c4595477a");

    // The same three ids must come out of the mutations themselves, which shows that they store
    // what state_id computes and that the step key gains its "step:" prefix on the way.
    ASSERT_EQ(run(tutorial_complete_envelope(nullptr, Json::array({tutorial_step("intro", 2)}))), "OK");
    ASSERT_EQ(run(tutorial_set_enabled_envelope(nullptr, true)), "OK");
    // The envelope's expected owner must equal the current one, so the sign-in has to come before
    // the request for user_1.
    set_owner(user_1);
    ASSERT_EQ(run(tutorial_set_enabled_envelope(user_1, false)), "OK");
    EXPECT_EQ(rows("SELECT id, user_id AS u, state_key AS k FROM user_tutorial_state ORDER BY id"),
              fmt::format(R"([{{"id":"0bd80d7f-d665-580d-8180-2eff71b32f87","k":"settings","u":"{}"}},)"
                          R"({{"id":"4a25b9c6-a805-56a4-b169-b3e468f3bbc6","k":"settings","u":null}},)"
                          R"({{"id":"57a97fcd-fe96-5fa0-8714-059c4595477a","k":"step:intro","u":null}}])",
                          user_1));
}

// Each case pairs a current owner with an envelope and the exact error text. An unchanged snapshot
// after the reply shows that the refusal left no partial write.
TEST_F(TutorialTest, RefusedRequestsWriteNothing) {
    struct Case {
        const char* name;
        const char* owner;  // the current owner
        std::string envelope;
        std::string error;
    };
    // Length is counted in bytes and tested before the characters. An empty key and one of 257
    // bytes fail here, while a single two-byte letter passes the length test and fails on its
    // characters.
    const std::string length_error = "stepKey must contain between 1 and 256 ASCII characters";
    const std::string character_error = "stepKey may contain only ASCII letters, digits, '.', '_' and '-'";
    const std::string owner_error = "tutorial owner changed before mutation execution";
    // The table also fixes the order of the checks. Unreadable arguments fail first, with the
    // "READ:" prefix; 2147483648 is one more than an i32 holds. Then the steps are checked in
    // sequence: "ok" at revision 0 followed by an empty key reports the revision. The owner comes
    // last, so an empty key sent for the wrong owner still reports the key length.
    const std::vector<Case> cases = {
        {"no steps", nullptr, tutorial_complete_envelope(nullptr, Json::array()),
         "steps must contain between 1 and 100 items"},
        {"101 steps", nullptr, tutorial_complete_envelope(nullptr, tutorial_steps(101)),
         "steps must contain between 1 and 100 items"},
        {"a key of 257 bytes", nullptr,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step(std::string(257, 'k'), 1)})), length_error},
        {"an empty key", nullptr, tutorial_complete_envelope(nullptr, Json::array({tutorial_step("", 1)})),
         length_error},
        {"a key of one two-byte letter", nullptr,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("\u00e9", 1)})), character_error},
        {"a key with a space", nullptr, tutorial_complete_envelope(nullptr, Json::array({tutorial_step("a b", 1)})),
         character_error},
        {"a non-ASCII letter after ASCII ones", nullptr,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step(std::string(100, 'k') + "\u0436\u0436", 1)})),
         character_error},
        {"the first bad step decides", nullptr,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("ok", 0), tutorial_step("", 1)})),
         "revision must be positive"},
        {"a bad step after good ones", nullptr,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("a", 1), tutorial_step("b", 1),
                                                          tutorial_step("c!", 1)})),
         character_error},
        {"a negative revision", nullptr, tutorial_complete_envelope(nullptr, Json::array({tutorial_step("ok", -3)})),
         "revision must be positive"},
        {"a revision of 1.5", nullptr, tutorial_complete_envelope(nullptr, Json::array({tutorial_step("ok", 1.5)})),
         "READ: invalid type: floating point `1.5`, expected i32"},
        {"a revision of 2^31", nullptr,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("ok", 2147483648LL)})),
         "READ: invalid value: integer `2147483648`, expected i32"},
        {"steps are checked before the owner", user_1,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("", 1)})), length_error},
        {"anonymous expected while a user is signed in", user_1,
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("ok", 1)})), owner_error},
        {"the user in upper case", user_1,
         tutorial_complete_envelope(upper_case(user_1).c_str(), Json::array({tutorial_step("ok", 1)})), owner_error},
        {"a user expected while anonymous", nullptr,
         tutorial_complete_envelope(user_1, Json::array({tutorial_step("ok", 1)})), owner_error},
        {"another user", user_2, tutorial_complete_envelope(user_1, Json::array({tutorial_step("ok", 1)})),
         owner_error},
        {"setEnabled for another owner", user_1, tutorial_set_enabled_envelope(nullptr, false), owner_error},
        {"reset for another owner", user_1, tutorial_reset_envelope(nullptr), owner_error},
        {"reset of a user in upper case", user_1, tutorial_reset_envelope(upper_case(user_1).c_str()), owner_error},
        {"completeSteps without expectedOwnerId", nullptr,
         R"({"name":"tutorial.completeSteps","args":{"steps":[{"stepKey":"ok","revision":1}]}})",
         "READ: missing field `expectedOwnerId`"},
        {"setEnabled without expectedOwnerId", nullptr, R"({"name":"tutorial.setEnabled","args":{"enabled":true}})",
         "READ: missing field `expectedOwnerId`"},
        {"reset without expectedOwnerId", nullptr, R"({"name":"tutorial.reset","args":{}})",
         "READ: missing field `expectedOwnerId`"},
    };
    // Stored rows of both owners, which no refused request may touch.
    ASSERT_EQ(run(tutorial_complete_envelope(nullptr, Json::array({tutorial_step("ok", 7)}))), "OK");
    // The stored flag is true while the setEnabled request for another owner asks for false, so a
    // write that slipped through would show in the snapshot.
    ASSERT_EQ(run(tutorial_set_enabled_envelope(nullptr, true)), "OK");
    set_owner(user_1);
    ASSERT_EQ(run(tutorial_complete_envelope(user_1, Json::array({tutorial_step("ok", 7)}))), "OK");
    ASSERT_EQ(run(tutorial_set_enabled_envelope(user_1, true)), "OK");
    // Taken once for the whole table of cases. If a case did write, the comparisons after it would
    // fail as well, so the first failing trace is the one to look at.
    const std::string before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The owner set by the previous case is still in force, so it is set again here; nullptr
        // returns to anonymous.
        set_owner(c.owner);
        EXPECT_EQ(run(c.envelope), c.error);
        EXPECT_EQ(state(), before);
    }
}

// The result is the maximum of the stored revision and those in the request. Revisions 2, 5 and 3
// on an empty table give 5, 2 and 5 over a stored 7 leave 7, and 9 over a stored 3 gives 9.
TEST_F(TutorialTest, CompletionsKeepTheGreatestRevision) {
    struct Case {
        const char* name;
        std::optional<int> stored;  // revision of step "s" before
        Json steps;
        std::string state;
    };
    // The longest key that is accepted. The limit applies to the key as sent: with the five
    // characters of "step:" in front, the stored key has 261.
    const std::string key_256(256, 'K');
    const std::vector<Case> cases = {
        {"first completion", std::nullopt, Json::array({tutorial_step("s", 4)}),
         R"([{"d":false,"e":null,"k":"step:s","r":4,"u":null}])"},
        {"the same key twice keeps the greater", std::nullopt,
         Json::array({tutorial_step("s", 2), tutorial_step("s", 5), tutorial_step("s", 3)}),
         R"([{"d":false,"e":null,"k":"step:s","r":5,"u":null}])"},
        {"a stored higher revision stays", 7, Json::array({tutorial_step("s", 2), tutorial_step("s", 5)}),
         R"([{"d":false,"e":null,"k":"step:s","r":7,"u":null}])"},
        {"a higher revision rises", 3, Json::array({tutorial_step("s", 9)}),
         R"([{"d":false,"e":null,"k":"step:s","r":9,"u":null}])"},
        {"the largest revision", std::nullopt, Json::array({tutorial_step("s", 2147483647)}),
         R"([{"d":false,"e":null,"k":"step:s","r":2147483647,"u":null}])"},
        {"keys differing in case are two steps", std::nullopt,
         Json::array({tutorial_step("s", 1), tutorial_step("S", 2)}),
         R"([{"d":false,"e":null,"k":"step:S","r":2,"u":null},{"d":false,"e":null,"k":"step:s","r":1,"u":null}])"},
        {"a key of 256 bytes and every allowed byte", std::nullopt,
         Json::array({tutorial_step(key_256, 1), tutorial_step("Az09._-", 1)}),
         R"([{"d":false,"e":null,"k":"step:Az09._-","r":1,"u":null},{"d":false,"e":null,"k":"step:)" + key_256 +
             R"(","r":1,"u":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the wipe, the maximum would carry over from case to case, since most of them use
        // the same step "s".
        clear();
        // The earlier revision is stored through the mutation itself, so the case then meets a row
        // of the usual shape. An empty optional leaves the table empty.
        if (c.stored) {
            ASSERT_EQ(run(tutorial_complete_envelope(nullptr, Json::array({tutorial_step("s", *c.stored)}))), "OK");
        }
        EXPECT_EQ(run(tutorial_complete_envelope(nullptr, c.steps)), "OK");
        EXPECT_EQ(state(), c.state);
    }

    // The upper bound of a request: 100 steps pass where 101 are refused, and the count shows that
    // each became a row of its own.
    clear();
    ASSERT_EQ(run(tutorial_complete_envelope(nullptr, tutorial_steps(100))), "OK");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM user_tutorial_state WHERE user_id IS NULL AND NOT deleted"),
              R"([{"n":100}])");
}

// A reset deletes rows that were never sent and only marks those the server has. In both
// situations the old revision must stop counting, so that a completion at 1 is accepted after an
// earlier 3.
TEST_F(TutorialTest, AfterAResetALowerRevisionIsTakenWhetherTheRowWasRemovedOrMarked) {
    struct Case {
        const char* name;
        const char* owner;
        bool sent;  // the server has the rows, so the reset only marks them
        std::string after_reset;
    };
    const std::vector<Case> cases = {
        {"anonymous, never sent: removed", nullptr, false, "[]"},
        {"anonymous, sent: marked deleted", nullptr, true,
         R"([{"d":true,"k":"settings","r":null},{"d":true,"k":"step:intro","r":3}])"},
        {"a user, never sent: removed", user_1, false, "[]"},
        {"a user, sent: marked deleted", user_1, true,
         R"([{"d":true,"k":"settings","r":null},{"d":true,"k":"step:intro","r":3}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        // The row of user_2 is a bystander with the same step key. It shows that a reset and a new
        // completion stay within their owner.
        set_owner(user_2);
        ASSERT_EQ(run(tutorial_complete_envelope(user_2, Json::array({tutorial_step("intro", 4)}))), "OK");
        set_owner(c.owner);
        ASSERT_EQ(run(tutorial_complete_envelope(c.owner, Json::array({tutorial_step("intro", 3)}))), "OK");
        ASSERT_EQ(run(tutorial_set_enabled_envelope(c.owner, false)), "OK");
        // Has to stand after the writes above and before the reset, because the sync state at the
        // time of the reset decides between removing and marking.
        if (c.sent) mark_sent();
        // The anonymous owner is SQL NULL, which "=" would never match. The queries therefore use
        // IS NOT DISTINCT FROM, with either this NULL or a quoted uuid.
        const std::string owner_sql = c.owner ? fmt::format("'{}'::uuid", c.owner) : std::string("NULL");
        auto owned = [&] {
            return rows(
                "SELECT state_key AS k, completed_revision AS r, deleted AS d FROM user_tutorial_state "
                "WHERE user_id IS NOT DISTINCT FROM " +
                owner_sql + " ORDER BY state_key");
        };
        const std::string others_sql = fmt::format(
            "SELECT id, completed_revision AS r, deleted AS d FROM user_tutorial_state WHERE user_id = '{}'", user_2);
        const std::string others = rows(others_sql);

        ASSERT_EQ(run(tutorial_reset_envelope(c.owner)), "OK");
        EXPECT_EQ(owned(), c.after_reset);
        EXPECT_EQ(rows(others_sql), others);

        // For a sent row this meets the marked row that still holds revision 3. It must be brought
        // back with revision 1, not with the maximum of the two.
        ASSERT_EQ(run(tutorial_complete_envelope(c.owner, Json::array({tutorial_step("intro", 1)}))), "OK");
        // Revived or inserted anew, the row has the id derived from owner and key, so both paths
        // end in the same single row.
        EXPECT_EQ(rows("SELECT id, completed_revision AS r, deleted AS d FROM user_tutorial_state "
                       "WHERE state_key = 'step:intro' AND user_id IS NOT DISTINCT FROM " +
                       owner_sql),
                  fmt::format(R"([{{"d":false,"id":"{}","r":1}}])", id_of(c.owner, "step:intro")));
        EXPECT_EQ(rows(others_sql), others);
    }
}

// Unlike revisions, the flag has no ordering: the latest request wins, and repeating the same
// value is accepted.
TEST_F(TutorialTest, SettingsFollowEverySetAndComeBackAfterAReset) {
    // Compares the whole table, so it also fails if a set adds a second settings row instead of
    // changing the first.
    auto expect_enabled = [&](const char* flag) {
        EXPECT_EQ(state(), fmt::format(R"([{{"d":false,"e":{},"k":"settings","r":null,"u":null}}])", flag));
    };
    ASSERT_EQ(run(tutorial_set_enabled_envelope(nullptr, true)), "OK");
    expect_enabled("true");
    ASSERT_EQ(run(tutorial_set_enabled_envelope(nullptr, false)), "OK");
    expect_enabled("false");
    ASSERT_EQ(run(tutorial_set_enabled_envelope(nullptr, false)), "OK");
    expect_enabled("false");
    mark_sent();
    ASSERT_EQ(run(tutorial_reset_envelope(nullptr)), "OK");
    // The marked row keeps its last flag, false. The set that follows must both replace the flag
    // and clear the deleted mark.
    EXPECT_EQ(state(), R"([{"d":true,"e":false,"k":"settings","r":null,"u":null}])");
    ASSERT_EQ(run(tutorial_set_enabled_envelope(nullptr, true)), "OK");
    expect_enabled("true");
}

// Because ids are derived, a row can collide in two ways: it has the right id but a foreign owner
// or key, or it has the right owner and key under a different id. The first gives the mutation's
// own conflict text, the second the wrapped text of the unique constraint.
TEST_F(TutorialTest, AnIdHeldByAnotherOwnerOrKeyRefusesTheWholeRequest) {
    struct Case {
        const char* name;
        std::string seed;  // a row written by someone else, e.g. server sync
        std::string envelope;
        std::string error;
    };
    // The id that the anonymous step "b" is bound to get, so seeding it under another owner or key
    // forces the collision.
    const std::string b_id = id_of(nullptr, "step:b");
    const std::vector<Case> cases = {
        {"a step id held by another owner",
         fmt::format("INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision) "
                     "VALUES ('{}', '{}', 'step:b', 1)",
                     b_id, user_2),
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("a", 1), tutorial_step("b", 1)})),
         "tutorial progress deterministic id conflict"},
        {"a step id held by another key",
         fmt::format("INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision) "
                     "VALUES ('{}', NULL, 'step:other', 1)",
                     b_id),
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("a", 1), tutorial_step("b", 1)})),
         "tutorial progress deterministic id conflict"},
        {"the settings id held by another owner",
         fmt::format("INSERT INTO user_tutorial_state (id, user_id, state_key, enabled) VALUES ('{}', '{}', "
                     "'settings', true)",
                     id_of(nullptr, "settings"), user_2),
         tutorial_set_enabled_envelope(nullptr, false), "tutorial settings deterministic id conflict"},
        {"the owner's key under another id",
         fmt::format("INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision) "
                     "VALUES ('{}', NULL, 'step:b', 1)",
                     note_new),
         tutorial_complete_envelope(nullptr, Json::array({tutorial_step("a", 1), tutorial_step("b", 1)})),
         "failed to upsert tutorial progress: duplicate key value violates unique constraint "
         "\"user_tutorial_state_anonymous_key_unique\""},
        {"the owner's settings under another id",
         fmt::format("INSERT INTO user_tutorial_state (id, user_id, state_key, enabled) "
                     "VALUES ('{}', NULL, 'settings', true)",
                     note_new),
         tutorial_set_enabled_envelope(nullptr, false),
         "failed to upsert tutorial settings: duplicate key value violates unique constraint "
         "\"user_tutorial_state_anonymous_key_unique\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seeds reuse the same ids and keys, so one left from the previous case would make the
        // next insert fail.
        clear();
        exec(c.seed);
        // Taken after the seed, so the seeded row must survive unchanged too. The step requests
        // put the acceptable step "a" before "b", which would expose a write made before the
        // conflict was found.
        const std::string before = state();
        EXPECT_EQ(run(c.envelope), c.error);
        EXPECT_EQ(state(), before) << "step a is rolled back with the rest";
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
