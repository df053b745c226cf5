/*
 * Runs the ClaimLocalDataForUser mutation against a seeded database and checks how data without an
 * owner passes to the user who signs in. Profiles, contexts and their child rows change owner,
 * tutorial progress and consent are merged, and app_state gets the new owner. The SQL and the
 * expected JSON share placeholders such as {USER}, which claim_ids and with_row_ids replace with
 * ids. The fixture seeds an anonymous workspace; its claim() then runs setup, mutation and look
 * queries in one transaction and rolls it back, so several cases can start from the same rows.
 * Later tests commit a claim, send it as JSON, or check row parsing without a database.
 */
#include "plugins/db/mutations/account_claim.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/statistics_consent.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/tutorial.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// The user who signs in, and how sign-in may send the id.
inline constexpr const char* claim_user = "aaaaaaaa-0000-4000-8000-0000000000c3";
// The same id in upper case. Tests pass it in but expect the lower-case form back, both in
// app_state and in the tutorial and consent row ids derived from the user.
inline constexpr const char* claim_user_upper = "AAAAAAAA-0000-4000-8000-0000000000C3";

// Profiles: the user's, and the anonymous ones beside the migration's default.
inline constexpr const char* claim_user_work = "bbbbbbbb-0000-4000-8000-0000000000c1";
// Seeded as 'Work (2)', so that a clash on 'Work' cannot settle for the first free-looking suffix
// and has to move on to (3).
inline constexpr const char* claim_user_work2 = "bbbbbbbb-0000-4000-8000-0000000000c2";
// Has the same 30-character name as claim_anon_long, which forces a rename that must also shorten
// the name.
inline constexpr const char* claim_user_long = "bbbbbbbb-0000-4000-8000-0000000000c3";
inline constexpr const char* claim_anon_work = "bbbbbbbb-0000-4000-8000-0000000000a1";
inline constexpr const char* claim_anon_long = "bbbbbbbb-0000-4000-8000-0000000000a2";
// Seeded as 'Work (2)' and then marked deleted. It changes owner like the live profiles but keeps
// its name, even beside a live 'Work (2)' of the user.
inline constexpr const char* claim_anon_deleted = "bbbbbbbb-0000-4000-8000-0000000000a3";
// 30 characters, the 26th a space.
inline constexpr const char* claim_long_name = "Планирование квартала отд обзо";

// Fills in the fixed ids and the long name. The braces belong to the placeholder, so {A} does not
// match inside {AL} or {T_USER_A}. Braced text that is not listed must stay as it is: '{kept}' in
// the seed is a PostgreSQL array with one element, so no placeholder may take that name.
std::string claim_ids(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"{USER}", claim_user},
        {"{UW}", claim_user_work},
        {"{UW2}", claim_user_work2},
        {"{UL}", claim_user_long},
        {"{AW}", claim_anon_work},
        {"{AL}", claim_anon_long},
        {"{AD}", claim_anon_deleted},
        {"{LONG}", claim_long_name},
        {"{A}", ctx_a},
        {"{B}", ctx_b},
        {"{DEL}", ctx_del},
        {"{U2}", ctx_u2},
        {"{USER2}", user_2},
    };
    return replace_names(std::move(text), names);
}

// Puts "!" and the error text where the id would stand, so a failed derivation can be read in the
// SQL or the comparison instead of dereferencing an empty result.
std::string must(Result<std::string> id) { return id ? *id : "!" + id.error().to_string(); }

// The id texts of the tutorial and consent rows, as the handlers make them.
std::string with_row_ids(std::string text) {
    // Derived anew on each call, for the seed as well as for the expected JSON, so the tests rely
    // on the same owner and key giving the same id each time. A user row seeded under {T_USER_A}
    // is therefore the row the claim has to merge 'step:a' into.
    const std::pair<std::string, std::string> ids[] = {
        {"{T_ANON_SETTINGS}", must(tutorial::state_id(std::nullopt, "settings"))},
        {"{T_ANON_A}", must(tutorial::state_id(std::nullopt, "step:a"))},
        {"{T_ANON_B}", must(tutorial::state_id(std::nullopt, "step:b"))},
        {"{T_ANON_C}", must(tutorial::state_id(std::nullopt, "step:c"))},
        {"{T_USER_SETTINGS}", must(tutorial::state_id(claim_user, "settings"))},
        {"{T_USER_A}", must(tutorial::state_id(claim_user, "step:a"))},
        {"{T_USER_B}", must(tutorial::state_id(claim_user, "step:b"))},
        {"{T_USER_C}", must(tutorial::state_id(claim_user, "step:c"))},
        {"{C_ANON}", must(statistics_consent::consent_id(std::nullopt))},
        {"{C_USER}", must(statistics_consent::consent_id(claim_user))},
    };
    for (const auto& [name, id] : ids) text = replace_all(std::move(text), name, id);
    // Goes on to the fixed placeholders, so one text may mix both kinds, as in ('{T_USER_A}',
    // '{USER}', 'step:a', 5, NULL).
    return claim_ids(std::move(text));
}

// The anonymous workspace, on top of the canvas seed (contexts A live, B
// archived, DEL deleted): two more profiles and a deleted one, a chat and a
// usage row in A and DEL, tutorial rows and a consent. Written with the
// triggers bypassed so every row looks synced, with marks the adoption must
// keep.
constexpr const char* claim_workspace_sql = R"(
    BEGIN;
    SELECT set_config('electric.bypass_triggers', 'true', true);
    INSERT INTO cef_profile (id, name, user_id, is_default, created_at) VALUES
      ('{AW}', 'Work', NULL, false, '2000-01-01Z'),
      ('{AL}', '{LONG}', NULL, false, '2000-01-02Z'),
      ('{AD}', 'Work (2)', NULL, false, '2000-01-03Z');
    UPDATE cef_profile SET deleted = true WHERE id = '{AD}';
    INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) VALUES
      ('eeeeeeee-0000-4000-8000-0000000000a1', '{A}', 'eeeeeeee-0000-4000-8000-000000000001', 'Telegram',
       'auth', '1', 'Chat'),
      ('eeeeeeee-0000-4000-8000-0000000000d1', '{DEL}', 'eeeeeeee-0000-4000-8000-000000000001', 'Telegram',
       'auth', '1', 'Chat');
    INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES
      ('eeeeeeee-0000-4000-8000-0000000000a2', '{A}', 'context', '{A}', 'open', '2001-01-01Z'),
      ('eeeeeeee-0000-4000-8000-0000000000d2', '{DEL}', 'context', '{DEL}', 'open', '2001-01-01Z');
    INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision, enabled) VALUES
      ('{T_ANON_SETTINGS}', NULL, 'settings', NULL, false),
      ('{T_ANON_A}', NULL, 'step:a', 3, NULL),
      ('{T_ANON_B}', NULL, 'step:b', 5, NULL),
      ('{T_ANON_C}', NULL, 'step:c', 2, NULL);
    INSERT INTO statistics_consent (id, user_id, granted) VALUES ('{C_ANON}', NULL, false);
    UPDATE cef_profile SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                           updated_at = '2001-01-01Z';
    UPDATE context SET "new" = false, sent_to_server = true, modified_columns = '{kept}', updated_at = '2001-01-01Z';
    UPDATE messenger_added_chat SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                                    updated_at = '2001-01-01Z';
    UPDATE canvas_group SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                            updated_at = '2001-01-01Z';
    UPDATE canvas_app SET "new" = false, sent_to_server = true, modified_columns = '{kept}', updated_at = '2001-01-01Z';
    UPDATE canvas_split SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                            updated_at = '2001-01-01Z';
    UPDATE canvas_note SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                           updated_at = '2001-01-01Z';
    UPDATE canvas_file SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                           updated_at = '2001-01-01Z';
    UPDATE usage_event SET "new" = false, sent_to_server = true, modified_columns = '{kept}',
                           updated_at = '2001-01-01Z';
    UPDATE app_state SET active_context_id = '{A}';
    COMMIT;)";

// The user's own rows before signing in on this device.
constexpr const char* claim_user_rows_sql = R"(
    SELECT set_config('electric.bypass_triggers', 'true', true);
    INSERT INTO cef_profile (id, name, user_id, is_default, created_at) VALUES
      ('{UW}', 'work', '{USER}', true, '1999-01-01Z'),
      ('{UW2}', 'Work (2)', '{USER}', false, '1999-01-02Z'),
      ('{UL}', '{LONG}', '{USER}', false, '1999-01-03Z');
    INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision, enabled) VALUES
      ('{T_USER_SETTINGS}', '{USER}', 'settings', NULL, true),
      ('{T_USER_A}', '{USER}', 'step:a', 5, NULL),
      ('{T_USER_B}', '{USER}', 'step:b', 3, NULL);
    INSERT INTO statistics_consent (id, user_id, granted) VALUES ('{C_USER}', '{USER}', true);
    SELECT set_config('electric.bypass_triggers', 'false', true);)";

// The bookkeeping every row keeps through the claim, by table and id; the
// user's own profiles and one made inside the claim's transaction aside.
constexpr const char* claim_kept_sql = R"(
    SELECT t, id, m, u, d FROM (
      SELECT 'cef_profile' AS t, id, modified_columns AS m, updated_at AS u, deleted AS d FROM cef_profile
        WHERE id <> ALL (ARRAY['{UW}', '{UW2}', '{UL}']::uuid[]) AND created_at < now()
      UNION ALL SELECT 'context', id, modified_columns, updated_at, deleted FROM context
      UNION ALL SELECT 'messenger_added_chat', id, modified_columns, updated_at, deleted FROM messenger_added_chat
      UNION ALL SELECT 'canvas_group', id, modified_columns, updated_at, deleted FROM canvas_group
      UNION ALL SELECT 'canvas_app', id, modified_columns, updated_at, deleted FROM canvas_app
      UNION ALL SELECT 'canvas_split', id, modified_columns, updated_at, deleted FROM canvas_split
      UNION ALL SELECT 'canvas_note', id, modified_columns, updated_at, deleted FROM canvas_note
      UNION ALL SELECT 'canvas_file', id, modified_columns, updated_at, deleted FROM canvas_file
      UNION ALL SELECT 'usage_event', id, modified_columns, updated_at, deleted FROM usage_event
    ) AS kept ORDER BY t, id)";

// Every adopted child row: new and not sent.
constexpr const char* claim_children_marks_sql = R"(
    SELECT t, bool_and(n) AS n, bool_and(NOT s) AS unsent, count(*) AS c FROM (
      SELECT 'messenger_added_chat' AS t, "new" AS n, sent_to_server AS s, context_id FROM messenger_added_chat
      UNION ALL SELECT 'canvas_group', "new", sent_to_server, context_id FROM canvas_group
      UNION ALL SELECT 'canvas_app', "new", sent_to_server, context_id FROM canvas_app
      UNION ALL SELECT 'canvas_split', "new", sent_to_server, context_id FROM canvas_split
      UNION ALL SELECT 'canvas_note', "new", sent_to_server, context_id FROM canvas_note
      UNION ALL SELECT 'canvas_file', "new", sent_to_server, context_id FROM canvas_file
      UNION ALL SELECT 'usage_event', "new", sent_to_server, context_id FROM usage_event
    ) AS marks WHERE context_id IN ('{A}', '{B}', '{DEL}') GROUP BY t ORDER BY t)";

// Each of the seven child tables of the adopted contexts: all rows marked.
constexpr const char* claim_children_marked =
    R"([{"c":5,"n":true,"t":"canvas_app","unsent":true},{"c":1,"n":true,"t":"canvas_file","unsent":true},)"
    R"({"c":1,"n":true,"t":"canvas_group","unsent":true},{"c":4,"n":true,"t":"canvas_note","unsent":true},)"
    R"({"c":1,"n":true,"t":"canvas_split","unsent":true},{"c":2,"n":true,"t":"messenger_added_chat","unsent":true},)"
    R"({"c":2,"n":true,"t":"usage_event","unsent":true}])";

// Holds the seeded workspace and a capturing logger for each test. Tests that go through claim()
// leave the seed unchanged; a test that commits on its own sees its changes in later queries.
class AccountClaimTest : public CanvasFixture {
protected:
    void SetUp() override {
        // Must come first: the workspace rows point at contexts A and DEL, which the canvas seed
        // creates.
        CanvasFixture::SetUp();
        // The batch has its own BEGIN and COMMIT. Its set_config call is local to that
        // transaction, so the trigger bypass ends with the COMMIT and does not reach the claims
        // that follow.
        exec(with_row_ids(claim_workspace_sql));
        m_log = std::make_shared<log::testing::CaptureLogger>();
        // Installed after the seeding, so whatever the seed may log is not counted among a test's
        // warnings.
        log::testing::replace_logger(m_log, log::Level::Warn);
    }
    // Takes the capturing logger out again, so that code running after this test does not go on
    // writing to it.
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    // In one transaction that is rolled back: `setup`, the claim for `user`
    // through the dispatcher, then each look; or "FAILED: " and the error.
    std::vector<std::string> claim(const std::string& setup, const std::string& user,
                                   const std::vector<std::string>& looks) {
        std::vector<std::string> out;
        // Cleared first, so a claim that cannot even begin does not leave the snapshot of an
        // earlier one behind.
        m_kept_before.clear();
        auto tx = conn().begin();
        // Errors travel in the result itself. Callers compare the number of elements with the
        // number of looks and print the first element on a mismatch, which shows this text.
        if (!tx) return {"BEGIN: " + tx.error().to_string()};
        if (!setup.empty()) {
            // Runs in the claim's own transaction. A setup that turns the trigger bypass on must
            // turn it off again at its end, because the setting would otherwise still be on when
            // the claim starts.
            auto prepared = tx->execute_batch(with_row_ids(setup));
            // Does not stop here. PostgreSQL refuses further statements after an error in a
            // transaction, so the claim fails too and the caller finds this text in front.
            if (!prepared) out.push_back("SETUP: " + prepared.error().to_string());
        }
        // Taken after the setup, so only changes made by the claim can show up as a difference.
        // Profiles made by the claim stay out through created_at < now(): in PostgreSQL now() is
        // the start of the transaction, and a row created in it is not older than that.
        m_kept_before = migrations::testing::sql_rows(*tx, with_row_ids(claim_kept_sql));
        // Goes through the general dispatcher and not the handler, so the routing of this mutation
        // is covered as well. The user id is handed over as given, without any clean-up.
        auto done =
            execute_mutation(*tx, types::mutation::DbMutationInput(types::mutation::ClaimLocalDataForUser{user}));
        // The looks are skipped after a failure, so a refused claim without a setup gives exactly
        // one element.
        if (!done) {
            out.push_back("FAILED: " + done.error().to_string());
        } else {
            // Has to happen before the rollback, since the claim's writes are visible only inside
            // this transaction.
            for (const auto& look : looks) out.push_back(migrations::testing::sql_rows(*tx, with_row_ids(look)));
            m_kept_after = migrations::testing::sql_rows(*tx, with_row_ids(claim_kept_sql));
        }
        // Needed after success and failure alike, so that the next case starts from the seed.
        // EXPECT is used because the ASSERT macros return void and cannot stand in a function that
        // returns a value.
        auto rolled_back = tx->rollback();
        EXPECT_TRUE(rolled_back) << rolled_back.error().to_string();
        return out;
    }

    // Keeps only the Warn records, in the order they were logged, so a comparison with a list also
    // catches an unexpected extra warning.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            if (r.level == log::Level::Warn) out.push_back(r.message);
        }
        return out;
    }

    // The fixture keeps its own share of the logger that it hands to the log module, to read the
    // records back.
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    // The kept bookkeeping before and after the last claim.
    std::string m_kept_before;
    // Set only when a claim succeeds, so it is meaningful only once the size of the result has
    // been checked.
    std::string m_kept_after;
};

// Deleted profiles are listed too, as x. Ordering by created_at gives the user's 1999 rows first,
// then the seeded ones of 2000, then the migration's Default. In the resulting JSON the keys are
// in alphabetical order, not in that of the SELECT.
constexpr const char* claim_profiles_look =
    "SELECT name, is_default AS d, deleted AS x, \"new\" AS n, sent_to_server AS s FROM cef_profile "
    "WHERE user_id = '{USER}' ORDER BY created_at, id";
// Counts deleted rows as well, so a deleted row without an owner would show. The last column tells
// whether the claim switched the trigger bypass off again before it returned.
constexpr const char* claim_left_behind_look =
    "SELECT (SELECT count(*) FROM cef_profile WHERE user_id IS NULL) AS profiles, "
    "(SELECT count(*) FROM context WHERE user_id IS NULL) AS contexts, "
    "(SELECT count(*) FROM user_tutorial_state WHERE user_id IS NULL) AS tutorial, "
    "(SELECT count(*) FROM statistics_consent WHERE user_id IS NULL) AS consent, "
    "current_setting('electric.bypass_triggers') AS bypass";
// Covers the live, the archived and the deleted context. If a context were left without an owner,
// "mine" would be null and not false, since a comparison with NULL gives NULL.
constexpr const char* claim_contexts_look =
    "SELECT title, user_id = '{USER}' AS mine, \"new\" AS n, sent_to_server AS s FROM context "
    "WHERE id IN ('{A}', '{B}', '{DEL}') ORDER BY id";
// Has no owner filter on purpose: an anonymous row left beside the user's would appear as a second
// row with the same key.
constexpr const char* claim_tutorial_look =
    "SELECT state_key AS k, id, completed_revision AS r, enabled AS e, modified_columns AS m, \"new\" AS n "
    "FROM user_tutorial_state ORDER BY state_key";
// Without an owner filter as well, so a single row in the result proves that the anonymous consent
// did not stay beside the user's.
constexpr const char* claim_consent_look = "SELECT id, user_id AS u, granted AS g FROM statistics_consent ORDER BY id";
// Shows the two columns the claim settles: the owner, and the active context, which survives only
// if the user owns it after the claim.
constexpr const char* claim_app_state_look =
    "SELECT last_authenticated_user_id AS owner, active_context_id AS active FROM app_state";

TEST_F(AccountClaimTest, AUserWithProfilesAndProgressTakesTheWorkspaceRenamedAndMerged) {
    // Signs in with the upper-case id while the rows below are expected under the lower-case one,
    // so the claim has to bring the id to one form before it derives row ids from it.
    const auto out = claim(claim_user_rows_sql, claim_user_upper,
                           {claim_profiles_look, claim_left_behind_look, claim_contexts_look, claim_children_marks_sql,
                            claim_tutorial_look, claim_consent_look, claim_app_state_look});
    ASSERT_EQ(out.size(), 7u) << (out.empty() ? "" : out.front());
    // Names clash without regard to case: 'Work' meets the user's 'work', 'Work (2)' is taken, so
    // it becomes 'Work (3)'. The long name has 30 characters; the suffix ' (2)' needs 4, which
    // leaves 26, and the 26th is a space that is dropped, giving 25 + 4 = 29. The deleted 'Work
    // (2)' is not renamed. The user already has a default profile, so the adopted Default loses
    // its mark. Only adopted rows become new; the user's own three stay as they were.
    EXPECT_EQ(out[0], claim_ids(R"j([{"d":true,"n":false,"name":"work","s":false,"x":false},)j"
                                R"j({"d":false,"n":false,"name":"Work (2)","s":false,"x":false},)j"
                                R"j({"d":false,"n":false,"name":"{LONG}","s":false,"x":false},)j"
                                R"j({"d":false,"n":true,"name":"Work (3)","s":false,"x":false},)j"
                                R"j({"d":false,"n":true,"name":"Планирование квартала отд (2)","s":false,"x":false},)j"
                                R"j({"d":false,"n":true,"name":"Work (2)","s":false,"x":true},)j"
                                R"j({"d":false,"n":true,"name":"Default","s":false,"x":false}])j"));
    EXPECT_EQ(out[1], R"([{"bypass":"false","consent":0,"contexts":0,"profiles":0,"tutorial":0}])");
    EXPECT_EQ(out[2], R"([{"mine":true,"n":true,"s":false,"title":"A"},{"mine":true,"n":true,"s":false,"title":"B"},)"
                      R"({"mine":true,"n":true,"s":false,"title":"DEL"}])");
    // Includes the children of the deleted context: the two messenger_added_chat rows are one from
    // A and one from DEL, and the same holds for usage_event.
    EXPECT_EQ(out[3], claim_children_marked);
    // Settings follow the anonymous choice; a step keeps the higher revision;
    // a key only the anonymous owner had is inserted as new.
    EXPECT_EQ(out[4], with_row_ids(R"j([{"e":false,"id":"{T_USER_SETTINGS}","k":"settings","m":["enabled"],"n":false,)j"
                                   R"j("r":null},{"e":null,"id":"{T_USER_A}","k":"step:a","m":[],"n":false,"r":5},)j"
                                   R"j({"e":null,"id":"{T_USER_B}","k":"step:b","m":["completed_revision"],"n":false,)j"
                                   R"j("r":5},{"e":null,"id":"{T_USER_C}","k":"step:c",)j"
                                   R"j("m":["state_key","completed_revision"],"n":true,"r":2}])j"));
    // Here the user's own answer wins: granted stays true although the anonymous row said false.
    // This is the opposite of the tutorial settings above, where the anonymous false replaced the
    // user's true.
    EXPECT_EQ(out[5], with_row_ids(R"([{"g":true,"id":"{C_USER}","u":"{USER}"}])"));
    // Context A was active before and now belongs to the user, so it stays active.
    EXPECT_EQ(out[6], claim_ids(R"([{"active":"{A}","owner":"{USER}"}])"));
    // Ownership changed, yet modified_columns, updated_at and deleted must be the same on each
    // compared row, including the profiles that were renamed.
    EXPECT_EQ(m_kept_after, m_kept_before);
    // Guards the comparison above, which two empty or two failed snapshots would also pass: the
    // seeded mark must really be in the text.
    EXPECT_NE(m_kept_before.find("kept"), std::string::npos);
    // Merge failures are logged and not returned, so a successful claim alone would not prove that
    // both merges went through.
    EXPECT_TRUE(warnings().empty());
}

// With no rows of the user's own there is nothing to clash or merge with, so names stay as they
// are and each anonymous tutorial and consent value is taken over.
TEST_F(AccountClaimTest, AUserWithoutProfilesGetsTheAnonymousDefaultAndEveryDecision) {
    // The active context is another user's: it is cleared.
    const auto out = claim("UPDATE app_state SET active_context_id = '{U2}'", claim_user,
                           {claim_profiles_look, claim_tutorial_look, claim_consent_look, claim_app_state_look});
    ASSERT_EQ(out.size(), 4u) << (out.empty() ? "" : out.front());
    // The adopted Default keeps its default mark here, because the user has no other default
    // profile. It comes last only because it was created after the seeded dates.
    EXPECT_EQ(out[0], claim_ids(R"j([{"d":false,"n":true,"name":"Work","s":false,"x":false},)j"
                                R"j({"d":false,"n":true,"name":"{LONG}","s":false,"x":false},)j"
                                R"j({"d":false,"n":true,"name":"Work (2)","s":false,"x":true},)j"
                                R"j({"d":true,"n":true,"name":"Default","s":false,"x":false}])j"));
    // Each key arrives as a new row under the user's derived id. modified_columns names state_key
    // and the one column that holds the value: enabled for the settings, completed_revision for a
    // step.
    EXPECT_EQ(out[1],
              with_row_ids(
                  R"j([{"e":false,"id":"{T_USER_SETTINGS}","k":"settings","m":["state_key","enabled"],"n":true,)j"
                  R"j("r":null},{"e":null,"id":"{T_USER_A}","k":"step:a","m":["state_key","completed_revision"],)j"
                  R"j("n":true,"r":3},{"e":null,"id":"{T_USER_B}","k":"step:b",)j"
                  R"j("m":["state_key","completed_revision"],"n":true,"r":5},{"e":null,"id":"{T_USER_C}",)j"
                  R"j("k":"step:c","m":["state_key","completed_revision"],"n":true,"r":2}])j"));
    // A refusal is a decision too: granted = false is carried over and not treated as a missing
    // answer.
    EXPECT_EQ(out[2], with_row_ids(R"([{"g":false,"id":"{C_USER}","u":"{USER}"}])"));
    EXPECT_EQ(out[3], claim_ids(R"([{"active":null,"owner":"{USER}"}])"));
    EXPECT_EQ(m_kept_after, m_kept_before);
}

// Checks that signing in on an empty device still leaves a usable state: an owner in app_state and
// one default profile.
TEST_F(AccountClaimTest, WithNoAnonymousDataTheUserStillGetsAnOwnerAndADefault) {
    // Removes the rows for good instead of marking them deleted, since the claim adopts deleted
    // rows as well and would still find something to take.
    const char* nothing_anonymous = R"(
        SELECT set_config('electric.bypass_triggers', 'true', true);
        DELETE FROM context WHERE user_id IS NULL;
        DELETE FROM cef_profile WHERE user_id IS NULL;
        DELETE FROM user_tutorial_state WHERE user_id IS NULL;
        DELETE FROM statistics_consent WHERE user_id IS NULL;
        SELECT set_config('electric.bypass_triggers', 'false', true);)";
    // "tracked" is true when modified_columns is not empty, which tells an ordinary insert from
    // one made while the triggers were bypassed.
    const auto out = claim(nothing_anonymous, claim_user,
                           {"SELECT name, is_default AS d, \"new\" AS n, modified_columns <> '{}' AS tracked "
                            "FROM cef_profile WHERE user_id = '{USER}'",
                            claim_app_state_look, claim_left_behind_look});
    ASSERT_EQ(out.size(), 3u) << (out.empty() ? "" : out.front());
    // Made after the bypass ended: an ordinary tracked insert.
    EXPECT_EQ(out[0], R"([{"d":true,"n":true,"name":"Default","tracked":true}])");
    // The setup removed context A, which had been the active one, so no active context is left.
    EXPECT_EQ(out[1], claim_ids(R"([{"active":null,"owner":"{USER}"}])"));
    // The counts were already zero before the claim. They show here that the new Default was not
    // created without an owner, and the last column that the bypass is off.
    EXPECT_EQ(out[2], R"([{"bypass":"false","consent":0,"contexts":0,"profiles":0,"tutorial":0}])");
}

// The merges are best effort: a failure undoes only the failing key or the
// consent, is logged, and the claim goes on.
TEST_F(AccountClaimTest, AFailingMergeIsLoggedAndTheRestOfTheClaimStays) {
    // Refuses only rows of 'step:b' that have an owner, so the anonymous row itself is not
    // blocked. Function and trigger are created inside the claim's transaction and vanish with its
    // rollback, so the next case does not see them.
    const char* refuse_step_b = R"(
        CREATE FUNCTION refuse_step_b() RETURNS TRIGGER LANGUAGE plpgsql AS $$
        BEGIN IF NEW.state_key = 'step:b' AND NEW.user_id IS NOT NULL THEN RAISE EXCEPTION 'no step b'; END IF;
              RETURN NEW; END $$;
        CREATE TRIGGER refuse_step_b BEFORE INSERT OR UPDATE ON user_tutorial_state
          FOR EACH ROW EXECUTE FUNCTION refuse_step_b();)";
    // Fires on INSERT alone, which is enough: the user has no consent row in these cases, so the
    // claim has to insert one.
    const char* refuse_consent = R"(
        CREATE FUNCTION refuse_consent() RETURNS TRIGGER LANGUAGE plpgsql AS $$
        BEGIN RAISE EXCEPTION 'no consent'; END $$;
        CREATE TRIGGER refuse_consent BEFORE INSERT ON statistics_consent
          FOR EACH ROW EXECUTE FUNCTION refuse_consent();)";
    // Gives the user a deleted 'step:b' with revision 1 against the anonymous 5. The claim must
    // report this row and neither revive nor overwrite it.
    const char* delete_user_step_b = R"(
        SELECT set_config('electric.bypass_triggers', 'true', true);
        INSERT INTO user_tutorial_state (id, user_id, state_key, completed_revision, enabled, deleted)
          VALUES ('{T_USER_B}', '{USER}', 'step:b', 1, NULL, true);
        SELECT set_config('electric.bypass_triggers', 'false', true);)";
    // Leaves deleted rows out, so in the second case only the anonymous 'step:b' is listed and not
    // the user's deleted one.
    const char* tutorial_owners =
        "SELECT state_key AS k, user_id IS NULL AS anon FROM user_tutorial_state WHERE NOT deleted ORDER BY state_key";
    const char* consent_owner = "SELECT user_id IS NULL AS anon, granted AS g FROM statistics_consent";
    // `setup` runs before the claim, `tutorial` and `consent` are the expected results of the two
    // owner queries, and `warnings` is the full list of expected log messages.
    struct Case {
        const char* name;
        const char* setup;
        const char* tutorial;
        const char* consent;
        std::vector<std::string> warnings;
    };
    // The keys are merged in order and the merge stops at the first failure: 'settings' and
    // 'step:a' have moved, 'step:b' failed, and 'step:c' stays anonymous although nothing is wrong
    // with it. The consent is merged separately, so it still moves in the first two cases, and in
    // the third the tutorial rows move without it.
    const Case cases[] = {
        {"a database error on one key",
         refuse_step_b,
         R"([{"anon":false,"k":"settings"},{"anon":false,"k":"step:a"},{"anon":true,"k":"step:b"},)"
         R"({"anon":true,"k":"step:c"}])",
         R"([{"anon":false,"g":false}])",
         {"[claim_local_date_for_user] Failed to claim tutorial state: failed to execute embedded DB mutation SQL"}},
        {"the user's key marked deleted",
         delete_user_step_b,
         R"([{"anon":false,"k":"settings"},{"anon":false,"k":"step:a"},{"anon":true,"k":"step:b"},)"
         R"({"anon":true,"k":"step:c"}])",
         R"([{"anon":false,"g":false}])",
         {"[claim_local_date_for_user] Failed to claim tutorial state: owned tutorial state is deleted or invalid "
          "for step:b"}},
        {"a database error on the consent",
         refuse_consent,
         R"([{"anon":false,"k":"settings"},{"anon":false,"k":"step:a"},{"anon":false,"k":"step:b"},)"
         R"({"anon":false,"k":"step:c"}])",
         R"([{"anon":true,"g":false}])",
         {"[claim_local_date_for_user] Failed to claim statistics consent: failed to execute embedded DB mutation "
          "SQL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log, so the warnings compared below belong to this case alone.
        m_log->take();
        const auto out = claim(c.setup, claim_user, {tutorial_owners, consent_owner, claim_app_state_look});
        ASSERT_EQ(out.size(), 3u) << (out.empty() ? "" : out.front());
        EXPECT_EQ(out[0], c.tutorial);
        EXPECT_EQ(out[1], c.consent);
        // The owner is set and context A stays active in each case, so a failed merge does not
        // keep the user from being signed in.
        EXPECT_EQ(out[2], claim_ids(R"([{"active":"{A}","owner":"{USER}"}])"));
        // The messages carry the general text of the failed step; what the triggers raise, such as
        // 'no step b', does not appear in them.
        EXPECT_EQ(warnings(), c.warnings);
    }
}

// Pins the exact refusals. An empty id is caught before UUID parsing and has its own text. A
// leading space is not trimmed but reported as the character at position 1, counted from one.
TEST_F(AccountClaimTest, ABadUserIdFailsBeforeAnyWrite) {
    struct Case {
        const char* user;
        const char* expected;
    };
    const Case cases[] = {
        {"", "FAILED: userId must be a non-empty string"},
        {"nope",
         "FAILED: userId must be a UUID: invalid character: expected an optional prefix of `urn:uuid:` "
         "followed by [0-9a-fA-F-], found `n` at 1"},
        {" aaaaaaaa-0000-4000-8000-0000000000c3",
         "FAILED: userId must be a UUID: invalid character: expected an "
         "optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ` ` "
         "at 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // The bypass would still be on had anything run.
        EXPECT_EQ(claim("", c.user, {"SELECT 1"}), std::vector<std::string>{c.expected});
    }
}

// Unlike the tests above, this one commits, because the second claim has to meet the rows that the
// first one left.
TEST_F(AccountClaimTest, ASecondClaimChangesOnlyTheAppState) {
    // Returns "OK" or the error text, so that a failed assertion shows the reason.
    const auto committed = [&](const char* user) {
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) {
            return execute_mutation(tx, types::mutation::DbMutationInput(types::mutation::ClaimLocalDataForUser{user}));
        });
        return done ? std::string("OK") : done.error().to_string();
    };
    // Takes whole rows of the four owner tables and the bookkeeping of the child tables. app_state
    // is left out, since it is the one table the second claim is expected to change. to_jsonb lets
    // one query serve tables with different columns and takes in later columns by itself.
    const auto everything = [&] {
        std::string out = rows(with_row_ids(claim_kept_sql));
        for (const char* table : {"cef_profile", "context", "user_tutorial_state", "statistics_consent"}) {
            out += rows(fmt::format("SELECT to_jsonb(t) AS r FROM {} t ORDER BY id", table));
        }
        return out;
    };
    ASSERT_EQ(committed(claim_user), "OK");
    // Signed out, and into another user's context.
    exec(claim_ids("UPDATE app_state SET last_authenticated_user_id = NULL, active_context_id = '{U2}'"));
    // Taken after the simulated sign-out, so that only the second claim lies between the two
    // snapshots.
    const std::string before = everything();
    // The other spelling must lead to the same owner. Were it taken for a different user, that
    // user would have no profile and a new Default would appear in the comparison.
    ASSERT_EQ(committed(claim_user_upper), "OK");
    EXPECT_EQ(everything(), before);
    // The owner is back, and the active context is cleared because U2 belongs to someone else.
    EXPECT_EQ(rows(claim_ids(claim_app_state_look)), claim_ids(R"([{"active":null,"owner":"{USER}"}])"));
}

TEST_F(AccountClaimTest, TheFrontEndCannotSendTheClaim) {
    const std::string refused =
        run(R"({"name": "ClaimLocalDataForUser", "args": ["aaaaaaaa-0000-4000-8000-0000000000c3"]})");
    // "READ:" marks a refusal while the JSON is being read, before any mutation runs. Only the
    // beginning is compared, because the list of accepted names that follows grows with each new
    // mutation.
    EXPECT_TRUE(refused.starts_with("READ: unknown variant `ClaimLocalDataForUser`, expected one of")) << refused;
    // Confirms that nothing was written: no owner has been set.
    EXPECT_EQ(rows("SELECT last_authenticated_user_id AS u FROM app_state"), R"([{"u":null}])");
}

// Needs no database, hence no fixture. Each row and key goes through account::tutorial_value, and
// the outcome, be it settings, step or error, is written as one text to compare. Settings need a
// boolean enabled and a null revision; a step needs a revision of at least 1 and a null enabled.
TEST(AccountTutorialValue, ReadsAndChecksEachShape) {
    struct Case {
        const char* row;
        const char* key;
        const char* expected;
    };
    // The revision must fit 32 bits: 2147483647 passes and 2147483648 is out of range.
    // 18446744073709551615 does not even fit a signed 64-bit integer and is reported as invalid
    // instead, like 1.5 or "3". An absent column is a different error from a null one. Keys are
    // case-sensitive, so 'Step:x' is unknown, and so is 'step' without its colon.
    const Case cases[] = {
        {R"({"completed_revision": null, "enabled": true})", "settings", "settings true"},
        {R"({"completed_revision": 7, "enabled": null})", "step:intro-1.a_b", "step 7"},
        {R"({"completed_revision": 2147483647, "enabled": null})", "step:x", "step 2147483647"},
        {R"({"enabled": true})", "settings", "tutorial row is missing completed_revision"},
        {R"({"completed_revision": null})", "settings", "tutorial row is missing enabled"},
        {R"({"completed_revision": 2147483648, "enabled": null})", "step:x",
         "tutorial row has out-of-range completed_revision"},
        {R"({"completed_revision": -2147483649, "enabled": null})", "step:x",
         "tutorial row has out-of-range completed_revision"},
        {R"({"completed_revision": 18446744073709551615, "enabled": null})", "step:x",
         "tutorial row has invalid completed_revision"},
        {R"({"completed_revision": 1.5, "enabled": null})", "step:x", "tutorial row has invalid completed_revision"},
        {R"({"completed_revision": "3", "enabled": null})", "step:x", "tutorial row has invalid completed_revision"},
        {R"({"completed_revision": null, "enabled": "yes"})", "settings", "tutorial row has invalid enabled"},
        {R"({"completed_revision": 1, "enabled": true})", "settings", "tutorial settings row has invalid value shape"},
        {R"({"completed_revision": null, "enabled": null})", "settings",
         "tutorial settings row has invalid value shape"},
        {R"({"completed_revision": 1, "enabled": false})", "step:x", "tutorial progress row has invalid value shape"},
        {R"({"completed_revision": 0, "enabled": null})", "step:x", "tutorial progress row has invalid value shape"},
        {R"({"completed_revision": 1, "enabled": null})", "step:",
         "stepKey must contain between 1 and 256 ASCII "
         "characters"},
        {R"({"completed_revision": 1, "enabled": null})", "step:ü",
         "stepKey may contain only ASCII letters, "
         "digits, '.', '_' and '-'"},
        {R"({"completed_revision": 1, "enabled": null})", "step", "unknown tutorial state key"},
        {R"({"completed_revision": 1, "enabled": null})", "Step:x", "unknown tutorial state key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.row);
        const auto row = json::parse(c.row);
        // Stops on a typing error in the table, which could otherwise pass for a refusal by the
        // function under test.
        ASSERT_TRUE(row);
        const auto value = account::tutorial_value(*row, c.key);
        std::string got;
        if (!value) {
            got = value.error().to_string();
        } else if (const auto* settings = std::get_if<account::TutorialSettings>(&*value)) {
            got = settings->enabled ? "settings true" : "settings false";
        } else {
            // Reached only when the value is not TutorialSettings; std::get would throw if it held
            // anything but a step.
            got = fmt::format("step {}", std::get<account::TutorialStep>(*value).completed_revision);
        }
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
