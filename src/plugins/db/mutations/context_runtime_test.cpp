/*
 * Runs the writers of a context's view state (the split or solo app it shows, and its mute)
 * against an embedded database and compares the stored rows as JSON text. A test reaches a writer
 * in one of two ways: by mutation name through run() and envelope(), or by calling the function
 * inside a transaction with direct(), which also keeps the statements sent and the transaction's
 * now(). The refusal tests build a list of bad calls with the expected message and statement
 * count, then check that nothing changed. The last fixture moves a context's last visit back to
 * test when a mute lapses.
 */
#include "plugins/db/mutations/context_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations::context_runtime_test {
namespace {

using namespace testing;
namespace mt = types::mutation;

// Rows of this test beside the shared seed (A shows nothing yet; split 1 of
// the seed is app 1 | app 2).
constexpr const char* app_3 = "50000000-0000-4000-8000-0000000000a3";       // A
// App 1 is on the right here and on the left in split 1, so both splits can be live in A while
// sharing a member.
constexpr const char* split_2 = "70000000-0000-4000-8000-0000000000a2";     // A: app 3 | app 1
constexpr const char* split_gone = "70000000-0000-4000-8000-0000000000ad";  // A: app 1 | app 2, deleted
constexpr const char* app_b2 = "50000000-0000-4000-8000-0000000000b2";      // B (archived)
constexpr const char* split_b = "70000000-0000-4000-8000-0000000000b1";     // B: app b | app b2
constexpr const char* app_u2b = "50000000-0000-4000-8000-0000000000c2";     // U2
constexpr const char* split_u2 = "70000000-0000-4000-8000-0000000000c1";    // U2: app u2 | app u2b, shown
constexpr const char* app_del2 = "50000000-0000-4000-8000-0000000000d2";    // DEL
constexpr const char* split_del = "70000000-0000-4000-8000-0000000000d1";   // DEL: app in del | app del2

using Handler = std::function<Result<void>(connection::DbExecutor&)>;

// Adds rows for each seeded context to the shared canvas seed, so that a split exists in A, in
// archived B, in another owner's U2 and in deleted DEL. U2 starts out showing its split and muted,
// which lets a test see a write that strays into another context.
class ContextRuntimeTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // The apps go in before the splits that name them, and U2's runtime row after its split,
        // because the schema refuses a runtime row whose split is missing. The activation times
        // lie in 2001, so a stamp with now() stands out. The two closing updates have no WHERE and
        // so reset the sync columns of the seed's splits and apps as well. The doubled braces are
        // fmt's escape for the empty array '{}'.
        exec(fmt::format(
            R"(INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, last_activated_at) VALUES
                 ('{p3}', '{a}', 'P3', 'https://h.test', 0, 0, '2001-01-01Z'),
                 ('{pb2}', '{b}', 'PB2', 'https://i.test', 0, 0, '2001-01-01Z'),
                 ('{pu2b}', '{u2}', 'PU2B', 'https://j.test', 0, 0, '2001-01-01Z'),
                 ('{pdel2}', '{del}', 'PD2', 'https://k.test', 0, 0, '2001-01-01Z');
               INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id, deleted)
               VALUES ('{s2}', '{a}', 0, 0, '{p3}', '{p1}', false), ('{sgone}', '{a}', 0, 0, '{p1}', '{p2}', true),
                      ('{sb}', '{b}', 0, 0, '{pb}', '{pb2}', false), ('{su2}', '{u2}', 0, 0, '{pu2}', '{pu2b}', false),
                      ('{sdel}', '{del}', 0, 0, '{pindel}', '{pdel2}', false);
               INSERT INTO context_runtime (id, active_split_id, notifications_muted) VALUES ('{u2}', '{su2}', true);
               UPDATE canvas_split SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
               UPDATE canvas_app SET "new" = false, modified_columns = '{{}}', sent_to_server = true;)",
            fmt::arg("a", ctx_a), fmt::arg("b", ctx_b), fmt::arg("u2", ctx_u2), fmt::arg("del", ctx_del),
            fmt::arg("p1", app_1), fmt::arg("p2", app_2), fmt::arg("p3", app_3), fmt::arg("pb", app_b),
            fmt::arg("pb2", app_b2), fmt::arg("pu2", app_u2), fmt::arg("pu2b", app_u2b), fmt::arg("pindel", app_in_del),
            fmt::arg("pdel2", app_del2), fmt::arg("s2", split_2), fmt::arg("sgone", split_gone),
            fmt::arg("sb", split_b), fmt::arg("su2", split_u2), fmt::arg("sdel", split_del)));
    }

    // Runs the handler in one transaction through a recording executor, as
    // the worker would (committed only on success); keeps the statements and
    // the transaction's now().
    std::string direct(const Handler& handler) {
        // A handler's error is returned from the lambda, so the transaction fails and its writes
        // are undone; the caller gets the error text in place of "OK".
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            RecordingExecutor recording(tx);
            auto result = handler(recording);
            // Taken before the result is looked at, so a refused call leaves its statements to be
            // counted too.
            m_sent = recording.heads();
            m_params.clear();
            for (const auto& s : recording.sent) m_params.push_back(json::dump(Json(s.params)));
            // Asked of tx and not of the recorder, so this query is missing from m_sent. now() is
            // fixed for a whole transaction, so it equals the stamp the handler wrote.
            auto now = tx.query_rows("SELECT now()::text AS now");
            // After a failed statement the database refuses further queries in the transaction;
            // m_now then keeps its earlier value and the handler's own error is still the one
            // returned.
            if (now && !now->empty()) m_now = (*now)[0]["now"].get<std::string>();
            return result;
        });
        return done ? "OK" : done.error().to_string();
    }

    // Builds the text form of a named mutation that run() takes, for example {"name":
    // "contextRuntime.clearActive", "args": {"contextId": ...}}.
    static std::string envelope(const char* name, const Json& args) {
        return json::dump(Json{{"name", name}, {"args", args}});
    }

    // Every row a runtime mutation could touch.
    std::string everything() {
        // Each query is ordered by id, so two snapshots of the same data are equal as strings.
        // Canvas apps are read with modified_columns and updated_at, so even a write that leaves
        // the visible values alone can show.
        return rows("SELECT * FROM context_runtime ORDER BY id") +
               rows("SELECT id, deleted, last_activated_at, updated_at, modified_columns FROM canvas_app ORDER BY id") +
               rows("SELECT id, deleted, left_app_id, right_app_id, updated_at FROM canvas_split ORDER BY id") +
               rows("SELECT * FROM stage ORDER BY id");
    }

    // The column aliases are the keys that row() builds, so the two strings can be compared
    // directly. Rename them in both places.
    std::string runtime_of(const char* context) {
        return rows(
            fmt::format("SELECT active_split_id AS split, active_solo_app_id AS solo, active_solo_side AS side, "
                        "notifications_muted AS muted FROM context_runtime WHERE id = '{}'",
                        context));
    }

    // Read with the same ::text cast as m_now, so an equal instant gives an equal string and no
    // time parsing is needed.
    std::string activated(const char* app) {
        return rows(fmt::format("SELECT last_activated_at::text AS at FROM canvas_app WHERE id = '{}'", app));
    }

    // Builds the expected result of runtime_of() for one row; a null pointer becomes a JSON null.
    // row(split_1, nullptr, nullptr, false) stands for a context that shows split 1, has no solo
    // app or side, and is not muted.
    static std::string row(const char* split, const char* solo, const char* side, bool muted) {
        auto text = [](const char* v) { return v ? Json(v) : Json(nullptr); };
        return json::dump(
            Json::array({Json{{"muted", muted}, {"side", text(side)}, {"solo", text(solo)}, {"split", text(split)}}}));
    }

    // Set anew by each direct() call. m_sent and m_params run in parallel: m_params[i] is the JSON
    // array of parameters sent with statement i.
    std::vector<std::string> m_sent;
    std::vector<std::string> m_params;
    // Text of now() in the last direct() transaction that could still be queried.
    std::string m_now;
};

// Covers the full path of a split activation: one existence check, one upsert of the runtime row,
// then a stamp for the left app and one for the right.
TEST_F(ContextRuntimeTest, ActivatingASplitShowsItAndStampsBothAppsWithoutMovingATimeBack) {
    // Puts app 2's activation in the future, so a plain assignment of now() would move it back and
    // fail the last check.
    exec(fmt::format("UPDATE canvas_app SET last_activated_at = '2100-01-01Z' WHERE id = '{}'", app_2));
    mt::ContextRuntimeActivateSplitArgs args{ctx_a, split_1, app_1, app_2};
    ASSERT_EQ(direct([&](auto& e) { return context_runtime::activate_context_split(e, args); }), "OK");
    EXPECT_EQ(m_sent, (std::vector<std::string>{"SELECT EXISTS (",
                                                "INSERT INTO context_runtime (id, active_split_id, "
                                                "active_solo_app_id, active_solo_side)",
                                                "UPDATE canvas_app", "UPDATE canvas_app"}));
    // Statement 0 is the check and 1 the upsert, so 2 and 3 are the stamps, left app first.
    EXPECT_EQ(m_params.at(2), json::dump(Json::array({app_1})));
    EXPECT_EQ(m_params.at(3), json::dump(Json::array({app_2})));
    EXPECT_EQ(runtime_of(ctx_a), row(split_1, nullptr, nullptr, false));
    EXPECT_EQ(activated(app_1), json::dump(Json::array({Json{{"at", m_now}}})));
    // The statement for app 2 was sent like the one for app 1, yet its later time stays.
    EXPECT_EQ(activated(app_2), R"([{"at":"2100-01-01 00:00:00+00"}])");
}

// The ids contain hex letters, so upper case makes them different strings but the same UUIDs. The
// stored values read back in lower case, which is why the expected rows use the plain constants.
TEST_F(ContextRuntimeTest, IdsInUpperCaseNameTheSameRows) {
    ASSERT_EQ(run(envelope("contextRuntime.activateSplit", {{"contextId", upper_case(ctx_a)},
                                                            {"splitId", upper_case(split_2)},
                                                            {"leftAppId", upper_case(app_3)},
                                                            {"rightAppId", app_1}})),
              "OK");
    // Split 2 has app 3 on the left and app 1 on the right; the call has to match the members in
    // that order, whatever their case.
    EXPECT_EQ(runtime_of(ctx_a), row(split_2, nullptr, nullptr, false));
    ASSERT_EQ(run(envelope("contextRuntime.activateSolo",
                           {{"contextId", upper_case(ctx_a)}, {"appId", upper_case(app_3)}, {"side", "right"}})),
              "OK");
    EXPECT_EQ(runtime_of(ctx_a), row(nullptr, app_3, "right", false));
}

// Crosses four mutations with three starting states: no row, a split shown, a solo app shown.
// Activations replace the whole view and keep the mute, clearing empties the view and keeps the
// mute, and unmuting keeps the view.
TEST_F(ContextRuntimeTest, EachOperationFromEachViewState) {
    const std::string no_row;
    // Both prepared rows are muted, because a new row starts unmuted: a writer that rebuilt the
    // row and lost the mute would then give false where true is expected.
    const std::string split_shown =
        fmt::format("INSERT INTO context_runtime (id, active_split_id, notifications_muted) VALUES ('{}', '{}', true)",
                    ctx_a, split_2);
    // Uses app 3 on the right, while the solo mutation below asks for app 1 in fullscreen, so both
    // the app and the side must change.
    const std::string solo_shown = fmt::format(
        "INSERT INTO context_runtime (id, active_solo_app_id, active_solo_side, notifications_muted) "
        "VALUES ('{}', '{}', 'right', true)",
        ctx_a, app_3);
    struct Case {
        const char* name;
        // Points at one of the strings above; for no_row the loop runs no insert.
        const std::string* setup;
        std::string mutation;
        std::string expected;
    };
    const std::string split =
        envelope("contextRuntime.activateSplit",
                 {{"contextId", ctx_a}, {"splitId", split_1}, {"leftAppId", app_1}, {"rightAppId", app_2}});
    const std::string solo =
        envelope("contextRuntime.activateSolo", {{"contextId", ctx_a}, {"appId", app_1}, {"side", "fullscreen"}});
    const std::string clear = envelope("contextRuntime.clearActive", {{"contextId", ctx_a}});
    // Unmutes rather than mutes, so that the muted starting rows have something to change: split 2
    // with muted true must become split 2 with muted false.
    const std::string unmute =
        envelope("contextRuntime.setNotificationsMuted", {{"contextId", ctx_a}, {"muted", false}});
    const Case cases[] = {
        {"split from no row", &no_row, split, row(split_1, nullptr, nullptr, false)},
        {"split replacing a split", &split_shown, split, row(split_1, nullptr, nullptr, true)},
        {"split replacing a solo app", &solo_shown, split, row(split_1, nullptr, nullptr, true)},
        {"solo from no row", &no_row, solo, row(nullptr, app_1, "fullscreen", false)},
        {"solo replacing a split", &split_shown, solo, row(nullptr, app_1, "fullscreen", true)},
        {"solo replacing a solo app", &solo_shown, solo, row(nullptr, app_1, "fullscreen", true)},
        {"clear from no row", &no_row, clear, row(nullptr, nullptr, nullptr, false)},
        {"clear of a split", &split_shown, clear, row(nullptr, nullptr, nullptr, true)},
        {"clear of a solo app", &solo_shown, clear, row(nullptr, nullptr, nullptr, true)},
        {"unmute from no row", &no_row, unmute, row(nullptr, nullptr, nullptr, false)},
        {"unmute keeps the split", &split_shown, unmute, row(split_2, nullptr, nullptr, false)},
        {"unmute keeps the solo app", &solo_shown, unmute, row(nullptr, app_3, "right", false)},
    };
    // Taken once before the loop, so a change to a split in one case would also show in the later
    // ones.
    const std::string splits = rows("SELECT * FROM canvas_split ORDER BY id");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so the row left by the case before has to go first;
        // otherwise "no row" would not hold.
        exec(fmt::format("DELETE FROM context_runtime WHERE id = '{}'", ctx_a));
        if (!c.setup->empty()) exec(*c.setup);
        EXPECT_EQ(run(c.mutation), "OK");
        EXPECT_EQ(runtime_of(ctx_a), c.expected);
        // The view changes; the splits themselves never do.
        EXPECT_EQ(rows("SELECT * FROM canvas_split ORDER BY id"), splits);
    }
}

// Checks the text stored for each enum value. Each round replaces the side of the round before, so
// a write that skipped an existing row would fail from the second round on.
TEST_F(ContextRuntimeTest, TheSolosSideIsStoredAsWrittenAndOnlyItsAppIsStamped) {
    const std::pair<mt::SoloSide, const char*> sides[] = {{mt::SoloSide::Left, "left"},
                                                          {mt::SoloSide::Right, "right"},
                                                          {mt::SoloSide::Fullscreen, "fullscreen"}};
    for (const auto& [value, side] : sides) {
        SCOPED_TRACE(side);
        ASSERT_EQ(direct([&](auto& e) {
                      return context_runtime::activate_context_solo(e, mt::ContextRuntimeActivateSoloArgs{ctx_a, app_3,
                                                                                                          value});
                  }),
                  "OK");
        EXPECT_EQ(runtime_of(ctx_a), row(nullptr, app_3, side, false));
        // m_now belongs to the direct() call just above, so this also shows that the app is
        // stamped again in each round.
        EXPECT_EQ(activated(app_3), json::dump(Json::array({Json{{"at", m_now}}})));
    }
    // App 1 shares split 2 with app 3, but showing app 3 alone leaves its time as it was.
    EXPECT_EQ(activated(app_1), R"([{"at":"2001-01-01 00:00:00+00"}])");
}

// Only deletion and ownership bar a context from these activations; being archived does not. The
// second call also has to drop the split that the first one stored.
TEST_F(ContextRuntimeTest, AnArchivedContextsSplitAndAppCanBeShown) {
    ASSERT_EQ(run(envelope("contextRuntime.activateSplit",
                           {{"contextId", ctx_b}, {"splitId", split_b}, {"leftAppId", app_b}, {"rightAppId", app_b2}})),
              "OK");
    EXPECT_EQ(runtime_of(ctx_b), row(split_b, nullptr, nullptr, false));
    ASSERT_EQ(run(envelope("contextRuntime.activateSolo", {{"contextId", ctx_b}, {"appId", app_b2}, {"side", "left"}})),
              "OK");
    EXPECT_EQ(runtime_of(ctx_b), row(nullptr, app_b2, "left", false));
}

// Takes context A through a chain of calls without a reset between them, so each expected row
// depends on the calls before: muted with no view, then app 2 on the left and still muted, then
// unmuted, and at last muted again and cleared with the mute kept.
TEST_F(ContextRuntimeTest, ClearingAndMutingMakeTheRowAndKeepTheOtherColumns) {
    // Clearing a context without a row makes one, unmuted.
    ASSERT_EQ(run(envelope("contextRuntime.clearActive", {{"contextId", ctx_b}})), "OK");
    EXPECT_EQ(runtime_of(ctx_b), row(nullptr, nullptr, nullptr, false));
    // Muting one without a row makes one that shows nothing.
    ASSERT_EQ(run(envelope("contextRuntime.setNotificationsMuted", {{"contextId", ctx_a}, {"muted", true}})), "OK");
    EXPECT_EQ(runtime_of(ctx_a), row(nullptr, nullptr, nullptr, true));
    // The view and the mute are written apart.
    ASSERT_EQ(run(envelope("contextRuntime.activateSolo", {{"contextId", ctx_a}, {"appId", app_2}, {"side", "left"}})),
              "OK");
    EXPECT_EQ(runtime_of(ctx_a), row(nullptr, app_2, "left", true));
    ASSERT_EQ(run(envelope("contextRuntime.setNotificationsMuted", {{"contextId", ctx_a}, {"muted", false}})), "OK");
    EXPECT_EQ(runtime_of(ctx_a), row(nullptr, app_2, "left", false));
    ASSERT_EQ(run(envelope("contextRuntime.setNotificationsMuted", {{"contextId", ctx_a}, {"muted", true}})), "OK");
    ASSERT_EQ(run(envelope("contextRuntime.clearActive", {{"contextId", ctx_a}})), "OK");
    EXPECT_EQ(runtime_of(ctx_a), row(nullptr, nullptr, nullptr, true));
    // Another context's row is not touched by any of it.
    EXPECT_EQ(runtime_of(ctx_u2), row(split_u2, nullptr, nullptr, true));
}

// Calls the inner upsert directly, past the checks that the activations make first, so the
// database constraints are what answers. Their text must come back whole behind the fixed prefix.
TEST_F(ContextRuntimeTest, TheSchemaRefusesWhatTheWriterIsToldInIsPassedOn) {
    struct Case {
        const char* name;
        // nullopt is stored as NULL. The views point at string constants, so they stay valid for
        // as long as the table is used.
        std::optional<std::string_view> split, solo, side;
        std::string expected;
    };
    const std::string sql = "failed to execute embedded DB mutation SQL: ";
    // The check constraint cases break one rule at a time. Split and solo together still come with
    // a side, so the pair rule holds and only the exclusive rule fails; "top" comes with an app,
    // so only the list of allowed sides fails.
    const Case cases[] = {
        {"split and solo together", split_1, app_1, "left",
         sql + R"(new row for relation "context_runtime" violates check constraint "context_runtime_xor_check")"},
        {"a solo app without a side", std::nullopt, app_1, std::nullopt,
         sql + R"(new row for relation "context_runtime" violates check constraint "context_runtime_solo_pair_check")"},
        {"a side that is none", std::nullopt, app_1, "top",
         sql + R"(new row for relation "context_runtime" violates check constraint "context_runtime_solo_side_check")"},
        {"another context's split", split_b, std::nullopt, std::nullopt,
         sql + fmt::format("context_runtime split must belong to context {}", ctx_a)},
        {"a deleted split", split_gone, std::nullopt, std::nullopt,
         sql + fmt::format("context_runtime split {} is missing or deleted", split_gone)},
        {"a deleted app", std::nullopt, app_del, "left",
         sql + fmt::format("context_runtime solo app {} is missing or deleted", app_del)},
        {"not an id", "split", std::nullopt, std::nullopt, sql + R"(invalid input syntax for type uuid: "split")"},
    };
    // One snapshot serves all cases, since each failed upsert must leave the tables just as it
    // found them.
    const std::string before = everything();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(direct([&](auto& e) {
                      return context_runtime::upsert_context_runtime_active(e, ctx_a, c.split, c.solo, c.side);
                  }),
                  c.expected);
        EXPECT_EQ(everything(), before);
    }
}

// One call that must fail. The name labels the trace, and the handler carries its own arguments.
struct Refusal {
    std::string name;
    Handler handler;
    std::string expected;
    // 0 means that the arguments alone were enough to refuse; 1 means that the one lookup was made
    // and no write followed.
    std::size_t statements;  // sent before the refusal
};

// Lists bad split activations in the order in which the writer looks: context, split, left app and
// right app for being empty, then the two apps for being equal, then the lookup in the database.
std::vector<Refusal> activate_split_refusals() {
    using A = mt::ContextRuntimeActivateSplitArgs;
    // Captures the arguments by value, because the handler runs long after this function has
    // returned.
    auto split = [](A a) -> Handler {
        return [a](connection::DbExecutor& e) { return context_runtime::activate_context_split(e, a); };
    };
    // One message covers a missing split, a deleted one, a context out of reach and changed
    // members, so the caller can't tell them apart.
    auto missing = [](const char* id) {
        return fmt::format("canvasSplit {} is missing, unavailable, or its members changed", id);
    };
    const std::string existence = "failed to query embedded DB existence: invalid input syntax for type uuid: ";
    // The empty cases leave the later ids empty too, so the message shows which is tested first.
    // "nope" is no UUID, yet the same app on both sides is refused with 0 statements: that
    // comparison comes before the query. App 3 in upper and lower case differs as text, passes the
    // comparison, and fails only in the lookup because split 2 has app 1 on the right.
    return {
        {"every id empty", split({"", "", "", ""}), "contextId must be a non-empty string", 0},
        {"split id empty", split({ctx_a, "", "", ""}), "splitId must be a non-empty string", 0},
        {"left app empty", split({ctx_a, split_1, "", ""}), "leftAppId must be a non-empty string", 0},
        {"right app empty", split({ctx_a, split_1, app_1, ""}), "rightAppId must be a non-empty string", 0},
        {"the same app on both sides", split({ctx_a, "nope", app_1, app_1}), missing("nope"), 0},
        {"the sides swapped", split({ctx_a, split_1, app_2, app_1}), missing(split_1), 1},
        {"the same app spelt twice", split({ctx_a, split_2, upper_case(app_3), app_3}), missing(split_2), 1},
        {"a member that changed", split({ctx_a, split_1, app_1, app_3}), missing(split_1), 1},
        {"a deleted split", split({ctx_a, split_gone, app_1, app_2}), missing(split_gone), 1},
        {"another context's split", split({ctx_a, split_b, app_b, app_b2}), missing(split_b), 1},
        {"another owner's split", split({ctx_u2, split_u2, app_u2, app_u2b}), missing(split_u2), 1},
        {"a deleted context's split", split({ctx_del, split_del, app_in_del, app_del2}), missing(split_del), 1},
        {"a context id that is no id", split({"ctx", split_1, app_1, app_2}), existence + R"("ctx")", 1},
        {"a split id that is no id", split({ctx_a, "s", app_1, app_2}), existence + R"("s")", 1},
    };
}

// The same pattern for solo apps: the empty ids first, then one lookup that ties the app to its
// context and owner.
std::vector<Refusal> activate_solo_refusals() {
    using A = mt::ContextRuntimeActivateSoloArgs;
    auto solo = [](A a) -> Handler {
        return [a](connection::DbExecutor& e) { return context_runtime::activate_context_solo(e, a); };
    };
    // Names both ids, since an app that exists in another context is refused as well.
    auto missing = [](const char* app, const char* context) {
        return fmt::format("canvasApp {} is missing or unavailable in context {}", app, context);
    };
    const auto left = mt::SoloSide::Left;
    const std::string existence = "failed to query embedded DB existence: invalid input syntax for type uuid: ";
    // The note's id exists in A but belongs to another kind of item, so the lookup must ask for an
    // app and not just for an id.
    return {
        {"every id empty", solo({"", "", left}), "contextId must be a non-empty string", 0},
        {"app id empty", solo({ctx_a, "", left}), "appId must be a non-empty string", 0},
        {"another context's app", solo({ctx_a, app_b, left}), missing(app_b, ctx_a), 1},
        {"a deleted app", solo({ctx_a, app_del, left}), missing(app_del, ctx_a), 1},
        {"a note named as an app", solo({ctx_a, note_1, left}), missing(note_1, ctx_a), 1},
        {"another owner's app", solo({ctx_u2, app_u2, left}), missing(app_u2, ctx_u2), 1},
        {"a deleted context's app", solo({ctx_del, app_in_del, left}), missing(app_in_del, ctx_del), 1},
        {"an app id that is no id", solo({ctx_a, "app", left}), existence + R"("app")", 1},
    };
}

// clearActive and setNotificationsMuted refuse the same contexts.
std::vector<Refusal> context_refusals(const char* handler_name,
                                      std::function<Result<void>(connection::DbExecutor&, std::string)> call) {
    // The outer lambda works by reference only while the list is built; the inner one copies both
    // the call and the id, since it is kept and run later.
    auto with = [&](std::string id) -> Handler {
        return [call, id](connection::DbExecutor& e) { return call(e, id); };
    };
    auto missing = [](const char* id) { return fmt::format("context {} is missing or unavailable", id); };
    // Two prefixes, because the error rises from the existence query through the owner check, and
    // each adds its own.
    const std::string scope =
        "failed to check context owner scope: failed to query embedded DB existence: invalid input syntax for type "
        "uuid: ";
    const std::string prefix = std::string(handler_name) + ": ";
    // note_new is well formed but names no context, so it gets the "missing" message, while "ctx"
    // fails in the conversion to a UUID.
    std::vector<Refusal> out = {
        {"context id empty", with(""), "contextId must be a non-empty string", 0},
        {"another owner's context", with(ctx_u2), missing(ctx_u2), 1},
        {"a deleted context", with(ctx_del), missing(ctx_del), 1},
        {"a context that never was", with(note_new), missing(note_new), 1},
        {"a context id that is no id", with("ctx"), scope + R"("ctx")", 1},
    };
    // Both mutations share these case names, so the prefix tells which one a failing trace belongs
    // to.
    for (auto& r : out) r.name = prefix + r.name;
    return out;
}

// Gathers the refusals of four writers and runs them against one prepared state. No cleanup is
// needed between cases, as each must leave that state untouched.
TEST_F(ContextRuntimeTest, EveryRefusalInItsOrderChangesNothing) {
    std::vector<Refusal> all = activate_split_refusals();
    // The returned list lives until the loop ends, so its entries can be moved out one by one.
    for (auto& r : activate_solo_refusals()) all.push_back(std::move(r));
    for (auto& r : context_refusals("clearActive", [](connection::DbExecutor&e, std::string id) {
             return context_runtime::clear_context_runtime_active(e, mt::ContextIdMutationArgs{std::move(id)});
         }))
        all.push_back(std::move(r));
    for (auto& r : context_refusals("setNotificationsMuted", [](connection::DbExecutor&e, std::string id) {
             return context_runtime::set_context_notifications_muted(
                 e, mt::ContextRuntimeSetNotificationsMutedArgs{std::move(id), true});
         }))
        all.push_back(std::move(r));
    // A context that shows something and is muted, so any write would show.
    exec(fmt::format("INSERT INTO context_runtime (id, active_split_id, notifications_muted) VALUES ('{}', '{}', true)",
                     ctx_a, split_2));
    const std::string before = everything();
    for (const auto& r : all) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(direct(r.handler), r.expected);
        // A failed handler is rolled back, so the snapshot below would match even if a write had
        // been tried. The statement count is what shows that the refusal came first.
        EXPECT_EQ(m_sent.size(), r.statements);
        EXPECT_EQ(everything(), before);
    }
}

// Keeps the seed and helpers of the base fixture and adds a way to set the age of the last visit
// exactly.
class NotificationsMuteTest : public ContextRuntimeTest {
protected:
    // Sets the last visit back by `ago` and runs the reset, all in one
    // transaction, so now() is the same instant for both; then the flag.
    std::string reset_after(const char* context, const char* ago, std::optional<bool> muted) {
        // Filled inside the transaction and returned as JSON, "[]" when there is no row; a failing
        // step returns its error text instead.
        std::string flag;
        auto done = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            // With two transactions, "8 hours" would already be a little more by the time the
            // reset ran, and the boundary case could not be tested.
            BC_TRY(tx.execute_statement("UPDATE context SET last_visit_at = now() - $2::interval WHERE id = $1::uuid",
                                        {Json(context), Json(ago)}));
            // Removes a row left by SetUp or an earlier case, so that nullopt really means no row.
            BC_TRY(tx.execute_statement("DELETE FROM context_runtime WHERE id = $1::uuid", {Json(context)}));
            if (muted) {
                BC_TRY(
                    tx.execute_statement("INSERT INTO context_runtime (id, notifications_muted) VALUES ($1::uuid, $2)",
                                         {Json(context), Json(*muted)}));
            }
            BC_TRY(context_runtime::reset_expired_notifications_mute(tx, context));
            // Read before the commit but in the same transaction, so it sees what the reset has
            // just written.
            auto read =
                BC_TRY(tx.query_rows("SELECT notifications_muted AS muted FROM context_runtime WHERE id = $1::uuid",
                                     {Json(context)}));
            flag = json::dump(Json(read));
            return {};
        });
        return done ? flag : done.error().to_string();
    }
};

// The limit is strict: at exactly 8 hours the mute stays, and one second later it is gone.
TEST_F(NotificationsMuteTest, AMuteLapsesOnlyMoreThanEightHoursAfterTheLastVisit) {
    struct Case {
        const char* name;
        const char* context;
        const char* ago;
        std::optional<bool> muted;
        const char* expected;
    };
    // The case without a row expects "[]": the reset only updates and never inserts, unlike the
    // mute mutation. The U2 case shows that it does not look at the owner either, so a caller that
    // cares must check first.
    const Case cases[] = {
        {"exactly eight hours keeps the mute", ctx_a, "8 hours", true, R"([{"muted":true}])"},
        {"eight hours and one second lifts it", ctx_a, "8 hours 1 second", true, R"([{"muted":false}])"},
        {"a recent visit keeps it", ctx_a, "1 minute", true, R"([{"muted":true}])"},
        {"an unmuted row stays unmuted", ctx_a, "9 hours", false, R"([{"muted":false}])"},
        {"no row makes none", ctx_a, "9 hours", std::nullopt, "[]"},
        {"archived plays no part", ctx_b, "8 hours 1 second", true, R"([{"muted":false}])"},
        {"another owner's context too", ctx_u2, "8 hours 1 second", true, R"([{"muted":false}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reset_after(c.context, c.ago, c.muted), c.expected);
    }
}

// Makes every context's last visit a day old, so the mutes of B and U2 are old enough to lapse and
// only the id in the call can spare them.
TEST_F(NotificationsMuteTest, OnlyTheNamedContextIsUnmuted) {
    exec(
        fmt::format("UPDATE context SET last_visit_at = now() - INTERVAL '1 day';"
                    "INSERT INTO context_runtime (id, notifications_muted) VALUES ('{}', true)",
                    ctx_b));
    EXPECT_EQ(reset_after(ctx_a, "9 hours", true), R"([{"muted":false}])");
    EXPECT_EQ(runtime_of(ctx_b), row(nullptr, nullptr, nullptr, true));
    EXPECT_EQ(runtime_of(ctx_u2), row(split_u2, nullptr, nullptr, true));
    // A malformed id is an error and not a silent miss, although an id without a row would be
    // fine.
    EXPECT_EQ(direct([](auto& e) { return context_runtime::reset_expired_notifications_mute(e, "ctx"); }),
              R"(failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: "ctx")");
}

}  // namespace
}  // namespace bc::plugins::db::mutations::context_runtime_test
