/*
 * Calls the clipboard commands by name through a started app, with a pasteboard held in memory and
 * a fresh database, and checks the replies, the stored notes and the events. The event callback
 * fills a record under a mutex; events() and named_events() empty it, so a check sees what arrived
 * since the last one. Operation ids are taken from those events or from a read, and revisions are
 * followed from 0 upwards. One test outside the fixture builds the state objects itself, so that
 * it can hold back the database's answer.
 */
#include "plugins/canvas_clipboard/canvas_clipboard.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/auth_status.hpp"
#include "analytics/state.hpp"
#include "lib/app_exit/exit.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "platform/os/pasteboard/pasteboard.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/sync/scheduler.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::canvas_clipboard {
namespace {

namespace pb = platform::os::pasteboard;
using Kind = platform::shell::InvokeOutcome::Kind;

// Shared by the tests here; each asks it for a fresh database, so rows do not carry over from one
// to the next.
db::connection::testing::TestServer* cc_server = db::migrations::testing::add_schema_test_server("canvas-clipboard");

constexpr const char* cc_ctx_a = "c0000000-0000-4000-8000-0000000000a1";
constexpr const char* cc_ctx_b = "c0000000-0000-4000-8000-0000000000b1";
constexpr const char* cc_note_1 = "40000000-0000-4000-8000-0000000000a1";
constexpr const char* cc_note_2 = "40000000-0000-4000-8000-0000000000a2";
// Not in the seed: a copy gives this id to its new note, where the original's id would already be
// taken.
constexpr const char* cc_fresh = "40000000-0000-4000-8000-0000000000f1";
constexpr const char* cc_user = "aaaaaaaa-0000-4000-8000-000000000001";

// Two contexts on the default profile and two notes, both in context A, so that a paste into B
// shows as a changed context_id. The first colour is in lower case on purpose: a read is expected
// to give it as #AABBCC.
std::string cc_seed() {
    return fmt::format(
        "INSERT INTO context (id, title, color, cef_profile_id) SELECT v.id::uuid, v.t, '#112233', p.id "
        "FROM (VALUES ('{0}', 'A'), ('{1}', 'B')) AS v (id, t), cef_profile p WHERE p.is_default;"
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content) VALUES "
        "('{2}', '{0}', 1, 2, 1, '#aabbcc', 'a'), ('{3}', '{0}', 3, 4, 2, '#010203', 'b')",
        cc_ctx_a, cc_ctx_b, cc_note_1, cc_note_2);
}

const std::string cc_text_type(pb::plain_text_type);

// Holds the app, its database and the recorded events for one test, and wraps the commands in
// short helpers.
class CanvasClipboardCommandsTest : public ::testing::Test {
protected:
    // The pasteboard memory and the list of sync calls outlive a single test, so both are cleared
    // before the app starts.
    void SetUp() override {
        pb::testing::memory_reset();
        db::sync::testing::clear_calls();
        db::commands::testing::HarnessOptions options;
        options.root_name = "canvas-clipboard-root";
        options.seed_sql = cc_seed();
        // The callback holds its own shared pointer to the record, so the record lives as long as
        // the callback does, whatever happens to the fixture.
        options.on_event = [events = m_events](const platform::shell::Webview&, std::string_view event,
                                               const Json& payload) {
            std::lock_guard lock(events->mutex);
            // The events of the clipboard and of sign-in, not the database's own.
            if (!event.starts_with("canvas-") && !event.starts_with("auth-")) return;
            // A pending-cut event goes into both lists, a sign-in event only into this one. That
            // lets named_events() check the order across both kinds while events() looks at cuts
            // alone.
            events->named.push_back(Json{{"event", event}, {"payload", payload}});
            events->arrived.notify_all();
            if (event != "canvas-pending-cut-changed-event") return;
            events->payloads.push_back(payload);
        };
        options.worker = [](const platform::shell::AppHandle& handle, const std::string& conninfo) {
            auto w = db::commands::testing::plain_worker(conninfo);
            db::worker::install_write_handlers(w.handlers, handle);
            return w;
        };
        ASSERT_NO_FATAL_FAILURE(m_harness.start(cc_server->fresh_database(), std::move(options)));
        // Server sync beside the database, so that a paste of synced rows wakes its write lane.
        db::sync::state::init_sync_state(m_harness.app());
        // The factory opens the same memory that the pb::testing functions read and change, which
        // is how a test plays another program using the clipboard.
        m_harness.app().manage(
            ClipboardState([]() -> Result<std::unique_ptr<pb::Pasteboard>> { return pb::open_memory_pasteboard(); }));
        m_harness.app().manage(CanvasClipboardState{});
    }
    void TearDown() override {
        // The app stops first, so that clearing the memory does not happen under a running
        // command.
        m_harness.stop();
        pb::testing::memory_reset();
    }

    // Uses EXPECT, not ASSERT, so the value comes back even when the command was rejected; the
    // failure message then carries the error.
    Json ok(const std::string& command, Json payload = Json::object()) {
        auto outcome = m_harness.call(command, std::move(payload));
        EXPECT_EQ(outcome.kind, Kind::Resolved) << command << ": " << outcome.value.dump();
        return outcome.value;
    }
    Json err(const std::string& command, Json payload = Json::object()) {
        auto outcome = m_harness.call(command, std::move(payload));
        EXPECT_EQ(outcome.kind, Kind::Rejected) << command << ": " << outcome.value.dump();
        return outcome.value;
    }
    // The pending-cut events since the last call: their revisions and
    // operation ids ("-" for none).
    std::vector<std::string> events() {
        std::lock_guard lock(m_events->mutex);
        std::vector<std::string> out;
        for (const auto& p : m_events->payloads) {
            // An entry reads "1 <operation id>" or "2 -". Callers use substr(2) to get the id,
            // which holds while the revision has one digit.
            out.push_back(std::to_string(p.at("revision").get<std::uint64_t>()) + " " +
                          (p.at("operationId").is_null() ? "-" : p.at("operationId").get<std::string>()));
        }
        // Emptied here, so an event is reported once and an empty result means that nothing new
        // was sent.
        m_events->payloads.clear();
        return out;
    }
    static Json members(std::vector<std::string> ids) {
        Json out = Json::array();
        for (const auto& id : ids) out.push_back(Json{{"kind", "note"}, {"id", id}});
        return out;
    }
    Json write(std::vector<std::string> ids, bool cut) {
        return ok("canvas_clipboard_write", Json{{"args", Json{{"members", members(std::move(ids))}, {"cut", cut}}}});
    }
    // A paste of what canvas_clipboard_read gives: a move with the content's
    // own ids, or a copy with `copy_ids`.
    Json paste_args(const Json& read, const std::string& target, std::optional<std::string> operation,
                    std::vector<std::string> copy_ids = {}) {
        // One placement for each entity, in the entities' order. copy_ids must be empty or have at
        // least as many ids as there are entities, and the read must have content, as a null has
        // no entities to look up.
        Json placements = Json::array();
        const auto& entities = read.at("content").at("entities");
        for (std::size_t i = 0; i < entities.size(); ++i) {
            const auto id = entities[i].at("id").get<std::string>();
            placements.push_back(Json{{"entityId", id},
                                      {"id", copy_ids.empty() ? id : copy_ids[i]},
                                      {"position", Json{{"x", 10}, {"y", 20}}}});
        }
        // A null operationId asks for a copy. The scope is passed on as it was read, so arguments
        // built before an owner change keep the old generation.
        return Json{{"args", Json{{"content", read.at("content")},
                                  {"contextId", target},
                                  {"placements", placements},
                                  {"operationId", operation ? Json(*operation) : Json(nullptr)},
                                  {"scope", read.at("scope")}}}};
    }
    std::string note_contexts() {
        return m_harness.sql_rows("SELECT id, context_id AS c FROM canvas_note ORDER BY id");
    }

    // Every event with its name, once `count` have arrived since the last
    // call (or the guard ran out).
    std::vector<Json> named_events(std::size_t count) {
        // The wait ends at the count or after 30 seconds, so the caller must still check the size.
        // The pending-cut list is emptied as well, or events() would report the same events again.
        std::unique_lock lock(m_events->mutex);
        m_events->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return m_events->named.size() >= count; });
        auto out = std::move(m_events->named);
        m_events->named.clear();
        m_events->payloads.clear();
        return out;
    }

    // The mutex guards both lists, and arrived is notified after each addition to named.
    struct Events {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Json> payloads;
        std::vector<Json> named;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    db::commands::testing::CommandsHarness m_harness;
};

TEST_F(CanvasClipboardCommandsTest, RightAfterStartThePendingCutIsEmptyWithoutAnyWork) {
    pb::testing::memory_throw_next_call();  // would fail any clipboard access
    EXPECT_EQ(ok("canvas_pending_cut_get"), Json::parse(R"({"revision":0,"operationId":null,"sources":[]})"));
    // With revision 0 and no cut the command returns before it reads the clipboard or asks for the
    // owner, so the database worker has not been started either.
    EXPECT_FALSE(m_harness.db().worker_running());
}

TEST_F(CanvasClipboardCommandsTest, TheRoadOfACutAndItsPaste) {
    EXPECT_EQ(write({cc_note_1, cc_note_2}, true), Json(true));
    // Nothing was pending before, so the cut sends a single event, "1 <operation id>"; a replaced
    // cut would have sent one for its removal first.
    const auto after_cut = events();
    ASSERT_EQ(after_cut.size(), 1u);
    const std::string op = after_cut[0].substr(2);
    // Entry 0 is the plain text, the two notes joined by a newline. The canvas JSON is the entry
    // after it.
    EXPECT_EQ(pb::testing::memory_contents()[0], (pb::Content{cc_text_type, "a\nb"}));

    const Json read = ok("canvas_clipboard_read");
    EXPECT_EQ(read.at("payload").at("text"), Json("a\nb"));
    EXPECT_EQ(read.at("content").at("operationId"), Json(op));
    EXPECT_EQ(read.at("content").at("entities")[0].at("color"), Json("#AABBCC"));
    EXPECT_EQ(read.at("pending").at("operationId"), Json(op));
    EXPECT_EQ(read.at("pending").at("sources").size(), 2u);
    EXPECT_EQ(read.at("pending").at("sources")[1].at("contextId"), Json(cc_ctx_a));
    // Nobody has signed in, so the generation is still 0 and the database has no owner.
    EXPECT_EQ(read.at("scope"), Json::parse(R"({"generation":0,"ownerId":null})"));
    // The read compared the cut with the clipboard and found the same bytes, so it dropped nothing
    // and sent nothing.
    EXPECT_TRUE(events().empty());

    EXPECT_EQ(ok("canvas_clipboard_paste", paste_args(read, cc_ctx_b, op)), Json("applied"));
    // The record was revision 1, so its removal after the paste is 2.
    EXPECT_EQ(events(), (std::vector<std::string>{"2 -"}));
    // The same two ids, now in context B: the notes were moved, not copied.
    EXPECT_EQ(note_contexts(),
              fmt::format(R"([{{"c":"{1}","id":"{0}"}},{{"c":"{1}","id":"{2}"}}])", cc_note_1, cc_ctx_b, cc_note_2));
    // The paste changed synced rows, and that wakes the sync.
    EXPECT_EQ(db::sync::testing::calls().front(), "wake");
    // The clipboard still carries the content, the cut is gone.
    EXPECT_EQ(ok("canvas_clipboard_paste", paste_args(read, cc_ctx_a, op)), Json("needsCopyPlan"));
    EXPECT_EQ(ok("canvas_pending_cut_get").at("operationId"), Json(nullptr));
    EXPECT_TRUE(events().empty());
}

TEST_F(CanvasClipboardCommandsTest, PendingCutTableOfTheWriteCommands) {
    // A copy records nothing.
    EXPECT_EQ(write({cc_note_1}, false), Json(true));
    // The cancel inside the write found no cut, so it sent nothing and the revision stays 0.
    EXPECT_TRUE(events().empty());
    // A cut while none is pending: one event; another cut: two.
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    const auto first = events();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(write({cc_note_2}, true), Json(true));
    const auto second = events();
    ASSERT_EQ(second.size(), 2u);
    // The second cut first drops the first one (revision 2) and is then recorded itself (revision
    // 3), hence two events.
    EXPECT_EQ(second[0], "2 -");
    EXPECT_EQ(second[1].substr(0, 2), "3 ");
    // A copy while a cut is pending drops it.
    EXPECT_EQ(write({cc_note_1}, false), Json(true));
    EXPECT_EQ(events(), (std::vector<std::string>{"4 -"}));
    // A cut whose read-back differs records nothing.
    pb::testing::memory_replace_after_next_write({{cc_text_type, "someone else"}});
    EXPECT_EQ(write({cc_note_1}, true), Json(false));
    // The copy before had already dropped the pending cut, so there was none to cancel and the
    // revision stays 4.
    EXPECT_TRUE(events().empty());
    // A failed clipboard write keeps the cut; a good one drops it.
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    // This cut is revision 5. The refused write and the empty payload below leave it alone, so its
    // removal by the good write is revision 6.
    EXPECT_EQ(events().size(), 1u);
    pb::testing::memory_refuse_next_write("refused");
    EXPECT_EQ(err("clipboard_write", Json{{"payload", Json{{"text", "x"}}}}),
              Json::parse(R"({"code":603,"message":"Clipboard operation failed: refused"})"));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(err("clipboard_write", Json{{"payload", Json::object()}}),
              Json::parse(R"({"code":602,"message":"Clipboard payload is empty"})"));
    EXPECT_EQ(ok("clipboard_write", Json{{"payload", Json{{"text", "x"}}}}), Json(nullptr));
    EXPECT_EQ(events(), (std::vector<std::string>{"6 -"}));
    // Capture failures are 702 and touch nothing.
    EXPECT_EQ(err("canvas_clipboard_write", Json{{"args", Json{{"members", Json::array()}, {"cut", true}}}}),
              Json::parse(
                  R"({"code":702,"message":"Canvas clipboard database operation failed: invalid clipboard roots"})"));
    EXPECT_EQ(
        err("canvas_clipboard_write",
            Json{{"args", Json{{"members", Json::array({Json{{"kind", "app"}, {"id", cc_note_1}}})}, {"cut", false}}}}),
        Json::parse(
            R"({"code":702,"message":"Canvas clipboard database operation failed: unsupported clipboard kind"})"));
    // The snapshot is taken before the clipboard is written, so both failed captures leave the "x"
    // of the last good write in place.
    EXPECT_EQ(pb::testing::memory_contents(), (clipboard::Contents{{cc_text_type, "x"}}));
}

// Changes one thing at a time in a paste that would otherwise go through, so that each check is
// reached in turn and shows its own answer.
TEST_F(CanvasClipboardCommandsTest, StaleAndNeedsCopyPlanInTheirOrder) {
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    const std::string op = events().at(0).substr(2);
    const Json read = ok("canvas_clipboard_read");
    const auto paste = [&](Json args) { return ok("canvas_clipboard_paste", std::move(args)); };

    // The operation id does not match the one inside the content, which is answered before the
    // clipboard's bytes are compared.
    auto other_op = paste_args(read, cc_ctx_b, "0f1d2e3c-4b5a-4697-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(paste(other_op), Json("stale"));
    auto changed = paste_args(read, cc_ctx_b, op);
    changed["args"]["content"]["entities"][0]["position"]["x"] = 99;
    EXPECT_EQ(paste(changed), Json("stale"));  // not the clipboard's bytes
    // Content and operation match the clipboard and the cut; the owner alone differs from the one
    // recorded with the cut, the last comparison before the database.
    auto owner = paste_args(read, cc_ctx_b, op);
    owner["args"]["scope"]["ownerId"] = cc_user;
    EXPECT_EQ(paste(owner), Json("stale"));
    // The content is validated before the operation is looked at, so this is an error and not a
    // stale reply.
    auto invalid = paste_args(read, cc_ctx_b, op);
    invalid["args"]["content"]["app"] = "other";
    EXPECT_EQ(
        err("canvas_clipboard_paste", invalid),
        Json::parse(
            R"({"code":702,"message":"Canvas clipboard database operation failed: unsupported canvas clipboard"})"));
    // The clipboard carries another document of the cut's operation, then one of another operation.
    const auto clipboard_holds = [&](const Json& args) {
        pb::testing::memory_external_write(
            {{std::string(clipboard::canvas_clipboard_type), args.at("args").at("content").dump()}});
    };
    auto altered = paste_args(read, cc_ctx_b, op);
    // The paste parses the content and writes it again before comparing it with the clipboard, so
    // the number must come out in the same form both times. 99.5 does; a whole number could be
    // written as 99 on one side and 99.0 on the other.
    altered["args"]["content"]["entities"][0]["position"]["x"] = 99.5;
    clipboard_holds(altered);
    // The clipboard now agrees with the arguments and the operation is the cut's, so what decides
    // is the difference from the content recorded with the cut.
    EXPECT_EQ(paste(altered), Json("stale"));
    const std::string another = "0f1d2e3c-4b5a-4697-8a9b-0c1d2e3f4a5b";
    altered["args"]["content"]["operationId"] = another;
    altered["args"]["operationId"] = another;
    clipboard_holds(altered);
    // Clipboard and arguments agree again, but the pending cut belongs to another operation, so
    // the move is not possible and a copy is asked for.
    EXPECT_EQ(paste(altered), Json("needsCopyPlan"));
    // The original bytes must be back before canvas_pending_cut_get, which would otherwise find a
    // foreign clipboard and drop the cut.
    clipboard_holds(paste_args(read, cc_ctx_b, op));
    EXPECT_TRUE(events().empty()) << "the cut survives all of these";
    EXPECT_EQ(ok("canvas_pending_cut_get").at("operationId"), Json(op));

    // The owner changes: the generation rises and every paste of the old scope is stale, copies too.
    m_harness.app().state<CanvasClipboardState>().auth_changed(m_harness.app(), std::string(cc_user));
    // The cut was revision 1; the change of owner drops it as revision 2.
    EXPECT_EQ(events(), (std::vector<std::string>{"2 -"}));
    // The same owner once more changes nothing: no event is sent, and the generation read below is
    // 1, not 2.
    m_harness.app().state<CanvasClipboardState>().auth_changed(m_harness.app(), std::string(cc_user));
    EXPECT_TRUE(events().empty());
    // A copy has no operation to compare, so the generation alone refuses it: 0 in the old read
    // against 1 now.
    EXPECT_EQ(paste(paste_args(read, cc_ctx_b, std::nullopt, {cc_fresh})), Json("stale"));
    const Json again = ok("canvas_clipboard_read");
    EXPECT_EQ(again.at("scope").at("generation"), Json(1));
    // A copy of the new scope: the database still belongs to nobody.
    EXPECT_EQ(paste(paste_args(again, cc_ctx_b, std::nullopt, {cc_fresh})), Json("applied"));
    EXPECT_EQ(m_harness.sql_rows(fmt::format("SELECT context_id AS c FROM canvas_note WHERE id = '{}'", cc_fresh)),
              fmt::format(R"([{{"c":"{}"}}])", cc_ctx_b));
}

TEST_F(CanvasClipboardCommandsTest, ReadingDropsACutTheClipboardNoLongerCarries) {
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    // Throws away the cut's own event, so that the check below sees only the removal.
    events();
    // The same document with other spacing is another clipboard.
    auto contents = pb::testing::memory_contents();
    // Entry 1 is the canvas JSON. A space after its opening brace leaves the document valid but
    // changes its bytes.
    contents[1].bytes.insert(1, " ");
    pb::testing::memory_external_write(contents);
    const Json read = ok("canvas_clipboard_read");
    // The content still parses and can be pasted as a copy; only the claim to be the pending cut
    // is lost.
    EXPECT_NE(read.at("content"), Json(nullptr));
    EXPECT_EQ(read.at("pending"), Json::parse(R"({"revision":2,"operationId":null,"sources":[]})"));
    EXPECT_EQ(events(), (std::vector<std::string>{"2 -"}));

    pb::testing::memory_external_write({{std::string(clipboard::canvas_clipboard_type), "{\"app\":1} trailing"}});
    EXPECT_EQ(ok("canvas_clipboard_read").at("content"), Json(nullptr));
    // A text nested 100000 levels deep gives no content, and the read as a whole still succeeds.
    std::string deep(100000, '[');
    pb::testing::memory_external_write({{std::string(clipboard::canvas_clipboard_type), deep}});
    EXPECT_EQ(ok("canvas_clipboard_read").at("content"), Json(nullptr));
}

TEST_F(CanvasClipboardCommandsTest, CancelTakesOnlyItsOwnCut) {
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    const std::string op = events().at(0).substr(2);
    // The command replies null whether or not it dropped a cut, so only the events tell the two
    // cases apart.
    EXPECT_EQ(ok("canvas_pending_cut_cancel", Json{{"operationId", "other"}}), Json(nullptr));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(ok("canvas_pending_cut_cancel", Json{{"operationId", op}}), Json(nullptr));
    EXPECT_EQ(events(), (std::vector<std::string>{"2 -"}));
    // Asking does not raise the revision; it stays at the 2 of the cancel.
    EXPECT_EQ(ok("canvas_pending_cut_get"), Json::parse(R"({"revision":2,"operationId":null,"sources":[]})"));
}

TEST_F(CanvasClipboardCommandsTest, InReadyTheDatabaseSideIsShutDownButThePlainWriteWorks) {
    // Read before the phase changes, because a read asks the database for its owner and the paste
    // below needs a valid content and scope to get as far as the database.
    const Json read_before = [&] {
        EXPECT_EQ(write({cc_note_1}, false), Json(true));
        return ok("canvas_clipboard_read");
    }();
    app_exit::exit::testing::set_phase(app_exit::exit::ExitPhase::Ready, app_exit::exit::ExitKind::Normal);
    const Json shutting = Json::parse(
        R"({"code":702,"message":"Canvas clipboard database operation failed: Application is shutting down"})");
    EXPECT_EQ(err("canvas_clipboard_write", Json{{"args", Json{{"members", members({cc_note_1})}, {"cut", true}}}}),
              shutting);
    // A copy with the current generation and valid content, so it passes the earlier checks and
    // the refusal comes from the database call itself.
    EXPECT_EQ(err("canvas_clipboard_paste", paste_args(read_before, cc_ctx_b, std::nullopt, {cc_fresh})), shutting);
    // The plain write uses the database for nothing, so the shutdown does not reach it.
    EXPECT_EQ(ok("clipboard_write", Json{{"payload", Json{{"text", "still"}}}}), Json(nullptr));
}

// Calls canvas_clipboard_write directly with a database worker that waits for a signal, to show
// that a slow snapshot is reported once and then still used.
TEST(CanvasClipboardSlowDatabase, OneWarningAndTheLateReplyStillCompletesTheCut) {
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logs, log::Level::Info);
    pb::testing::memory_reset();
    std::optional<platform::shell::App> app;
    ASSERT_NO_FATAL_FAILURE(db::commands::testing::build_app(app, {"main"}));
    const std::string conninfo = cc_server->fresh_database();
    {
        auto seed = db::connection::EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(seed);
        ASSERT_EQ(db::migrations::testing::sql_outcome(*seed, cc_seed()), "OK");
    }
    const auto root = db::connection::testing::temp_server_folder("canvas-clipboard-slow");
    const std::string root_text = root.string();
    // The worker waits on this promise, so the test decides when the answer comes. The future is
    // shared because the handler is copied and may be asked more than once.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    db::state::DbStateOptions options;
    // The returned pointer leads into the lambda's own copy of the path, so it stays valid as long
    // as the lambda does.
    options.environment.getenv = [root_text](const char* name) -> const char* {
        return std::string_view(name) == "APP_DATA_DIR" ? root_text.c_str() : nullptr;
    };
    options.is_root = false;
    // Short enough for the warning to come at once; counted in whole seconds, 20 ms is the 0 in
    // the expected line.
    options.slow_request_warning_after = std::chrono::milliseconds(20);
    options.worker = [conninfo, released](const platform::shell::AppHandle&, const std::filesystem::path&) {
        auto w = db::commands::testing::plain_worker(conninfo);
        // Replaces the capture handler with one that waits first and then does the real capture,
        // so the late answer is a true snapshot.
        w.handlers.set<db::worker::CaptureCanvasClipboard>(
            [released](db::worker::DbWorkerContext& context, db::worker::CaptureCanvasClipboard& request) {
                released.wait();
                return db::worker::capture_canvas_clipboard_frame(context.connection, request.members);
            });
        return w;
    };
    const auto db = DbState::create(app->handle(), std::move(options));
    const CanvasClipboardState state;
    const ClipboardState clipboard(
        []() -> Result<std::unique_ptr<pb::Pasteboard>> { return pb::open_memory_pasteboard(); });
    // Runs on its own thread, as the command blocks until the worker answers and this thread must
    // meanwhile watch the log. The guard is held there for the whole call.
    auto cut = std::async(std::launch::async, [&] {
        auto guard = state.lock();
        return canvas_clipboard_write(guard, clipboard, db,
                                      CanvasClipboardWriteArgs{{{clip::CanvasGroupMemberKind::Note, cc_note_1}}, true},
                                      app->handle());
    });
    const std::string warning =
        "WARN brindlecourt_lib::plugins::db::worker [db] embedded DB worker canvas clipboard snapshot has not "
        "completed after 0 seconds";
    std::vector<std::string> lines;
    // Until the warning is there (bounded as a guard, not as a timing assumption).
    for (int i = 0; i < 6000 && std::find(lines.begin(), lines.end(), warning) == lines.end(); ++i) {
        for (auto& line : logs->take()) lines.push_back(std::move(line));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must come before get(), or this thread would wait for the command while the command waits
    // for the promise.
    release->set_value();
    auto outcome = cut.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(*outcome);
    // Takes the lines logged since the loop ended, so that a second warning would be counted
    // below.
    for (auto& line : logs->take()) lines.push_back(std::move(line));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
    // Revision 1: the late snapshot was verified on the clipboard and recorded as the pending cut,
    // once.
    EXPECT_EQ(state.lock()->view().revision, 1u);
    // The database stops before the app whose handle it was given and before its folder is
    // removed.
    db.shutdown();
    app.reset();
    log::testing::replace_logger(nullptr, log::Level::Off);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    pb::testing::memory_reset();
}

TEST_F(CanvasClipboardCommandsTest, ContentThatCannotBeSerialisedIs703AndWritesNothing) {
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    const auto cut = events();
    ASSERT_EQ(cut.size(), 1u);
    Json read = ok("canvas_clipboard_read");
    // Only an in-process caller can hand over such a text: the bridge refuses
    // JSON that is not UTF-8.
    read["content"]["entities"][0]["content"] = "a\xff";
    const std::string op = read.at("content").at("operationId").get<std::string>();
    // The content is serialised before ids or clipboard bytes are compared, so the answer is 703
    // and not a stale reply. Index 1 is the byte after the "a".
    EXPECT_EQ(err("canvas_clipboard_paste", paste_args(read, cc_ctx_b, op)),
              Json::parse(R"({"code":703,"message":"Canvas clipboard state is unavailable: )"
                          R"([json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"})"));
    // The clipboard was not touched, so the check behind this query still finds the cut's own
    // bytes and keeps it.
    EXPECT_EQ(ok("canvas_pending_cut_get").at("operationId"), Json(op));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(note_contexts(),
              fmt::format(R"([{{"c":"{1}","id":"{0}"}},{{"c":"{1}","id":"{2}"}}])", cc_note_1, cc_ctx_a, cc_note_2));
}

// The whole road of a sign-in with the real provider, keyring and database:
// the owner change drops the pending cut first, the claim adopts the
// anonymous data, then the session event comes before "completed".
TEST_F(CanvasClipboardCommandsTest, ASignInThroughTheBrowserDropsTheCutClaimsTheDataThenSendsItsEvents) {
    namespace keyring_testing = platform::os::keychain::testing;
    if (!auth::testing::ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
    if (!keyring_testing::TestKeyring::available()) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
    auto keyring = BC_MUST(keyring_testing::TestKeyring::start("sign-in-password"));
    auto peer = BC_MUST(auth::testing::ProviderPeer::start());
    // The provider writes the subject in upper case; the database keeps it canonical.
    const std::string user = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
    ASSERT_TRUE(peer->control({{"subject", "0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44"}, {"email", "u@example.org"}}));
    auto secrets = platform::os::keychain::make_secret_service_store({.bus_address = keyring->bus_address()});
    // Used again for the second AuthState further down, so that both share the secret store, the
    // root folder and the provider's settings.
    auto configure = [&](auth::AuthState& state) {
        state.set_token_store(auth::TokenStore(secrets, m_harness.root()));
        ASSERT_TRUE(state.configure([&] {
            return auth::oauth::make_config(peer->issuer(), "brindlecourt-desktop", {.extra_ca_pem = peer->ca_pem()});
        }));
    };
    ASSERT_NO_FATAL_FAILURE(configure(m_harness.app().state<auth::AuthState>()));
    analytics::init_analytics_state(m_harness.app());
    // The captured events are compared as a whole at the end, so earlier ones must go.
    analytics::testing::clear_captured_events();

    EXPECT_EQ(ok("auth_init"), Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})"));
    EXPECT_EQ(write({cc_note_1}, true), Json(true));
    (void)named_events(2);  // the first session and the cut

    const Json started = ok("auth_start_login");
    const std::string url = started.at("authorizeUrl").get<std::string>();
    const std::string login_id = started.at("loginId").get<std::string>();
    // 13 is the length of "redirect_uri=". The value runs up to the next "&", or to the end if
    // there is none.
    std::string redirect = url.substr(url.find("redirect_uri=") + 13);
    redirect = redirect.substr(0, redirect.find('&'));
    for (auto [from, to] : {std::pair{"%3A", ":"}, std::pair{"%2F", "/"}}) {
        for (auto at = redirect.find(from); at != std::string::npos; at = redirect.find(from))
            redirect.replace(at, 3, to);
    }
    auto browser =
        BC_MUST(net::http::Client::make({.extra_ca_pem = peer->ca_pem(), .total_timeout = std::chrono::seconds(10)}));
    ASSERT_TRUE(auth::testing::follow_login(*browser, url, redirect));

    const Json session =
        Json::parse(fmt::format(R"({{"status":"authenticated","userId":"{}","email":"u@example.org"}})", user));
    // The claim and the sign-in may go on after the browser has finished, so the events are waited
    // for and not just collected.
    const auto seen = named_events(3);
    ASSERT_EQ(seen.size(), 3u) << Json(seen).dump();
    EXPECT_EQ(seen[0].at("event"), "canvas-pending-cut-changed-event");
    EXPECT_EQ(seen[0].at("payload").at("operationId"), Json(nullptr));
    // The user id is the canonical lower-case form, although the provider sent it in upper case.
    EXPECT_EQ(seen[1], (Json{{"event", "auth-session-changed-event"}, {"payload", session}}));
    EXPECT_EQ(seen[2],
              (Json{{"event", "auth-login-flow-event"},
                    {"payload",
                     {{"loginId", login_id}, {"status", "completed"}, {"session", session}, {"message", nullptr}}}}));

    EXPECT_EQ(m_harness.sql_rows("SELECT last_authenticated_user_id AS u FROM app_state"),
              fmt::format(R"([{{"u":"{}"}}])", user));
    EXPECT_EQ(ok("auth_get_session"), (Json{{"session", session}}));
    // The start's signed-out report only recorded; the sign-in is captured.
    EXPECT_EQ(analytics::testing::captured_events(), std::vector<std::string>{"app_signed_in"});
    // The database now has an owner, so a read gives it in the scope, where the earlier tests saw
    // null.
    EXPECT_EQ(ok("canvas_clipboard_read").at("scope").at("ownerId"), Json(user));
    auto entry = secrets->find(auth::token_entry);
    ASSERT_TRUE(entry && *entry);
    const Json stored = Json::parse((*entry)->view());
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    // Compared as a list, so the order in which the keys are stored is checked along with their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "expiresAt", "userId", "idTokenSub",
                                              "idTokenNonce", "email"}));
    EXPECT_EQ(stored.at("userId"), Json(user));

    // At the next start with the keyring locked: signed out, the entry kept.
    ASSERT_TRUE(keyring->restart("not-the-password"));
    // A second AuthState stands for the next start of the program: it knows nothing of the first
    // and can learn of the session only from the stored entry.
    auto restarted = auth::AuthState::with_clock([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    ASSERT_NO_FATAL_FAILURE(configure(restarted));
    auto locked = restarted.initialize();
    ASSERT_TRUE(locked) << locked.error().to_string();
    // A locked keyring is not an error here: initialize() succeeds with the default, signed-out
    // session.
    EXPECT_EQ(locked->session, auth::AuthSession{});
    locked->guard.release();
    // Unlocked again, the same entry restores the session.
    ASSERT_TRUE(keyring->restart("sign-in-password"));
    auto restored = restarted.initialize();
    ASSERT_TRUE(restored) << restored.error().to_string();
    // The user and the email come back without a new login, which also shows that the locked start
    // did not delete the entry.
    EXPECT_EQ(restored->session, (auth::AuthSession{user, "u@example.org", auth::AuthSessionStatus::Authenticated}));
}

}  // namespace
}  // namespace bc::plugins::canvas_clipboard
