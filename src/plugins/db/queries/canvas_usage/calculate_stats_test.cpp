/*
 * Drives calculate_stats without a database. Short descriptions of a context's history and apps,
 * with ages counted back from one fixed time, are turned into the fact rows the query would give,
 * and the result is compared with the expected average and a verdict per app. The fixed time lets
 * the cases sit exactly on a limit or one microsecond beside it. A table covers the edges of
 * readiness and staleness; two more tests cover a context without apps and counts at the top of
 * the 64-bit range.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/queries/canvas_usage/canvas_usage.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::queries::canvas_usage {
namespace {

using namespace std::chrono;
using types::canvas_usage::CanvasAppUsageStats;

// Noon on 1 June 2026, used in place of the clock so that an age of exactly 72 or 120 hours stays
// exact.
const UtcTime stats_test_now = UtcTime(sys_days(year_month_day{year(2026), month(6), day(1)})) + hours(12);
// One microsecond, enough to step over a limit: a first entry or an app's creation one tick under
// 120 h old falls on the other side.
constexpr microseconds stats_test_tick{1};
constexpr hours stats_test_day{24};

// Leaving first unset describes rows that count entries but have no first time, which the formula
// must treat as not ready.
struct StatsTestHistory {
    std::int64_t entries = 0;
    std::optional<UtcTime> first;
};

// The constructor is implicit so that a case can write an app as {8}. The default age of ten days
// is past the 120 h minimum, so such an app is not kept from being stale by its age.
struct StatsTestApp {
    // Ages relative to now; by default ten days old and never called.
    StatsTestApp(std::int64_t calls, microseconds age = duration_cast<microseconds>(10 * stats_test_day),
                 std::optional<microseconds> last_call_ago = std::nullopt)
        : calls(calls), age(age), last_call_ago(last_call_ago) {}
    std::int64_t calls;
    microseconds age;
    std::optional<microseconds> last_call_ago;
};

// Builds one row per app in the given order, with ids app-1, app-2 and so on. The history is
// repeated in every row, as the query does with its cross join.
std::vector<AppUsageFacts> stats_test_facts(const StatsTestHistory& history, const std::vector<StatsTestApp>& apps) {
    std::vector<AppUsageFacts> facts;
    int n = 0;
    for (const auto& app : apps) {
        AppUsageFacts f;
        f.context_entry_count = history.entries;
        if (history.first) f.first_context_entry_at = UtcTimestamp{*history.first};
        f.app_id = "app-" + std::to_string(++n);
        f.call_count = app.calls;
        f.created_at = UtcTimestamp{stats_test_now - app.age};
        if (app.last_call_ago) {
            f.last_called_at = UtcTimestamp{stats_test_now - *app.last_call_ago};
            // The formula judges recency by the time value but passes the text through unread, so
            // both are filled from the same moment.
            f.last_called_at_text = format_rfc3339(f.last_called_at->value);
        }
        facts.push_back(std::move(f));
    }
    return facts;
}

// What the formula decides per app: relative usage and staleness.
struct StatsTestVerdict {
    // None means that no ratio exists, because the history is not ready or nobody called any app;
    // 0.0 is an app without calls among others that have some.
    std::optional<double> relative;
    bool stale = false;
    // Compares the doubles exactly. That works because each expected figure is a single division:
    // 16 / 10 rounds to the same double as the literal 1.6.
    friend bool operator==(const StatsTestVerdict&, const StatsTestVerdict&) = default;
};

// GoogleTest finds this by argument lookup and prints readable verdicts when a comparison fails.
void PrintTo(const StatsTestVerdict& v, std::ostream* os) {
    *os << "{" << (v.relative ? std::to_string(*v.relative) : "null") << ", " << (v.stale ? "stale" : "live") << "}";
}

TEST(CalculateStats, FollowsTheRulesAtEveryEdge) {
    // Meets both readiness limits with nothing to spare: five entries, the first exactly 120 h
    // old. The next three each miss by one condition.
    const StatsTestHistory ready{5, stats_test_now - duration_cast<microseconds>(hours(120))};
    // Adding the tick moves the first entry later, which leaves it a microsecond short of 120 h.
    const StatsTestHistory young{5, stats_test_now - duration_cast<microseconds>(hours(120)) + stats_test_tick};
    const StatsTestHistory four{4, stats_test_now - 30 * stats_test_day};
    const StatsTestHistory no_first{5, std::nullopt};
    const auto old_age = duration_cast<microseconds>(hours(120));
    const auto recent = duration_cast<microseconds>(hours(72));
    // 96 hours, beyond the 72 h that count as recent, so such a call does not shield an app from
    // being stale.
    const auto quiet = duration_cast<microseconds>(4 * stats_test_day);

    struct Case {
        std::string name;
        StatsTestHistory history;
        std::vector<StatsTestApp> apps;
        std::optional<double> average;
        std::vector<StatsTestVerdict> verdicts;
    };
    // An app is stale when twice its calls times the number of apps is at most the total. With 8
    // and 2 calls the second gives 2*2*2 = 8 <= 10, stale; 1 of 4 calls between two apps gives 4
    // <= 4, still stale; 2 of 5 gives 8 > 5, live. A single app is not stale whatever its calls.
    const std::vector<Case> cases = {
        {"four entries: not ready",
         four,
         {{8, old_age, quiet}, {2, old_age, quiet}},
         std::nullopt,
         {{std::nullopt, false}, {std::nullopt, false}}},
        {"five entries, the first younger than 120 h: not ready",
         young,
         {{8, old_age, quiet}, {2, old_age, quiet}},
         std::nullopt,
         {{std::nullopt, false}, {std::nullopt, false}}},
        {"entries without a first time: not ready",
         no_first,
         {{8}, {2}},
         std::nullopt,
         {{std::nullopt, false}, {std::nullopt, false}}},
        {"first entry exactly 120 h old: ready; 8 and 2 calls",
         ready,
         {{8, old_age, quiet}, {2, old_age, quiet}},
         5.0,
         {{1.6, false}, {0.4, true}}},
        {"ready without calls", ready, {{0}, {0}}, 0.0, {{std::nullopt, false}, {std::nullopt, false}}},
        {"a single app with calls", ready, {{3}}, 3.0, {{1.0, false}}},
        {"a single app without calls", ready, {{0}}, 0.0, {{std::nullopt, false}}},
        {"created a tick less than 120 h ago: never stale",
         ready,
         {{9, old_age, quiet}, {0, old_age - stats_test_tick, std::nullopt}},
         4.5,
         {{2.0, false}, {0.0, false}}},
        {"created exactly 120 h ago, never called: stale",
         ready,
         {{9, old_age, quiet}, {0, old_age, std::nullopt}},
         4.5,
         {{2.0, false}, {0.0, true}}},
        {"called exactly 72 h ago: recent",
         ready,
         {{9, old_age, quiet}, {0, old_age, recent}},
         4.5,
         {{2.0, false}, {0.0, false}}},
        {"called a tick more than 72 h ago: stale",
         ready,
         {{9, old_age, quiet}, {0, old_age, recent + stats_test_tick}},
         4.5,
         {{2.0, false}, {0.0, true}}},
        {"exactly half the average: stale",
         ready,
         {{1, old_age, quiet}, {3, old_age, quiet}},
         2.0,
         {{0.5, true}, {1.5, false}}},
        {"one call more than half: not stale",
         ready,
         {{2, old_age, quiet}, {3, old_age, quiet}},
         2.5,
         {{0.8, false}, {1.2, false}}},
        {"exactly half among three apps",
         ready,
         {{1, old_age, quiet}, {1, old_age, quiet}, {4, old_age, quiet}},
         2.0,
         {{0.5, true}, {0.5, true}, {2.0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto facts = stats_test_facts(c.history, c.apps);
        const auto result = calculate_stats("ctx", facts, stats_test_now);
        EXPECT_EQ(result.context_id, "ctx");
        EXPECT_EQ(result.average_call_count, c.average);
        std::vector<StatsTestVerdict> verdicts;
        // Each result app adds one verdict, so a missing app shows up as a shorter list in the
        // comparison after the loop.
        for (std::size_t i = 0; i < result.apps.size(); ++i) {
            const CanvasAppUsageStats& app = result.apps[i];
            EXPECT_EQ(app.app_id, facts[i].app_id);
            EXPECT_EQ(app.call_count, facts[i].call_count);
            EXPECT_EQ(app.last_called_at, facts[i].last_called_at_text);
            verdicts.push_back({app.relative_usage, app.is_stale});
        }
        EXPECT_EQ(verdicts, c.verdicts);
    }
}

// The history travels in the app rows, so without rows there is none to judge and the average is
// null, not 0.
TEST(CalculateStats, NoAppsGiveNoAverageWhateverTheHistory) {
    const auto result = calculate_stats("ctx", {}, stats_test_now);
    EXPECT_EQ(json::dump(json::write(result)), R"({"contextId":"ctx","averageCallCount":null,"apps":[]})");
}

// Two counts at the 64-bit maximum already sum past that type, and the staleness test multiplies
// further. The expected ratio for the first app is most * 3 / (2 * most) = 1.5.
TEST(CalculateStats, HugeCountsDoNotOverflow) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const StatsTestHistory ready{most, stats_test_now - 400 * stats_test_day};
    const auto facts = stats_test_facts(ready, {{most}, {most}, {0}});
    const auto result = calculate_stats("ctx", facts, stats_test_now);
    ASSERT_TRUE(result.average_call_count.has_value());
    // Compared with a small tolerance, since the expected value is rounded at other steps than the
    // result.
    EXPECT_DOUBLE_EQ(*result.average_call_count, 2.0 * static_cast<double>(most) / 3.0);
    ASSERT_EQ(result.apps.size(), 3u);
    // The fallback of -1 turns a missing ratio into a plain mismatch instead of reading an empty
    // optional.
    EXPECT_DOUBLE_EQ(result.apps[0].relative_usage.value_or(-1), 1.5);
    EXPECT_FALSE(result.apps[0].is_stale);
    EXPECT_EQ(result.apps[2].relative_usage, 0.0);
    // The third app keeps the default age of ten days and has no calls, so it meets every
    // condition: 0 <= total.
    EXPECT_TRUE(result.apps[2].is_stale);
}

}  // namespace
}  // namespace bc::plugins::db::queries::canvas_usage
