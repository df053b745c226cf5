// make_screenshot on the model engine over a real database: every code and
// text of the command and of the publication, the file and the event, and the
// pixels as the in-process invoke and the bridge (HTTP and WebSocket) give them.

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/image/image.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/browser/tabs/testing_tab_bridge.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/disk/common.hpp"
#include "plugins/screenshot/capture.hpp"
#include "plugins/screenshot/common.hpp"
#include "plugins/window/presentation.hpp"
#include "util/base64.hpp"

namespace bc::plugins::screenshot {
namespace {

namespace fs = std::filesystem;
namespace cef = platform::cef;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;
using Kind = InvokeOutcome::Kind;

// Set during static initialisation, before any test runs; each fixture then asks this server for a
// fresh database of its own.
inline db::connection::testing::TestServer* const screenshot_test_server =
    db::migrations::testing::add_schema_test_server("screenshot-test");

// Already in canonical lower-case form, so the constants can be compared directly with folder and
// file names.
constexpr const char* ctx = "10000000-0000-4000-8000-00000000000c";
constexpr const char* app_a = "a0000000-0000-4000-8000-00000000000a";
// Has no canvas_app row, so the database lookup refuses it even when a tab with this id is open.
constexpr const char* unknown_app = "b0000000-0000-4000-8000-00000000000b";
// The same text as the log target in commands.cpp and common.cpp; SetUp passes it on as the target
// of the log that the tests read.
constexpr std::string_view log_prefix = "brindlecourt_lib::plugins::screenshot";

// The error shape that both a rejected invoke and the "err" result of the event carry.
Json shared(int code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

// A single-colour image with straight alpha: {255, 0, 0, 128} is half-transparent red here, and
// the capture premultiplies it later.
std::string png_of(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), colour.begin(), colour.end());
    auto png = platform::image::encode_png(w, h, rgba);
    EXPECT_TRUE(png);
    return std::string(png->begin(), png->end());
}

// The shape of the DevTools answer: a JSON object with the image as base64 under "data".
std::string capture_answer(const std::string& png) { return json::dump(Json{{"data", util::base64::encode(png)}}); }

// The command requires cropX and cropY but does not use them, so a negative and a very large
// offset must make no difference to a result.
Json args(const std::string& app_id, const std::string& capture_id, int width, int height) {
    return Json{{"appId", app_id}, {"captureId", capture_id}, {"cropX", -7},
                {"cropY", 123456}, {"cropWidth", width},      {"cropHeight", height}};
}

// A folder that cannot be opened gives an empty list through the error_code overload instead of an
// exception. The names are sorted because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One running app on the model engine, with its own database and data folder. A test shows a tab,
// sets what the engine will answer, invokes the command, and then looks at three places: the
// reply, the recorded events, and the files under shots(). The reply comes before the publication,
// so events and files have to be waited for with events().
class ScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tab core and the window presentation keep state outside the fixture, so what an
        // earlier test left has to be cleared before the app starts.
        browser::testing::reset_tab_core();
        window::presentation::testing::reset();
        // The data folder is redirected below this root before the app is built, so that previews
        // land in a place that TearDown can delete whole.
        m_root = db::connection::testing::temp_server_folder("screenshot-root");
        ASSERT_FALSE(m_root.empty());
        ::setenv("XDG_DATA_HOME", (m_root / "local").c_str(), 1);
        const std::string conninfo = screenshot_test_server->fresh_database();
        m_conninfo = conninfo;
        auto admin = db::connection::EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(admin) << admin.error().to_string();
        // The context goes in first because the app's row refers to it. Its profile id is taken
        // from the default profile without a user, so the seed relies on the migrations having put
        // one there.
        const std::string seed = fmt::format(
            "INSERT INTO context (id, title, color, cef_profile_id) SELECT '{0}', 'C', '#112233', id FROM cef_profile "
            "WHERE is_default AND user_id IS NULL;"
            "INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y) VALUES "
            "('{1}', '{0}', 'A', 'https://a.test/', 0, 0);",
            ctx, app_a);
        ASSERT_EQ(db::migrations::testing::sql_outcome(*admin, seed), "OK");
        auto options = browser::testing::tab_app_options();
        options.log_target = std::string(log_prefix);
        // The options already carry a hook that sets up the tab core. It is kept and called first,
        // and the database state is added after it; replacing it outright would lose that setup.
        // The root and connection string are copied into the new hook, so it does not depend on
        // the locals of SetUp.
        auto built = options.built;
        options.built = [built, root = m_root, conninfo](const platform::shell::AppHandle& app) {
            built(app);
            db::state::init_db_state(app, db::state::testing::write_state_options(root, conninfo));
        };
        // Only "screenshot-event" is recorded, so an empty m_events means that no publication has
        // reported.
        m_engine = browser::testing::start_model_tab_core(m_app, std::move(options), m_events, {"screenshot-event"});
        auto local = browser::paths::app_local_data_path();
        ASSERT_TRUE(local);
        // The context folder must exist beforehand: the publication creates only the .screenshots
        // level below it.
        m_folder = *local / ctx;
        fs::create_directories(m_folder);
    }
    void TearDown() override {
        // The order matters: the bridge stops taking calls first, then the database is shut down,
        // and only then does the app go. Most tests never start a bridge.
        if (m_bridge) m_bridge->stop();
        if (m_app) m_app->app().state<db::state::DbState>().shutdown();
        browser::testing::finish_model_tab_core(m_app, *m_engine);
        window::presentation::testing::reset();
        ::unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        // A failure to clean up is ignored rather than thrown, so it cannot hide the test's own
        // result.
        fs::remove_all(m_root, ignored);
    }

    // A shown tab for the app whose first frame has been presented.
    void shown_tab(const std::string& id) {
        // Creating and opening a tab both leave work behind that must settle before the next step
        // can count on its window.
        ASSERT_EQ(m_app->invoke("create_browser_tab", browser::testing::tab_args(id, "https://a.test/")).value,
                  Json(true));
        browser::testing::settle_tab_work(*m_app);
        ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", id}}).kind, Kind::Resolved);
        browser::testing::settle_tab_work(*m_app);
        // Marks the first frame as presented. Without this the tab would still count as awaiting a
        // frame and the command would answer 315.
        window::presentation::resolve(id);
        ASSERT_EQ(browser::testing::test_tabs().screenshot_target(id).kind, browser::store::ScreenshotKind::Window);
    }
    std::int32_t window_of(const std::string& id) {
        return browser::testing::test_tabs().screenshot_target(id).window_number;
    }
    // The answer stays in force until another is set, so one call can serve many captures.
    void answer_png(const std::string& png) {
        m_engine->set_dev_tools_answer("Page.captureScreenshot", {true, capture_answer(png)});
    }
    // The screenshot events so far, waiting (event-based, 20 s at most) for `count`.
    std::vector<Json> events(std::size_t count) {
        // 2000 polls of 10 ms make the 20 s. The loop ends as soon as enough events are there; on
        // a timeout the list is simply shorter, so callers check its size. It can also hold more
        // than `count`.
        for (int i = 0; i < 2000 && m_events.seen().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<Json> out;
        // A recorded line is the event name, a space, and the JSON payload; only the part after
        // the first space is parsed.
        for (const auto& line : m_events.seen()) out.push_back(Json::parse(line.substr(line.find(' ') + 1)));
        return out;
    }
    fs::path shots() const { return m_folder / ".screenshots"; }

    fs::path m_root;
    // Kept for tests that open a second connection to add rows of their own.
    std::string m_conninfo;
    fs::path m_folder;
    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    browser::testing::TabEventRecorder m_events;
    // Empty unless a test starts the bridge itself.
    std::optional<browser::testing::TabBridge> m_bridge;
};

TEST_F(ScreenshotTest, EveryRefusalBeforeTheCaptureIsTheReplyAndWritesNothing) {
    // The tab is ready to be captured, so the refusals below come from the ids, the lookup or the
    // size and not from a missing window.
    shown_tab(app_a);
    struct Case {
        const char* name;
        Json payload;
        Json error;
    };
    // A case that breaks two rules shows which step comes first: the unknown app with width 0 gets
    // the lookup's 205, not the size's 313. 16385 x 1 is a tiny area but one over the side limit,
    // while 10000 x 10000 keeps both sides within 16384 and fails on its 100,000,000 pixels
    // against 16,000,000.
    const Case cases[] = {
        {"not a uuid", args("not-a-uuid", "c", 10, 10),
         shared(201, "Invalid filename: screenshot app and context IDs must be UUIDs")},
        {"unknown app with width 0", args(unknown_app, "c", 0, 10),
         shared(205, "Failed to save screenshot: screenshot app not found")},
        {"width 0", args(app_a, "c", 0, 10), shared(313, "Screenshot dimensions must be positive")},
        {"height -1", args(app_a, "c", 10, -1), shared(313, "Screenshot dimensions must be positive")},
        {"a side of 16385", args(app_a, "c", 16385, 1), shared(313, "Screenshot dimensions are too large")},
        {"10000 x 10000", args(app_a, "c", 10000, 10000), shared(313, "Screenshot dimensions are too large")},
        {"the largest side and area pass the check", args(unknown_app, "c", 16384, 976),
         shared(205, "Failed to save screenshot: screenshot app not found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = m_app->invoke("make_screenshot", c.payload);
        EXPECT_EQ(got.kind, Kind::Rejected);
        EXPECT_EQ(got.value, c.error);
        EXPECT_FALSE(got.bytes);
    }
    // An argument of the wrong type is the dispatcher's.
    Json bad = args(app_a, "c", 10, 10);
    // The dispatcher answers with plain text instead of a code and message, because the arguments
    // are read before the command's own steps begin.
    bad["cropWidth"] = "string";
    EXPECT_EQ(m_app->invoke("make_screenshot", bad).value,
              Json("invalid args `cropWidth` for command `make_screenshot`: invalid type: string \"string\", "
                   "expected i32"));
    // A publication would run on another thread after the reply, so its event gets some time to
    // appear before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(m_events.seen().empty());
    EXPECT_FALSE(fs::exists(shots()));
}

TEST_F(ScreenshotTest, ACaptureBegunWhileTheAppIsLookedUpIsDroppedWhenTheLookupRefuses) {
    // A live tab whose app has no row: its capture starts before the lookup
    // answers 205, and nothing of it may come out.
    shown_tab(unknown_app);
    // The second tab belongs to an app that does have a row, and shows that the refused requests
    // do not disturb a later good one.
    shown_tab(app_a);
    answer_png(png_of(8, 8, {0, 255, 0, 255}));
    // Lookup and early capture run side by side, so a few rounds give different orders of
    // finishing a chance.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto refused = m_app->invoke("make_screenshot", args(unknown_app, "early", 8, 8));
        EXPECT_EQ(refused.kind, Kind::Rejected);
        EXPECT_EQ(refused.value, shared(205, "Failed to save screenshot: screenshot app not found"));
        EXPECT_FALSE(refused.bytes);
    }
    const auto got = m_app->invoke("make_screenshot", args(app_a, "later", 8, 8));
    ASSERT_EQ(got.kind, Kind::Resolved) << got.value.dump();
    ASSERT_TRUE(got.bytes);
    ASSERT_EQ(got.bytes->size(), 8u * 8 * 4);
    // Byte 1 is the green channel of the first pixel; opaque green stays 255 after premultiplying.
    EXPECT_EQ(static_cast<std::uint8_t>((*got.bytes)[1]), 255);
    const auto sent = events(1);
    // events(1) returns at the first event. The extra wait lets a stray one from the three refused
    // requests arrive, which the count would then expose.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(m_events.seen().size(), 1u);
    EXPECT_EQ(sent[0]["capture_id"], "later");
    EXPECT_EQ(names_in(shots()), std::vector<std::string>{std::string("preview-") + app_a + ".png"});
}

TEST_F(ScreenshotTest, TheCaptureTargetIsRefusedWhileAwaitingAFrameOffScreenOrWithoutATab) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        Json error;
        std::vector<std::string> log;
    };
    const std::string id = app_a;
    // The cases build on each other and must keep this order: first no tab, then one that is shown
    // and hidden, then the same hidden tab marked as awaiting a frame. The last therefore also
    // shows that 315 is reported ahead of 314.
    const Case cases[] = {
        {"no tab",
         [](const std::string&) {},
         shared(312, "No CEF window for app_id '" + id + "'"),
         {"ERROR [make_screenshot] no CEF window for app_id '" + id + "'"}},
        {"a hidden tab",
         [this](const std::string& t) {
             shown_tab(t);
             ASSERT_EQ(m_app->invoke("hide_browser_tab", Json{{"id", t}}).kind, Kind::Resolved);
             browser::testing::settle_tab_work(*m_app);
         },
         shared(314, "Tab '" + id + "' is not on screen"),
         {"DEBUG [make_screenshot] tab '" + id + "' is off screen, nothing to capture"}},
        {"awaiting its frame",
         [](const std::string& t) { window::presentation::await_frame(t); },
         shared(315, "Window '" + id + "' has not presented a frame since shown"),
         {"DEBUG [make_screenshot] window '" + id + "' has no frame since shown, keeping preview"}},
    };
    // A preview from earlier is put in place to show that a refused capture leaves it alone.
    fs::create_directories(shots());
    { std::ofstream(shots() / ("preview-" + id + ".png")) << "old"; }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(id);
        // Drops what arranging the case has logged, so that the comparison below sees the
        // command's lines alone.
        m_app->take_log();
        const auto got = m_app->invoke("make_screenshot", args(id, "c", 32, 20));
        EXPECT_EQ(got.kind, Kind::Rejected);
        EXPECT_EQ(got.value, c.error);
        // Exactly one line is expected although the command looks for the window twice: the early
        // peek logs nothing, and only the resolving step does.
        EXPECT_EQ(m_app->take_log(), c.log);
    }
    std::ifstream old(shots() / ("preview-" + id + ".png"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
    EXPECT_TRUE(m_events.seen().empty());
}

TEST_F(ScreenshotTest, EachEngineFailureIsA313WithItsText) {
    shown_tab(app_a);
    // The number appears in the text for a transparent page, so it has to be read from the tab.
    const std::int32_t window = window_of(app_a);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    // The first case makes the engine report an error; the others let it succeed with an answer
    // that breaks at a later stage: base64, the missing field, the PNG format, and finally the
    // pixels.
    const Case cases[] = {
        {"a DevTools error",
         [&] {
             m_engine->queue_dev_tools_failure("Page.captureScreenshot",
                                               R"({"code":-32000,"message":"Not attached to an active page"})");
         },
         "Screenshot failed: Not attached to an active page"},
        {"an answer that is not base64",
         [&] {
             m_engine->set_dev_tools_answer("Page.captureScreenshot", {true, R"({"data":"%%%"})"});
         },
         "Failed to get rgba data: invalid character `%` at offset 0"},
        {"an answer without data",
         [&] {
             m_engine->set_dev_tools_answer("Page.captureScreenshot", {true, "{}"});
         },
         "Failed to get rgba data: the answer has no image data"},
        {"an answer that is not a png", [&] { answer_png("GIF89a not a png at all"); },
         "Failed to get rgba data: not a png"},
        {"a fully transparent page",
         [&] {
             // Each pixel has colour but alpha 0, so the frame still counts as empty.
             answer_png(png_of(8, 8, {200, 10, 10, 0}));
         },
         "Captured frame is empty for window " + std::to_string(window)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        m_app->take_log();
        const auto got = m_app->invoke("make_screenshot", args(app_a, "c", 16, 10));
        EXPECT_EQ(got.kind, Kind::Rejected);
        EXPECT_EQ(got.value, shared(313, c.message));
        const auto log = m_app->take_log();
        // Only the last line is checked, and only by its prefix, since the capture's error must be
        // the final thing logged.
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().starts_with("ERROR [capture_window_rgba] ")) << log.back();
    }
    EXPECT_TRUE(m_events.seen().empty());
    // The folder is made by the publication, which a failed capture never reaches.
    EXPECT_FALSE(fs::exists(shots()));
}

TEST_F(ScreenshotTest, AnEngineThatNeverAnswersIs313AfterFiveSeconds) {
    shown_tab(app_a);
    // The engine takes the request but keeps its reply back. The answer set next is a valid image,
    // so the time limit is the only thing that can fail here.
    m_engine->hold_dev_tools_replies("Page.captureScreenshot", true);
    answer_png(png_of(4, 4, {1, 2, 3, 255}));
    const auto got = m_app->invoke("make_screenshot", args(app_a, "c", 4, 4));
    // The 5000 is capture_timeout_ms, which applies because this test sets no other limit.
    EXPECT_EQ(got.value, shared(313, "Screenshot failed: no answer within 5000 ms"));
    // The hold is lifted before the stored reply is let go, and the release itself runs on the
    // main thread.
    m_engine->hold_dev_tools_replies("Page.captureScreenshot", false);
    m_app->on_main([&] { m_engine->release_held_replies(); });
    // A late answer finds no observer left and sends nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(m_events.seen().empty());
}

TEST_F(ScreenshotTest, ATabClosedDuringItsCaptureEndsTheCallWithAnErrorAndNoEvent) {
    shown_tab(app_a);
    m_engine->hold_dev_tools_replies("Page.captureScreenshot", true);
    answer_png(png_of(4, 4, {1, 2, 3, 255}));
    // start() returns a future instead of waiting, which leaves this thread free to close the tab
    // during the capture.
    auto pending = m_app->start("make_screenshot", args(app_a, "c", 4, 4));
    // The tab goes while the engine holds the answer (whether or not the
    // message has been sent yet, the call must end with a capture error).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_app->invoke("close_browser_tab", Json{{"id", app_a}}).kind, Kind::Resolved);
    browser::testing::settle_tab_work(*m_app);
    // 20 s is well beyond the capture's own 5 s limit, so a call that ends only by that limit
    // still passes, and one that hangs fails the test instead of blocking it.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto got = pending.get();
    EXPECT_EQ(got.kind, Kind::Rejected);
    // A reply without a code reads as 0 and fails the check below.
    const int code = got.value.value("code", 0);
    // Both codes are right, depending on timing: 312 when no tab or window is found any more, 313
    // when the capture itself had begun and failed.
    EXPECT_TRUE(code == 312 || code == 313) << got.value.dump();
    m_engine->hold_dev_tools_replies("Page.captureScreenshot", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(m_events.seen().empty());
}

TEST_F(ScreenshotTest, ASuccessfulCaptureAnswersThePixelsThenPublishesThePngAndTheEvent) {
    // app_a in upper case. The file name and the lookup use the canonical form, while the event
    // must return the id just as it was sent.
    const std::string upper = "A0000000-0000-4000-8000-00000000000A";
    shown_tab(upper);
    // Half-transparent red, scaled from 1280 x 800 to 320 x 200.
    answer_png(png_of(1280, 800, {255, 0, 0, 128}));
    const auto got = m_app->invoke("make_screenshot", args(upper, "cap-1", 320, 200));
    ASSERT_EQ(got.kind, Kind::Resolved) << got.value.dump();
    ASSERT_TRUE(got.bytes);
    // 320 x 200 pixels of four bytes are 256,000 bytes: the size follows the request, not the
    // page's 1280 x 800.
    ASSERT_EQ(got.bytes->size(), 320u * 200 * 4);
    // Red 255 at alpha 128 becomes 255 * 128 / 255 = 128.
    EXPECT_EQ(static_cast<std::uint8_t>((*got.bytes)[0]), 128);  // premultiplied
    EXPECT_EQ(static_cast<std::uint8_t>((*got.bytes)[1]), 0);
    EXPECT_EQ(static_cast<std::uint8_t>((*got.bytes)[3]), 128);
    // The event is sent after the rename, so once it is here the file can be examined without
    // further waiting.
    const auto sent = events(1);
    ASSERT_EQ(sent.size(), 1u);
    const std::string filename = std::string("preview-") + app_a + ".png";
    const fs::path file = shots() / filename;
    const auto& event = sent[0];
    EXPECT_EQ(event["app_id"], upper);
    EXPECT_EQ(event["capture_id"], "cap-1");
    EXPECT_EQ(event["result"]["status"], "ok");
    const auto& data = event["result"]["data"];
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The event's size and time were read from the temporary file before its rename; comparing
    // them with a stat of the final path shows that they still hold.
    EXPECT_EQ(json::dump(data),
              json::dump(Json{{"path", file.string()},
                              {"filename", filename},
                              {"app_id", upper},
                              {"size", static_cast<std::uint64_t>(info.st_size)},
                              {"modified_ms", static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                                                  static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000}}));
    // The preview is the only entry, so the temporary name is gone too.
    EXPECT_EQ(names_in(shots()), std::vector<std::string>{filename});
    std::ifstream in(file, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), {});
    // Reading the file back shows that it is a complete PNG of the requested size.
    auto decoded =
        platform::image::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 320u);
    EXPECT_EQ(decoded->height, 200u);
}

TEST_F(ScreenshotTest, TwoCapturesOfOneAppLeaveOneFileAndSendTwoEvents) {
    shown_tab(app_a);
    answer_png(png_of(40, 20, {0, 0, 255, 255}));
    EXPECT_EQ(m_app->invoke("make_screenshot", args(app_a, "first", 40, 20)).kind, Kind::Resolved);
    answer_png(png_of(40, 20, {0, 255, 0, 255}));
    EXPECT_EQ(m_app->invoke("make_screenshot", args(app_a, "second", 40, 20)).kind, Kind::Resolved);
    const auto sent = events(2);
    ASSERT_EQ(sent.size(), 2u);
    // A set, because the two publications run on the blocking pool and may report in either order.
    std::set<std::string> captures{sent[0]["capture_id"].get<std::string>(), sent[1]["capture_id"].get<std::string>()};
    EXPECT_EQ(captures, (std::set<std::string>{"first", "second"}));
    const std::string filename = std::string("preview-") + app_a + ".png";
    // Both captures have the same file name, so whichever rename comes later replaces the other's
    // file.
    EXPECT_EQ(names_in(shots()), std::vector<std::string>{filename});
}

TEST_F(ScreenshotTest, ManyCapturesOfOneAppLeaveOneFileAndNoDescriptorBehind) {
    shown_tab(app_a);
    answer_png(png_of(64, 40, {1, 2, 3, 255}));
    // The listing opens a descriptor of its own, but it does so in both counts and thus cancels
    // out.
    const auto descriptors = [] { return names_in("/proc/self/fd").size(); };
    // The first capture opens what stays open (the pool's threads, the engine's pipes).
    ASSERT_EQ(m_app->invoke("make_screenshot", args(app_a, "warm", 64, 40)).kind, Kind::Resolved);
    // Waits for the first publication to end, so that its file is closed before the base count is
    // taken.
    events(1);
    const auto before = descriptors();
    constexpr int captures = 200;
    for (int i = 0; i < captures; ++i) {
        ASSERT_EQ(m_app->invoke("make_screenshot", args(app_a, std::to_string(i), 64, 40)).kind, Kind::Resolved);
    }
    // 200 captures and the warm-up make 201 events. Each publication closes its file before it
    // reports, so none is still open when the descriptors are counted again.
    EXPECT_EQ(events(captures + 1).size(), std::size_t{captures} + 1);
    EXPECT_EQ(names_in(shots()), std::vector<std::string>{std::string("preview-") + app_a + ".png"});
    // Two spare descriptors allow for unrelated activity; a leak of one per capture would add 200.
    EXPECT_LE(descriptors(), before + 2);
}

TEST_F(ScreenshotTest, AMissingContextFolderStillAnswersThePixelsAndTheEventCarries205) {
    shown_tab(app_a);
    // With the context folder gone, the one-level mkdir in the publication fails with ENOENT,
    // which is the "os error 2" below.
    fs::remove_all(m_folder);
    answer_png(png_of(8, 8, {9, 9, 9, 255}));
    m_app->take_log();
    // The reply is made from the captured pixels before anything touches the disk, so it succeeds
    // all the same.
    const auto got = m_app->invoke("make_screenshot", args(app_a, "c", 8, 8));
    ASSERT_TRUE(got.bytes);
    EXPECT_EQ(got.bytes->size(), 8u * 8 * 4);
    const auto sent = events(1);
    ASSERT_EQ(sent.size(), 1u);
    const Json error = shared(205, "Failed to save screenshot: No such file or directory (os error 2)");
    EXPECT_EQ(json::dump(sent[0]),
              json::dump(
                  Json{{"app_id", app_a}, {"capture_id", "c"}, {"result", {{"status", "err"}, {"data", error}}}}));
    EXPECT_EQ(m_app->take_log(), std::vector<std::string>{"ERROR [make_screenshot] failed to publish PNG: Failed to "
                                                          "save screenshot: No such file or directory (os error 2)"});
    // Saving a preview must not bring back the folder of a context that has been removed.
    EXPECT_FALSE(fs::exists(m_folder));
}

TEST_F(ScreenshotTest, ThePixelsComeOverTheBridgeAsAnOctetStreamAndAsABinaryReply) {
    m_bridge.emplace();
    m_bridge->start(*m_app);
    shown_tab(app_a);
    answer_png(png_of(20, 10, {10, 20, 30, 255}));
    const auto http =
        platform::shell::bridge::testing::post_invoke(m_bridge->port(), m_bridge->token(), "make_screenshot",
                                                      json::dump(args(app_a, "http", 20, 10)));
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.header("Content-Type"), "application/octet-stream");
    ASSERT_EQ(http.body.size(), 20u * 10 * 4);
    // 10, 20, 30 and 255 in hexadecimal; at full alpha premultiplying changes nothing.
    EXPECT_EQ(http.body.substr(0, 4), std::string("\x0a\x14\x1e\xff", 4));
    auto ws = m_bridge->connect();
    ws.send(json::dump(Json{{"id", 77}, {"cmd", "make_screenshot"}, {"args", args(app_a, "ws", 20, 10)}}));
    std::string message;
    // Other messages, such as the event of the HTTP capture, can arrive on the socket first, so
    // reading goes on until a binary one comes, for 100 messages at most.
    for (int i = 0; i < 100; ++i) {
        message = ws.receive();
        if (ws.got_binary()) break;
    }
    ASSERT_TRUE(ws.got_binary());
    auto read = platform::shell::bridge::wire::read_binary_message(message);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->kind, platform::shell::bridge::wire::BinaryKind::CallReply);
    EXPECT_EQ(read->call_id, 77u);
    EXPECT_EQ(read->bytes.size(), 20u * 10 * 4);
    // The call id fills bytes 1 to 8, lowest byte first: 77 is 0x4d followed by seven zeros. The
    // explicit length keeps those zeros in the expected string.
    EXPECT_EQ(message.substr(1, 8), std::string("\x4d\0\0\0\0\0\0\0", 8));
    // An error stays a JSON reply.
    EXPECT_EQ(browser::testing::TabBridge::call(ws, 78, "make_screenshot", args(app_a, "ws", 0, 10)),
              Json::parse(R"({"id":78,"err":{"code":313,"message":"Screenshot dimensions must be positive"}})"));
    const auto refused =
        platform::shell::bridge::testing::post_invoke(m_bridge->port(), m_bridge->token(), "make_screenshot",
                                                      json::dump(args("not-a-uuid", "h", 1, 1)));
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    EXPECT_EQ(
        Json::parse(refused.body),
        Json::parse(
            R"({"err":{"code":201,"message":"Invalid filename: screenshot app and context IDs must be UUIDs"}})"));
    // Waits for the publications of both successful calls, so that TearDown does not remove the
    // folder while they are still writing.
    events(2);
}

// Captures of four apps at once while other threads list the disks and the
// mount table changes under them, the way the watcher sees a mount storm.
// Run under the thread sanitizer (BC_SANITIZE=thread) this is the race test.
TEST_F(ScreenshotTest, FourAppsCapturedTogetherWhileDisksAreListedAndTheirTableChurns) {
    const std::vector<std::string> apps{app_a, "a0000000-0000-4000-8000-0000000000a1",
                                        "a0000000-0000-4000-8000-0000000000a2", "a0000000-0000-4000-8000-0000000000a3"};
    {
        auto admin = db::connection::EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(admin) << admin.error().to_string();
        std::string seed;
        // Starts at 1 because SetUp has already inserted the row of the first app.
        for (std::size_t i = 1; i < apps.size(); ++i) {
            seed += fmt::format(
                "INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y) VALUES "
                "('{}', '{}', 'A{}', 'https://a.test/', 0, 0);",
                apps[i], ctx, i);
        }
        ASSERT_EQ(db::migrations::testing::sql_outcome(*admin, seed), "OK");
    }
    for (const auto& app : apps) shown_tab(app);
    // All four tabs share this answer, so the order in which the engine serves them does not
    // matter.
    answer_png(png_of(48, 30, {9, 8, 7, 255}));

    // A mount table of our own, replaced whole (as the kernel's is read whole).
    const fs::path table = m_root / "mountinfo";
    const std::string root_only = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    const std::string with_stick = root_only + "25 22 8:17 / /media/u/STICK rw - vfat /dev/sdb1 rw\n";
    // The text is written to a side file and renamed over the table, so a listing thread reads a
    // whole old or a whole new table. The side file has one fixed name, which works because a
    // single thread writes at a time: this one now, the storm thread later.
    const auto write_table = [&](const std::string& text) {
        const fs::path next = m_root / "mountinfo.next";
        std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
        fs::rename(next, table);
    };
    write_table(root_only);
    disk::common::testing::reset_last_state();
    // The two other roots do not exist, which keeps the listing independent of the disks of the
    // machine. They are set before the threads start, as the threads read them.
    disk::common::testing::set_roots(
        platform::os::disks::Roots{table.string(), (m_root / "no-sys").string(), (m_root / "no-dev").string()});

    constexpr int captures_per_app = 15;
    constexpr int listings = 100;
    constexpr int table_changes = 200;
    // Shared by the worker threads, which only count; the check is made once they have been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t a = 0; a < apps.size(); ++a) {
        // The index is copied because it changes as the loop goes on. The rest is taken by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, a] {
            for (int i = 0; i < captures_per_app; ++i) {
                const auto got = m_app->invoke("make_screenshot", args(apps[a], fmt::format("c{}-{}", a, i), 48, 30));
                if (got.kind != Kind::Resolved || !got.bytes || got.bytes->size() != 48u * 30 * 4) ++failures;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < listings; ++i) {
                const auto got = m_app->invoke("get_disks", Json::object());
                if (got.kind != Kind::Resolved || !got.value.contains("disks")) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < table_changes; ++i) {
            // Even rounds mount the stick and odd rounds remove it, so round 199 ends without it
            // and the write after the loop is a real change once more.
            write_table(i % 2 == 0 ? with_stick : root_only);
            disk::common::emit_disk_if_needed(m_app->app().downgrade());
        }
        // The storm ends with the stick mounted.
        write_table(with_stick);
        disk::common::emit_disk_if_needed(m_app->app().downgrade());
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // 4 apps with 15 captures each make 60 events.
    const std::size_t expected_events = apps.size() * captures_per_app;
    const auto sent = events(expected_events);
    EXPECT_EQ(sent.size(), expected_events);
    std::set<std::string> files;
    for (const auto& app : apps) files.insert("preview-" + app + ".png");
    const auto names = names_in(shots());
    // Equal sets also mean that no temporary file is left by any of the 60 publications.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), files);
    // The last list recorded is the last table: nothing more to send, and a
    // fresh listing names the stick.
    EXPECT_FALSE(disk::common::detect_disk_change());
    const auto last = m_app->invoke("get_disks", Json::object());
    EXPECT_NE(last.value.dump().find("/media/u/STICK"), std::string::npos) << last.value.dump();
    // The roots and the last recorded list outlive this test, so both are put back for the ones
    // that follow.
    disk::common::testing::set_roots({});
    disk::common::testing::reset_last_state();
}

TEST(ScreenshotPublication, AFailedWriteLeavesNoTemporaryFileAndTheOldPreview) {
    // The process id in the name keeps test runs at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("bc-shots-" + std::to_string(::getpid())) / ".screenshots";
    fs::create_directories(folder);
    { std::ofstream(folder / "preview-x.png") << "old"; }
    // 4 x 4 pixels need 64 bytes and this has 10. The write fails after the temporary file has
    // been created, which is the path on which that file must be removed.
    const std::vector<std::uint8_t> short_buffer(10);
    auto failed = publish_screenshot_atomically(folder / "preview-x.png", "preview-x.png", "x", 4, 4, short_buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (types::error::Error{205, "Failed to save screenshot: Failed to construct RgbaImage from raw data"}));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"preview-x.png"});
    // A bare file name has an empty parent. 1 x 1 needs only 4 bytes, so the buffer would do and
    // the path alone is what fails.
    auto no_parent = publish_screenshot_atomically("preview-x.png", "preview-x.png", "x", 1, 1, short_buffer);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().message, "Failed to save screenshot: screenshot path has no parent");
    // The parent is the folder with the process id, so nothing of this test remains.
    fs::remove_all(folder.parent_path());
}

TEST(ScreenshotPublication, ATemporaryFileLeftByAKilledPublicationIsRemovedByALaterOne) {
    const fs::path folder =
        fs::temp_directory_path() / ("bc-shots-stale-" + std::to_string(::getpid())) / ".screenshots";
    fs::create_directories(folder);
    // Both names have the form create_temporary gives: the prefix and six alphanumeric characters.
    const std::string stale = std::string(temporary_prefix) + "AbC123";
    const std::string fresh = std::string(temporary_prefix) + "XyZ789";
    { std::ofstream(folder / stale) << "partial"; }
    { std::ofstream(folder / fresh) << "being written"; }
    // The access time is left as it is and the modification time set back an hour; age alone tells
    // the two temporary files apart.
    const struct timespec old_times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / stale).c_str(), old_times, 0), 0);
    const std::vector<std::uint8_t> rgba(2 * 2 * 4, 255);
    auto published = publish_screenshot_atomically(folder / "preview-x.png", "preview-x.png", "x", 2, 2, rgba);
    ASSERT_TRUE(published) << published.error().message;
    // The stale one is gone; one still being written (it is new) stays.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{fresh, "preview-x.png"}));
    fs::remove_all(folder.parent_path());
}

TEST(ScreenshotIds, TheFourUuidFormsAreAcceptedAndWrittenCanonically) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The forms differ in hyphens, braces, the URN prefix and the case of the digits, yet all must
    // give one text, or one app could end up with several previews.
    for (const char* form :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
          "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
        SCOPED_TRACE(form);
        auto got = screenshot_uuid(form);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, canonical);
    }
    // The ids come in two other forms, braced with an upper-case digit and without hyphens, to
    // show that both are rewritten before the path is built.
    auto path = screenshot_path("/l", "{10000000-0000-4000-8000-00000000000C}", "67E5504410B1426F9247BB680E5FE0C8");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->first,
              fs::path("/l/10000000-0000-4000-8000-00000000000c/.screenshots/preview-" + canonical + ".png"));
    EXPECT_EQ(path->second, "preview-" + canonical + ".png");
    // The app id is good here, so the 201 can only come from the context id.
    EXPECT_EQ(screenshot_path("/l", "not-a-context", canonical).error().code, 201);
}

}  // namespace
}  // namespace bc::plugins::screenshot
