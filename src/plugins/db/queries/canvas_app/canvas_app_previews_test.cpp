/*
 * Checks the previews read against a seeded test database, and the limit rule on its own without
 * one. The fixture loads four contexts before each of its tests: one with sixty apps, one with the
 * edge cases, one deleted and one owned by a user. Tests then either compare the rows directly or
 * compare the JSON text that the fixture's helper makes of a reply or a failure. The current owner
 * starts as anonymous and one test switches it halfway, so the order of the checks in that test
 * matters.
 */
#include "plugins/db/queries/canvas_app/canvas_app_previews.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::queries::canvas_app {
namespace {

using types::CanvasAppPreviewsByContextInput;

// Initialised at namespace scope, so the server is registered before the tests run; SetUp hands
// the pointer to the fixture.
connection::testing::TestServer* previews_test_server =
    migrations::testing::add_schema_test_server("canvas-app-previews");

constexpr const char* previews_many = "c1000000-0000-4000-8000-000000000001";     // 60 apps
// This id and the user context's are written out again in the expected JSON below, so a change
// here has to be made there too.
constexpr const char* previews_small = "c1000000-0000-4000-8000-000000000002";    // the edge cases
constexpr const char* previews_deleted = "c1000000-0000-4000-8000-000000000003";  // deleted context
constexpr const char* previews_user = "c1000000-0000-4000-8000-000000000004";     // owned by the user
// Well formed but not seeded: it passes the uuid cast and then matches no context.
constexpr const char* previews_missing = "c1000000-0000-4000-8000-0000000000ff";
constexpr const char* previews_user_id = "aaaaaaaa-0000-4000-8000-000000000001";

// The many context's app n is activated n minutes after 2020, so the newest
// is app 60; its ids follow n.
std::string previews_many_app(int n) { return fmt::format("a1000000-0000-4000-8000-{:012x}", n); }

// The user's profile goes in first because the user's context refers to it; contexts without a
// profile take the default one that has no user, which the schema must already hold. The sixty ids
// are built with to_hex and lpad so that they equal previews_many_app, e.g. n = 60 ends in
// 00000000003c in both. B is inserted before A although they share an activation time, so
// insertion order cannot pass for id order. Braces mark fmt arguments here, so a literal one in
// the SQL would have to be doubled.
std::string previews_seed() {
    return fmt::format(
        R"(INSERT INTO cef_profile (id, name, user_id, is_default)
             VALUES ('bbbbbbbb-0000-4000-8000-000000000001', 'One', '{user}', true);
           INSERT INTO context (id, title, color, user_id, deleted, cef_profile_id)
           SELECT v.id::uuid, v.title, '#111111', v.user_id::uuid, v.deleted,
                  coalesce(v.profile::uuid, (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default))
           FROM (VALUES ('{many}', 'Many', NULL, false, NULL), ('{small}', 'Small', NULL, false, NULL),
                        ('{deleted}', 'Deleted', NULL, true, NULL),
                        ('{usr}', 'User', '{user}', false, 'bbbbbbbb-0000-4000-8000-000000000001'))
             AS v (id, title, user_id, deleted, profile);
           INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, icon, last_activated_at)
           SELECT ('a1000000-0000-4000-8000-' || lpad(to_hex(n), 12, '0'))::uuid, '{many}', 'App ' || n,
                  'https://a.test', 0, 0, 'icon-' || n, '2020-01-01Z'::timestamptz + n * interval '1 minute'
           FROM generate_series(1, 60) AS n;
           INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, icon, deleted,
                                   visible_on_canvas, last_activated_at) VALUES
             ('a2000000-0000-4000-8000-00000000000b', '{small}', 'B', 'https://b.test', 0, 0, 'b.png', false, true,
              '2024-01-01Z'),
             ('a2000000-0000-4000-8000-00000000000a', '{small}', 'A', 'https://a.test', 0, 0, NULL, false, true,
              '2024-01-01Z'),
             ('a2000000-0000-4000-8000-0000000000dd', '{small}', 'Gone', 'https://d.test', 0, 0, 'd.png', true,
              true, '2025-01-01Z'),
             ('a2000000-0000-4000-8000-0000000000cc', '{small}', 'Hidden', 'https://h.test', 0, 0, 'h.png', false,
              false, '2023-01-01Z'),
             ('a2000000-0000-4000-8000-0000000000ee', '{deleted}', 'In deleted', 'https://e.test', 0, 0, 'e.png',
              false, true, '2024-01-01Z'),
             ('a2000000-0000-4000-8000-0000000000ff', '{usr}', 'Theirs', 'https://f.test', 0, 0, 'f.png', false,
              true, '2024-01-01Z');)",
        fmt::arg("many", previews_many), fmt::arg("small", previews_small), fmt::arg("deleted", previews_deleted),
        fmt::arg("usr", previews_user), fmt::arg("user", previews_user_id));
}

// Gives each test a seeded database and one helper that turns any outcome into text; the
// connection itself belongs to the base fixture.
class CanvasAppPreviewsTest : public migrations::testing::SchemaFixture {
protected:
    // open must come first, as the seed runs over the connection it sets up.
    void SetUp() override {
        open(previews_test_server);
        exec(previews_seed());
    }

    // The reply as the front end gets it, or the failure's text.
    std::string previews(std::string context_id, std::optional<std::int64_t> limit = std::nullopt) {
        // Without a limit the query gets none, which stands for the default of five rows.
        auto read = canvas_app_previews_by_context(*m_conn, CanvasAppPreviewsByContextInput{context_id, limit});
        if (!read) return "ERROR: " + read.error().to_string();
        // Wraps the rows in the same output type that the request handler returns, so the compared
        // text includes the previewApps key.
        return json::dump(json::write(types::CanvasAppPreviewsByContextOutput{std::move(*read)}));
    }
};

TEST(CanvasAppPreviewsLimit, DefaultsToFiveAndClampsToOneToFifty) {
    struct Case {
        std::optional<std::int64_t> limit;
        std::int64_t effective;
    };
    // Pairs on each side of both bounds (0 and 1, 50 and 51), with the two extremes of the type to
    // show that clamping holds for any value, not just near the range.
    const std::vector<Case> cases = {
        {std::nullopt, 5}, {0, 1},   {-3, 1},  {INT64_MIN, 1}, {1, 1},          {2, 2},
        {49, 49},          {50, 50}, {51, 50}, {1000, 50},     {INT64_MAX, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        EXPECT_EQ(effective_preview_limit(c.limit), c.effective);
    }
}

// The context has more apps than the largest limit, so the count that comes back is the limit's
// doing and not a shortage of rows.
TEST_F(CanvasAppPreviewsTest, ReturnsTheNewestActivatedAppsUpToTheEffectiveLimit) {
    struct Case {
        std::optional<std::int64_t> limit;
        int count;
    };
    const std::vector<Case> cases = {{std::nullopt, 5}, {0, 1}, {-3, 1}, {1, 1}, {7, 7}, {1000, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        auto read = canvas_app_previews_by_context(*m_conn, CanvasAppPreviewsByContextInput{previews_many, c.limit});
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        // Fatal on purpose: the loop below indexes up to count and would run past the end of a
        // shorter result.
        ASSERT_EQ(read->size(), static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            // Minutes grow with n, so row i must be app 60 - i: the default limit gives apps 60 to
            // 56, and a limit of 1000, cut to 50, ends at app 11.
            EXPECT_EQ((*read)[i].app_id, previews_many_app(60 - i));
            EXPECT_EQ((*read)[i].icon, "icon-" + std::to_string(60 - i));
            EXPECT_EQ((*read)[i].context_id, previews_many);
        }
    }
}

// Four apps are seeded here and the limit of 10 leaves room for all, so the three rows show the
// deleted one being filtered out rather than cut off. A and B tie on 2024-01-01 and come out by
// id, 0a before 0b.
TEST_F(CanvasAppPreviewsTest, OrdersTiesByIdSkipsDeletedAppsKeepsHiddenOnesAndGivesNullIconsAsEmpty) {
    // The deleted app is the most recently activated; the hidden one the oldest.
    EXPECT_EQ(
        previews(previews_small, 10),
        R"({"previewApps":[)"
        R"({"contextId":"c1000000-0000-4000-8000-000000000002","appId":"a2000000-0000-4000-8000-00000000000a","icon":""},)"
        R"({"contextId":"c1000000-0000-4000-8000-000000000002","appId":"a2000000-0000-4000-8000-00000000000b","icon":"b.png"},)"
        R"({"contextId":"c1000000-0000-4000-8000-000000000002","appId":"a2000000-0000-4000-8000-0000000000cc","icon":"h.png"}]})");
}

// Contexts outside the owner's reach give an empty list and not an error, so a caller cannot tell
// a deleted, missing or foreign one apart by the reply.
TEST_F(CanvasAppPreviewsTest, OnlyTheCurrentOwnersLiveContextsHavePreviews) {
    const std::string none = R"({"previewApps":[]})";
    const std::string theirs = R"({"previewApps":[{"contextId":"c1000000-0000-4000-8000-000000000004",)"
                               R"("appId":"a2000000-0000-4000-8000-0000000000ff","icon":"f.png"}]})";
    EXPECT_EQ(previews(previews_deleted), none);
    EXPECT_EQ(previews(previews_missing), none);
    EXPECT_EQ(previews(previews_user), none) << "another owner's context while anonymous";

    // From here on the owner is the user, which turns the results round: the user's context
    // appears and the anonymous one disappears. The checks above hold only while no owner is set.
    set_owner(previews_user_id);
    EXPECT_EQ(previews(previews_user), theirs);
    EXPECT_EQ(previews(previews_many), none) << "an anonymous context while a user is signed in";
    // Upper case is still the same uuid for the cast.
    std::string upper = previews_user;
    // toupper is undefined for negative values, hence the step through unsigned char. Only the
    // leading c of this id changes.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The reply carries the id in lower case, as stored, and not in the form it was sent.
    EXPECT_EQ(previews(upper), theirs);
}

// A malformed id is an error, unlike a well-formed id that matches nothing. The text pins both
// parts of the message: the query's own context first, then the database's words.
TEST_F(CanvasAppPreviewsTest, AContextIdThatIsNotAUuidFailsWithTheEnginesMessage) {
    EXPECT_EQ(previews("not-a-uuid"),
              "ERROR: failed to query canvas app previews: invalid input syntax for type uuid: \"not-a-uuid\"");
    EXPECT_EQ(previews(""), "ERROR: failed to query canvas app previews: invalid input syntax for type uuid: \"\"");
}

}  // namespace
}  // namespace bc::plugins::db::queries::canvas_app
