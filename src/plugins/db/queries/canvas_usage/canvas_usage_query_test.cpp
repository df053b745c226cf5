/*
 * Runs the canvas usage queries against a real database and checks both the raw rows and the JSON
 * reply. SetUp gives each test its own fresh database and seeds contexts and apps; the test then
 * inserts open events at offsets from the fixed query_now and reads back through facts() or
 * stats(). Events are placed exactly on a boundary or one microsecond past it, so the expected
 * counts pin down where the counting window starts and ends. Because query_now is passed to the
 * queries, the expected dates do not depend on the machine's clock.
 */
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/queries/canvas_usage/canvas_usage.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::queries::canvas_usage {
namespace {

using namespace std::chrono;

// Initialised once for all the tests here; they share the server but not data, since SetUp asks it
// for a fresh_database() each time.
connection::testing::TestServer* query_test_server = migrations::testing::add_schema_test_server("canvas-usage");

constexpr const char* query_ctx = "c2000000-0000-4000-8000-00000000000a";
// Its one app is not visible on the canvas, so the reply lists no apps. The final hex letter also
// makes the upper-cased id differ from this one.
constexpr const char* query_ctx_empty = "c2000000-0000-4000-8000-00000000000e";
// Belongs to query_user, so it can be read only once app_state names that user.
constexpr const char* query_ctx_user = "c2000000-0000-4000-8000-000000000001";
constexpr const char* query_ctx_deleted = "c2000000-0000-4000-8000-00000000000d";
constexpr const char* query_user = "aaaaaaaa-0000-4000-8000-000000000001";
// In id order: A, B; then the hidden and the deleted app.
constexpr const char* query_app_a = "a3000000-0000-4000-8000-00000000000a";
constexpr const char* query_app_b = "a3000000-0000-4000-8000-00000000000b";
// Hidden but not deleted, while the next app is deleted but still visible. Each therefore tests
// one of the two exclusion conditions alone.
constexpr const char* query_app_hidden = "a3000000-0000-4000-8000-0000000000cc";
constexpr const char* query_app_deleted = "a3000000-0000-4000-8000-0000000000dd";

// Noon UTC on 1 June 2026. Offsets in whole days therefore land on 12:00:00 in the expected texts,
// such as 40 days back giving 2026-04-22 12:00:00.
const UtcTime query_now = UtcTime(sys_days(year_month_day{year(2026), month(6), day(1)})) + hours(12);
// The smallest step UtcTime can hold, used to place an event just outside a boundary.
constexpr microseconds query_tick{1};
// A day is a fixed 24 hours here, so query_days(5) equals query_hours(120).
constexpr microseconds query_days(int n) { return duration_cast<microseconds>(hours(24 * n)); }
constexpr microseconds query_hours(int n) { return duration_cast<microseconds>(hours(n)); }

// Holds the connection and the helpers that insert events and read the figures. Helpers containing
// ASSERT_ macros return void, as GoogleTest requires; facts() returns a value and so uses EXPECT_.
class CanvasUsageQueryTest : public ::testing::Test {
protected:
    // A fatal failure in here keeps GoogleTest from running the test body, so the tests can
    // dereference m_conn without checking it.
    void SetUp() override {
        auto c = connection::EmbeddedDbConnection::connect(query_test_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
        // Sixty days back is earlier than every event the tests insert, the oldest of which is 40
        // days old.
        const std::string created = format_rfc3339(query_now - query_days(60));
        // The profile is inserted first because the user's context names its id. Contexts without
        // a profile fall back through coalesce to the ownerless default profile, which this SQL
        // does not create, so the schema must already hold it.
        exec(fmt::format(
            R"(INSERT INTO cef_profile (id, name, user_id, is_default)
                 VALUES ('bbbbbbbb-0000-4000-8000-000000000001', 'One', '{user}', true);
               INSERT INTO context (id, title, color, user_id, deleted, cef_profile_id)
               SELECT v.id::uuid, v.title, '#111111', v.user_id::uuid, v.deleted,
                      coalesce(v.profile::uuid, (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default))
               FROM (VALUES ('{ctx}', 'Ctx', NULL, false, NULL), ('{empty}', 'Empty', NULL, false, NULL),
                            ('{deleted}', 'Deleted', NULL, true, NULL),
                            ('{uctx}', 'User', '{user}', false, 'bbbbbbbb-0000-4000-8000-000000000001'))
                 AS v (id, title, user_id, deleted, profile);
               INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, visible_on_canvas, deleted,
                                       created_at) VALUES
                 ('{a}', '{ctx}', 'A', 'https://a.test', 0, 0, true, false, '{created}'),
                 ('{b}', '{ctx}', 'B', 'https://b.test', 0, 0, true, false, '{created}'),
                 ('{hidden}', '{ctx}', 'H', 'https://h.test', 0, 0, false, false, '{created}'),
                 ('{gone}', '{ctx}', 'D', 'https://d.test', 0, 0, true, true, '{created}'),
                 ('a3000000-0000-4000-8000-0000000000e1', '{empty}', 'E', 'https://e.test', 0, 0, false, false,
                  '{created}'),
                 ('a3000000-0000-4000-8000-000000000011', '{uctx}', 'U', 'https://u.test', 0, 0, true, false,
                  '{created}');)",
            fmt::arg("user", query_user), fmt::arg("ctx", query_ctx), fmt::arg("empty", query_ctx_empty),
            fmt::arg("deleted", query_ctx_deleted), fmt::arg("uctx", query_ctx_user), fmt::arg("a", query_app_a),
            fmt::arg("b", query_app_b), fmt::arg("hidden", query_app_hidden), fmt::arg("gone", query_app_deleted),
            fmt::arg("created", created)));
    }

    // Passes the SQL on as it stands, so values must be formatted in by the caller. A failure ends
    // this helper only; the calling test carries on, marked as failed.
    void exec(const std::string& sql) { ASSERT_EQ(migrations::testing::sql_outcome(*m_conn, sql), "OK") << sql; }

    // One open event `ago` before now (negative: after now).
    void open_event(const char* context, std::optional<const char*> app, microseconds ago, bool deleted = false) {
        // An event with no app is an entry into the context: its type is 'context' and its
        // entity_id repeats the context's id. App calls carry the app's id but keep the same
        // context_id. A new UUID per row lets a test insert several events with equal times.
        auto done = m_conn->execute_statement(
            "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at, deleted) "
            "VALUES ($1::uuid, $2::uuid, $3::usage_entity_type, $4::uuid, 'open', $5::timestamptz, $6)",
            {Json(uuid::new_v4()), Json(context), Json(app ? "canvas_app" : "context"), Json(app ? *app : context),
             Json(format_rfc3339(query_now - ago)), Json(deleted)});
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }
    // Both shorthands are tied to query_ctx; events for another context must go through
    // open_event.
    void entry(microseconds ago, bool deleted = false) { open_event(query_ctx, std::nullopt, ago, deleted); }
    void call(const char* app, microseconds ago, bool deleted = false) { open_event(query_ctx, app, ago, deleted); }

    // On failure this records the error and returns no rows, so callers must assert the size
    // before indexing.
    std::vector<AppUsageFacts> facts() {
        auto read = canvas_app_usage_stats(*m_conn, query_ctx, query_now);
        EXPECT_TRUE(read.has_value()) << read.error().to_string();
        return read.value_or(std::vector<AppUsageFacts>{});
    }

    // The reply for `context_id` as the front end gets it, or the failure's text.
    std::string stats(const std::string& context_id) {
        // Success and failure both become one string, which lets a test compare either with a
        // single equality check. The "ERROR: " prefix keeps a failure from being taken for a
        // reply.
        auto result = usage_stats_for_context(*m_conn, context_id, query_now);
        if (!result) return "ERROR: " + result.error().to_string();
        return json::dump(json::write(*result));
    }

    // Optional because the connection exists only after SetUp has opened it.
    std::optional<connection::EmbeddedDbConnection> m_conn;
};

// Four countable entries are one short of the five that widen the window, so it stays at 120 hours
// and no average is given.
TEST_F(CanvasUsageQueryTest, WithFewerThanFiveEntriesCountsTheLast120HoursOnly) {
    for (int d : {1, 2, 3, 10}) entry(query_days(d));
    // If either this entry or the deleted one were counted, the total would be five instead of the
    // 4 expected below.
    entry(-query_tick);                   // after now
    entry(query_days(4), true);           // deleted
    call(query_app_a, microseconds(0));   // now: counts
    call(query_app_a, query_hours(120));  // the window's first instant: counts
    // One microsecond before the window's start, so A's count stays at 2.
    call(query_app_a, query_hours(120) + query_tick);
    call(query_app_a, -query_tick);  // after now: neither counted nor latest
    call(query_app_a, query_hours(1), true);
    call(query_app_b, query_days(40));  // old: latest, not counted
    // These calls are recent enough to count, but a hidden app must produce no row at all.
    for (int h : {1, 2, 3}) call(query_app_hidden, query_hours(h));

    const auto rows = facts();
    ASSERT_EQ(rows.size(), 2u);
    // The earliest entry is taken from all entries up to now, not just those in the window, hence
    // 10 days back.
    const UtcTimestamp first{query_now - query_days(10)};
    EXPECT_EQ(rows[0], (AppUsageFacts{4, first, query_app_a, 2, UtcTimestamp{query_now - query_days(60)},
                                      UtcTimestamp{query_now}, "2026-06-01 12:00:00+00"}));
    EXPECT_EQ(rows[1], (AppUsageFacts{4, first, query_app_b, 0, UtcTimestamp{query_now - query_days(60)},
                                      UtcTimestamp{query_now - query_days(40)}, "2026-04-22 12:00:00+00"}));

    // With averageCallCount null, relativeUsage is null too, and B is not stale even though its
    // last call was 40 days ago.
    EXPECT_EQ(
        stats(query_ctx),
        R"({"contextId":"c2000000-0000-4000-8000-00000000000a","averageCallCount":null,"apps":[)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000a","callCount":2,"lastCalledAt":"2026-06-01 12:00:00+00",)"
        R"("relativeUsage":null,"isStale":false},)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000b","callCount":0,"lastCalledAt":"2026-04-22 12:00:00+00",)"
        R"("relativeUsage":null,"isStale":false}]})");
}

// Counting back from the latest, the entries lie 1, 2, 4, 8 and 12 days ago, so the window opens
// 12 days back and the older three entries do not stretch it.
TEST_F(CanvasUsageQueryTest, EightEntriesOverThirtyDaysWidenTheWindowToTheFifthLatestEntry) {
    for (int d : {1, 2, 4, 8, 12, 16, 20, 30}) entry(query_days(d));
    call(query_app_a, query_days(12));  // the fifth latest entry's instant: counts
    // One microsecond before the fifth latest entry. A keeps 3 calls and B has 1, so the average
    // is 4 / 2 = 2.0 and the ratios are 1.5 and 0.5.
    call(query_app_a, query_days(12) + query_tick);
    call(query_app_a, query_days(7));
    call(query_app_a, query_days(2));
    call(query_app_b, query_days(1));

    const auto rows = facts();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].context_entry_count, 8);
    EXPECT_EQ(rows[0].first_context_entry_at, UtcTimestamp{query_now - query_days(30)});
    EXPECT_EQ(rows[0].call_count, 3);
    EXPECT_EQ(rows[1].call_count, 1);
    // B was called a day ago: not stale, though used at half the average.
    EXPECT_EQ(
        stats(query_ctx),
        R"({"contextId":"c2000000-0000-4000-8000-00000000000a","averageCallCount":2.0,"apps":[)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000a","callCount":3,"lastCalledAt":"2026-05-30 12:00:00+00",)"
        R"("relativeUsage":1.5,"isStale":false},)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000b","callCount":1,"lastCalledAt":"2026-05-31 12:00:00+00",)"
        R"("relativeUsage":0.5,"isStale":false}]})");
}

TEST_F(CanvasUsageQueryTest, FiveEntriesFromSixDaysAgoMakeARarelyUsedQuietAppStale) {
    // The fifth latest entry is 6 days old, which moves the window's start past the 120-hour mark.
    for (int d : {6, 5, 4, 3, 2}) entry(query_days(d));
    for (int h : {1, 5, 10, 20, 30, 40, 50, 100}) call(query_app_a, query_hours(h));
    call(query_app_b, query_days(4));
    // A 120-hour window would miss this call. With it B has 2 calls and A 8, so the average is 10
    // / 2 = 5.0 and the ratios are 1.6 and 0.4.
    call(query_app_b, query_hours(132));  // 5.5 days: inside the window, which starts at the fifth entry
    EXPECT_EQ(
        stats(query_ctx),
        R"({"contextId":"c2000000-0000-4000-8000-00000000000a","averageCallCount":5.0,"apps":[)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000a","callCount":8,"lastCalledAt":"2026-06-01 11:00:00+00",)"
        R"("relativeUsage":1.6,"isStale":false},)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000b","callCount":2,"lastCalledAt":"2026-05-28 12:00:00+00",)"
        R"("relativeUsage":0.4,"isStale":true}]})");

    // Hiding or deleting an app drops it and its calls from the figures.
    exec(fmt::format("UPDATE canvas_app SET visible_on_canvas = false WHERE id = '{}'", query_app_b));
    // B's 2 calls leave the total and B leaves the divisor: 8 / 1 = 8.0, which puts A at exactly
    // 1.0.
    EXPECT_EQ(
        stats(query_ctx),
        R"({"contextId":"c2000000-0000-4000-8000-00000000000a","averageCallCount":8.0,"apps":[)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000a","callCount":8,"lastCalledAt":"2026-06-01 11:00:00+00",)"
        R"("relativeUsage":1.0,"isStale":false}]})");
    exec(fmt::format("UPDATE canvas_app SET deleted = true WHERE id = '{}'", query_app_a));
    // With no apps left the average is null rather than 0.0, although the context still has its
    // five entries.
    EXPECT_EQ(stats(query_ctx),
              R"({"contextId":"c2000000-0000-4000-8000-00000000000a","averageCallCount":null,"apps":[]})");
}

// Five entries are enough for an average, here 0.0 rather than null. The ratios stay null, since
// there is nothing to divide by, and neither app is stale.
TEST_F(CanvasUsageQueryTest, ReadyHistoryWithoutCallsInTheWindowAveragesZero) {
    for (int d : {1, 2, 3, 4, 9}) entry(query_days(d));
    // The window starts at the entry 9 days ago, so this call sets lastCalledAt without being
    // counted. B has no call at all and gets null there.
    call(query_app_a, query_days(20));
    const std::string text = stats(query_ctx);
    EXPECT_EQ(
        text,
        R"({"contextId":"c2000000-0000-4000-8000-00000000000a","averageCallCount":0.0,"apps":[)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000a","callCount":0,"lastCalledAt":"2026-05-12 12:00:00+00",)"
        R"("relativeUsage":null,"isStale":false},)"
        R"({"appId":"a3000000-0000-4000-8000-00000000000b","callCount":0,"lastCalledAt":null,)"
        R"("relativeUsage":null,"isStale":false}]})");
}

TEST_F(CanvasUsageQueryTest, TheContextIdIsParsedMadeCanonicalAndMustBeVisible) {
    // Five entries meet the minimum, so the null average in this reply comes from the lack of
    // visible apps.
    for (int d : {1, 2, 3, 4, 9}) open_event(query_ctx_empty, std::nullopt, query_days(d));
    const std::string empty =
        R"({"contextId":"c2000000-0000-4000-8000-00000000000e","averageCallCount":null,"apps":[]})";
    std::string upper = query_ctx_empty;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Digits and hyphens pass through unchanged.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        std::string id;
        std::string reply;
    };
    // Upper case, braces, the urn:uuid: prefix and missing hyphens are all accepted, and the reply
    // carries the lower-case hyphenated id. Malformed ids fail with the parser's message.
    // Well-formed ids that are deleted, absent or another user's share one message, which also
    // prints the canonical form: ...FF comes back as ...ff.
    const std::vector<Case> cases = {
        {query_ctx_empty, empty},
        {upper, empty},
        {"{" + upper + "}", empty},
        {"urn:uuid:c2000000-0000-4000-8000-00000000000e", empty},
        {"c200000000004000800000000000000e", empty},
        {"not-a-uuid",
         "ERROR: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` "
         "at 1"},
        {"c2000000-0000-4000-8000-00000000000", "ERROR: invalid group length in group 5: expected 12, found 11"},
        {query_ctx_deleted, "ERROR: context c2000000-0000-4000-8000-00000000000d is missing or unavailable"},
        {"C2000000-0000-4000-8000-0000000000FF",
         "ERROR: context c2000000-0000-4000-8000-0000000000ff is missing or unavailable"},
        {query_ctx_user, "ERROR: context c2000000-0000-4000-8000-000000000001 is missing or unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(stats(c.id), c.reply);
    }

    // Setting the user swaps what can be read: the ownerless query_ctx becomes unavailable and the
    // user's own context opens up.
    exec(fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}'", query_user));
    EXPECT_EQ(stats(query_ctx), "ERROR: context c2000000-0000-4000-8000-00000000000a is missing or unavailable");
    EXPECT_EQ(stats(query_ctx_user),
              R"({"contextId":"c2000000-0000-4000-8000-000000000001","averageCallCount":null,"apps":[)"
              R"({"appId":"a3000000-0000-4000-8000-000000000011","callCount":0,"lastCalledAt":null,)"
              R"("relativeUsage":null,"isStale":false}]})");
}

}  // namespace
}  // namespace bc::plugins::db::queries::canvas_usage
