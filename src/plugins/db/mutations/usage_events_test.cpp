/*
 * Exercises the recording of app openings, mostly through the JSON mutation and once by calling
 * record_app_call inside a transaction. The tests read back usage_event to check the normalised
 * id, the clock time and the refusals. A listener on the statistics channel gathers notices in a
 * vector shared with the fixture, which take_notices empties, so each check sees what arrived
 * since the previous one.
 */
#include "plugins/db/mutations/usage_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

constexpr std::string_view usage_channel = "canvas_app_usage_stats_invalidated";

// The cast to unsigned char is required: std::toupper is undefined for negative values, which a
// plain char can hold.
std::string usage_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string usage_simple(std::string text) {
    std::erase(text, '-');
    return text;
}

// Floors to microseconds just as the handler does, so a reading taken before the call cannot
// exceed the stored time through rounding alone.
std::int64_t usage_micros_now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class UsageEventsTest : public CanvasFixture {
protected:
    // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    std::string record(const std::string& id) {
        return run(R"({"name": "canvasAppUsage.record", "args": {"canvasAppId": ")" + id + R"("}})");
    }

    std::string events() {
        return rows(
            "SELECT context_id AS c, entity_id AS e, entity_type AS t, event_type AS k FROM usage_event "
            "ORDER BY occurred_at, id");
    }

    // The notices of the statistics channel, as they arrive.
    void listen() {
        // The callback holds its own copy of the shared pointer, so the vector stays alive for as
        // long as the callback does, even if the fixture's member goes first.
        auto listening =
            conn().listen(usage_channel, [notices = m_notices](std::string_view, std::string_view payload) {
                notices->emplace_back(payload);
            });
        ASSERT_TRUE(listening) << listening.error().to_string();
    }

    std::vector<std::string> take_notices() {
        // Exchanges the contents and not the pointer, because the callback goes on writing to the
        // same vector. The sort makes the comparison independent of arrival order.
        std::vector<std::string> out = std::exchange(*m_notices, {});
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<std::vector<std::string>> m_notices = std::make_shared<std::vector<std::string>>();
};

TEST_F(UsageEventsTest, EveryFormOfTheIdIsStoredInItsStandardForm) {
    const std::string lower = app_1;
    // The same id in lower case, upper case, braces, without hyphens and with the urn prefix.
    const std::string forms[] = {
        lower, usage_upper(lower), "{" + usage_upper(lower) + "}", usage_simple(lower), "urn:uuid:" + lower,
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        ASSERT_EQ(record(form), "OK");
    }
    // DISTINCT folds the five records into one row only if they stored identical ids.
    // canvas_app_ref_id is not among the columns that the handler inserts, yet it must hold the
    // app's id as well.
    EXPECT_EQ(rows("SELECT DISTINCT entity_id::text AS e, canvas_app_ref_id::text AS r, context_id::text AS c "
                   "FROM usage_event"),
              fmt::format(R"([{{"c":"{}","e":"{}","r":"{}"}}])", ctx_a, app_1, app_1));
    // Each record is a row of its own, with an id of its own.
    EXPECT_EQ(rows("SELECT count(*) AS n, count(DISTINCT id) AS ids FROM usage_event"), R"([{"ids":5,"n":5}])");
}

TEST_F(UsageEventsTest, TheRowCarriesTheOpenAndTheClockTime) {
    // The two readings enclose the call, so the stored time must lie between them, ends included.
    const std::int64_t before = usage_micros_now();
    ASSERT_EQ(record(app_2), "OK");
    const std::int64_t after = usage_micros_now();
    // Character 15 of a UUID's text is its version digit: 8 digits, a hyphen, 4 digits and a
    // hyphen stand before it. The column list is sorted since its stored order is not what is
    // tested.
    EXPECT_EQ(rows("SELECT context_id AS c, entity_type AS t, entity_id AS e, event_type AS k, deleted AS d, "
                   "\"new\" AS n, sent_to_server AS sent, substr(id::text, 15, 1) AS version, "
                   "ARRAY(SELECT unnest(modified_columns) ORDER BY 1) AS m FROM usage_event"),
              fmt::format(R"([{{"c":"{}","d":false,"e":"{}","k":"open",)"
                          R"("m":["context_id","entity_id","entity_type","event_type","occurred_at"],"n":true,)"
                          R"("sent":false,"t":"canvas_app","version":"4"}}])",
                          ctx_a, app_2));
    // The handler's own clock to the microsecond, not the transaction's start.
    const std::string at = rows("SELECT (extract(epoch FROM occurred_at) * 1000000)::bigint AS us FROM usage_event");
    // The reply looks like [{"us":123}]. The number starts after the colon, and stoll stops at the
    // closing brace.
    const std::int64_t us = std::stoll(at.substr(at.find(':') + 1));
    EXPECT_LE(before, us);
    EXPECT_LE(us, after);
}

TEST_F(UsageEventsTest, WhatCannotBeRecorded) {
    const std::string bad_char =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
    struct Case {
        const char* name;
        std::string id;
        std::string expected;
    };
    // The first three fail while the id is parsed, with the position or length in the text. The
    // others are well-formed ids for which the lookup finds no app; the last one shows that the
    // message uses the standard form and not the text as sent.
    const Case cases[] = {
        {"empty id", "", "invalid length: expected length 32 for simple format, found 0"},
        {"not a uuid", "not-a-uuid", bad_char + "`n` at 1"},
        {"a short group", "50000000-0000-4000-8000-00000000001",
         "invalid group length in group 5: expected 12, found 11"},
        {"another owner's app", app_u2, fmt::format("app {} is missing or unavailable", app_u2)},
        {"a removed app", app_del, fmt::format("app {} is missing or unavailable", app_del)},
        {"an app of a deleted context", app_in_del, fmt::format("app {} is missing or unavailable", app_in_del)},
        {"a note's id in upper case, named in lower case", usage_upper(note_1),
         fmt::format("app {} is missing or unavailable", note_1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record(c.id), c.expected);
    }
    EXPECT_EQ(run(R"({"name": "canvasAppUsage.record", "args": {"canvasAppId": null}})"),
              "READ: invalid type: null, expected a string");
    // Checked before the accepted records below, so it covers the refusals alone.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM usage_event"), R"([{"n":0}])");
    // The signed-in owner's app, an archived context's app and a hidden one are recorded.
    set_owner(user_1);
    EXPECT_EQ(record(app_u1), "OK");
    set_owner(nullptr);
    // The lookup tests deletion and ownership but not visibility, so a hidden app is still
    // recorded.
    exec(fmt::format("UPDATE canvas_app SET visible_on_canvas = false WHERE id = '{}'", app_2));
    // The arguments are also accepted as an array, matched by position.
    EXPECT_EQ(run(fmt::format(R"({{"name": "canvasAppUsage.record", "args": ["{}"]}})", app_b)), "OK");
    EXPECT_EQ(record(app_2), "OK");
    // The rows come back by time of recording, so they follow the order of the calls above and not
    // that of the ids.
    EXPECT_EQ(events(), fmt::format(R"([{{"c":"{}","e":"{}","k":"open","t":"canvas_app"}},)"
                                    R"({{"c":"{}","e":"{}","k":"open","t":"canvas_app"}},)"
                                    R"({{"c":"{}","e":"{}","k":"open","t":"canvas_app"}}])",
                                    ctx_u1, app_u1, ctx_b, app_b, ctx_a, app_2));
}

// Notices are folded per context within a transaction: three opens, two in ctx_a and one in ctx_b,
// give two notices.
TEST_F(UsageEventsTest, EachTouchedContextIsToldOnceAtCommit) {
    ASSERT_NO_FATAL_FAILURE(listen());
    // Three opens in one transaction, two of them in A.
    std::vector<std::string> inside;
    // Calls the function directly because each run of a mutation has a transaction of its own, and
    // this check needs several records in one.
    auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        for (const char* app : {app_1, app_2, app_b}) {
            BC_TRY(usage_events::record_app_call(tx, {app}));
        }
        // Copies what has arrived while the transaction is still open; the check after the commit
        // expects this copy to be empty.
        inside = *m_notices;
        return {};
    });
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(inside.empty()) << "nothing is told before the commit";
    EXPECT_EQ(take_notices(), (std::vector<std::string>{ctx_a, ctx_b}));
    // One mutation, one notice; a refused one, none.
    ASSERT_EQ(record(app_1), "OK");
    // Taking the notices empties the vector, so the check after the refused record cannot see this
    // one again.
    EXPECT_EQ(take_notices(), (std::vector<std::string>{ctx_a}));
    ASSERT_EQ(record(app_u2), fmt::format("app {} is missing or unavailable", app_u2));
    EXPECT_EQ(take_notices(), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace bc::plugins::db::mutations
