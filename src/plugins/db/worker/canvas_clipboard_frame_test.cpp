/*
 * Tests a canvas clipboard paste and capture by calling the frame functions directly on one
 * connection, with no worker queue in between. Each test starts from a freshly created database
 * seeded with one context holding one note. The first test captures that note into a snapshot and
 * feeds it to three pastes, whose results depend on what the earlier ones left behind. The second
 * asks for a capture that is refused.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "analytics/state.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace clip = types::clipboard;

connection::testing::TestServer* clip_frame_server = migrations::testing::add_schema_test_server("clipboard-frame");

constexpr const char* clip_frame_ctx = "c0000000-0000-4000-8000-0000000000c1";
constexpr const char* clip_frame_note = "40000000-0000-4000-8000-0000000000c1";
constexpr const char* clip_frame_copy = "40000000-0000-4000-8000-0000000000c2";

class CanvasClipboardFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        analytics::init_analytics_state(m_app->handle());
        auto conn = connection::EmbeddedDbConnection::connect(clip_frame_server->fresh_database());
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        // The outcome is compared as text, so a failing seed shows its SQL error in place of "OK".
        // The context takes its profile id from the default profile already in the schema.
        ASSERT_EQ(migrations::testing::sql_outcome(
                      *m_db, fmt::format("INSERT INTO context (id, title, color, cef_profile_id) "
                                         "SELECT '{0}', 'A', '#112233', id FROM cef_profile WHERE is_default;"
                                         "INSERT INTO canvas_note (id, context_id, position_x, position_y, content) "
                                         "VALUES ('{1}', '{0}', 1, 2, 'n')",
                                         clip_frame_ctx, clip_frame_note)),
                  "OK");
    }

    // The silent effects leave the returned pair and the rows in the database as all that a test
    // can observe.
    Result<std::pair<clip::CanvasClipboardApplyOutcome, bool>> paste(const clip::CanvasClipboardDbPaste& request) {
        return canvas_clipboard_paste_frame(m_app->handle(), *m_db, request, testing::silent_write_effects());
    }

    std::optional<platform::shell::App> m_app;
    std::optional<connection::EmbeddedDbConnection> m_db;
};

TEST_F(CanvasClipboardFrameTest, APasteThatWritesReportsSyncedRowsAndOneThatDoesNotReportsNone) {
    auto snapshot = capture_canvas_clipboard_frame(*m_db, {{clip::CanvasGroupMemberKind::Note, clip_frame_note}});
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    clip::CanvasClipboardDbPaste request{snapshot->content, clip_frame_ctx, {}, std::nullopt, std::nullopt};
    request.placements.push_back({clip_frame_note, clip_frame_copy, {5, 6}});

    // The seeded context has no user, so this owner does not fit it. Stale is still a successful
    // Result, and its false says that no synced row was written.
    request.owner_id = "someone";
    auto stale = paste(request);
    ASSERT_TRUE(stale) << stale.error().to_string();
    EXPECT_EQ(*stale, std::pair(clip::CanvasClipboardApplyOutcome::Stale, false));

    request.owner_id.reset();
    auto applied = paste(request);
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(*applied, std::pair(clip::CanvasClipboardApplyOutcome::Applied, true));

    // A failing paste is rolled back and is the error.
    auto again = paste(request);
    // The request still places the copy under clip_frame_copy, an id the applied paste has already
    // used. rfind with position 0 is a prefix test, so the rest of the database message stays
    // open.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string().rfind("failed to execute embedded DB mutation SQL: duplicate key value", 0),
              0u);
    // Two rows are the seeded note and the one applied copy; the stale and the failed paste added
    // none.
    EXPECT_EQ(migrations::testing::sql_rows(*m_db, "SELECT count(*) AS n FROM canvas_note"), R"([{"n":2}])");
}

TEST_F(CanvasClipboardFrameTest, ACaptureErrorIsTheReply) {
    // The id belongs to an existing note, so it is the App kind that gets refused.
    auto snapshot = capture_canvas_clipboard_frame(*m_db, {{clip::CanvasGroupMemberKind::App, clip_frame_note}});
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().to_string(), "unsupported clipboard kind");
}

}  // namespace
}  // namespace bc::plugins::db::worker
