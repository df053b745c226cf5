/*
 * Checks the consent mutation from the JSON envelope to the stored row: the derived ids, one row
 * per owner, the renewal of updated_at, and refusals that leave the table as it was. Envelopes go
 * through the fixture's run(), and consent() reads the table back as text. The owner set with
 * set_owner must agree with the envelope's expectedOwnerId for a write to succeed.
 */
#include "plugins/db/mutations/statistics_consent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// Takes raw Json so that a test can also send a value of the wrong type, such as the string "true"
// for granted.
std::string consent_envelope(Json owner, Json granted) {
    return Json{{"name", "statisticsConsent.set"},
                {"args", Json{{"expectedOwnerId", std::move(owner)}, {"granted", std::move(granted)}}}}
        .dump();
}

// A null owner becomes JSON null, the anonymous owner. Wrapping both arguments in Json selects the
// overload above; passing them on unwrapped would call this one again.
std::string consent_envelope(const char* owner, bool granted) {
    return consent_envelope(owner ? Json(owner) : Json(nullptr), Json(granted));
}

class StatisticsConsentTest : public CanvasFixture {
protected:
    std::string consent() {
        return rows("SELECT id, user_id AS u, granted AS g FROM statistics_consent ORDER BY user_id NULLS FIRST");
    }
    std::string id_of(const char* owner) {
        // A string_view must not be built from a null pointer, so null is turned into an empty
        // optional first.
        auto id = statistics_consent::consent_id(owner ? std::optional<std::string_view>(owner) : std::nullopt);
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
};

TEST_F(StatisticsConsentTest, EachOwnerHasOneRowUnderItsNameBasedId) {
    // The ids are spelled out because stored rows are met again only by recomputing them: a change
    // to the name space, the field order or the separator would give new ids and fail here.
    EXPECT_EQ(id_of(nullptr), "5c506728-714e-5246-a7ed-8ee3c230b227");
    EXPECT_EQ(id_of(user_1), "13efdd75-705d-5ae3-b531-7391883edf6b");

    ASSERT_EQ(run(consent_envelope(nullptr, true)), "OK");
    const std::string anonymous_granted = R"({"g":true,"id":"5c506728-714e-5246-a7ed-8ee3c230b227","u":null})";
    EXPECT_EQ(consent(), "[" + anonymous_granted + "]");
    ASSERT_EQ(run(consent_envelope(nullptr, false)), "OK");
    EXPECT_EQ(consent(), R"([{"g":false,"id":"5c506728-714e-5246-a7ed-8ee3c230b227","u":null}])");
    // Back to granted, so that the user's refusal below can be seen to leave the anonymous
    // decision alone.
    ASSERT_EQ(run(consent_envelope(nullptr, true)), "OK");

    set_owner(user_1);
    ASSERT_EQ(run(consent_envelope(user_1, false)), "OK");
    EXPECT_EQ(consent(), fmt::format(R"([{},{{"g":false,"id":"13efdd75-705d-5ae3-b531-7391883edf6b","u":"{}"}}])",
                                     anonymous_granted, user_1));
}

TEST_F(StatisticsConsentTest, TheSameDecisionKeepsItsTimeAndAChangeRenewsIt) {
    ASSERT_EQ(run(consent_envelope(nullptr, true)), "OK");
    // A known old time makes a renewal visible without waiting for the clock. This update leaves
    // granted unchanged, so the trigger lets the old time stand.
    exec("UPDATE statistics_consent SET updated_at = '2001-01-01Z'");
    const std::string updated = "SELECT updated_at > '2001-01-01Z' AS renewed FROM statistics_consent";
    ASSERT_EQ(run(consent_envelope(nullptr, true)), "OK");
    EXPECT_EQ(rows(updated), R"([{"renewed":false}])");
    ASSERT_EQ(run(consent_envelope(nullptr, false)), "OK");
    EXPECT_EQ(rows(updated), R"([{"renewed":true}])");
}

TEST_F(StatisticsConsentTest, RefusedRequestsWriteNothing) {
    struct Case {
        const char* name;
        const char* owner;  // the current owner
        std::string seed;   // a row someone else wrote, in place of the anonymous one
        std::string envelope;
        std::string error;
    };
    const std::string owner_error = "statistics consent owner changed before mutation execution";
    // Errors starting with "READ:" arise while the envelope is read, before a transaction begins.
    // In the last case the seeded row has another id, so ON CONFLICT (id) does not apply and a
    // different unique constraint rejects the insert, which surfaces as an engine error and not as
    // the id conflict.
    const std::vector<Case> cases = {
        {"anonymous expected while a user is signed in", user_1, "", consent_envelope(nullptr, false), owner_error},
        {"the user in upper case", user_1, "", consent_envelope(upper_case(user_1).c_str(), false), owner_error},
        {"a user expected while anonymous", nullptr, "", consent_envelope(user_1, false), owner_error},
        {"another user", user_2, "", consent_envelope(user_1, false), owner_error},
        {"without granted", nullptr, "", R"({"name":"statisticsConsent.set","args":{"expectedOwnerId":null}})",
         "READ: missing field `granted`"},
        {"granted as a string", nullptr, "", consent_envelope(Json(nullptr), Json("true")),
         "READ: invalid type: string \"true\", expected a boolean"},
        {"without expectedOwnerId", nullptr, "", R"({"name":"statisticsConsent.set","args":{"granted":true}})",
         "READ: missing field `expectedOwnerId`"},
        {"the owner's id held by another owner", nullptr,
         fmt::format("INSERT INTO statistics_consent (id, user_id, granted) VALUES ('{}', '{}', true)", id_of(nullptr),
                     user_2),
         consent_envelope(nullptr, false), "statistics consent deterministic id conflict"},
        {"the owner's row under another id", user_1,
         fmt::format("INSERT INTO statistics_consent (id, user_id, granted) VALUES ('{}', '{}', true)", note_new,
                     user_1),
         consent_envelope(user_1, false),
         "failed to upsert statistics consent: duplicate key value violates unique constraint "
         "\"statistics_consent_owned_unique\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so each starts with an empty table and the anonymous
        // owner. The anonymous decision can be written only while no user is current.
        exec("DELETE FROM statistics_consent");
        set_owner(nullptr);
        // The anonymous decision, which a refusal must leave alone.
        if (c.seed.empty()) {
            ASSERT_EQ(run(consent_envelope(nullptr, true)), "OK");
        } else {
            exec(c.seed);
        }
        // Switched after the seeding and before the snapshot, so the envelope meets the owner that
        // the case names.
        set_owner(c.owner);
        const std::string before = consent();
        EXPECT_EQ(run(c.envelope), c.error);
        EXPECT_EQ(consent(), before);
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations
