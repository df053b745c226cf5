// The extension commands on the model engine through the dispatcher: the
// listing and its cache, the observer's events, the operations' answers and
// log lines, the icon's admission to the asset scope, the shell handler's
// requests, the companion extension's audio state, and the tab core's
// release listeners.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/commands/command_spec.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/extensions/audio_state.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/extensions/shell_handler.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace fs = std::filesystem;
namespace manager = extensions::manager;
using cef::model::ModelExtension;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;

// The target that log() reads. Lines of the observer, the types, the shell handler and the audio
// state are taken in the tests by their own full target names.
constexpr std::string_view manager_target = "brindlecourt_lib::plugins::browser::extensions";

// Handed to the tab core's start together with the recorder, so an event that a test wants to
// assert on has to be named here. The close event is listed although no test expects it: in the
// shell request test its absence from the exact comparison shows that a close without a target
// sends nothing.
const std::vector<std::string> extension_events = {"extension-installed-event",
                                                   "extension-uninstalled-event",
                                                   "extension-enabled-event",
                                                   "extension-disabled-event",
                                                   "extension-load-error-event",
                                                   "extension-popup-closed-event",
                                                   "extension-action-updated-event",
                                                   "open-new-tab-event",
                                                   "activate-tab-event",
                                                   "close-tab-event",
                                                   "browser-audio-state"};

// Builds the smallest extension a test needs; what it leaves unset keeps the model's defaults. The
// version shows up word for word in the observer's install and uninstall lines, so changing it
// here breaks those expectations.
ModelExtension extension(std::string id, std::string name = "Ext") {
    ModelExtension e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.version = "1.0";
    return e;
}

// Gives each test a fresh app with the model engine behind it. Nothing is registered with the
// extension manager at this point: a test that needs the observer or the shell handler calls
// register_all itself, and one that leaves it out sees the commands without them.
class ExtensionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The tab core is reached through free functions such as test_tabs() and not through the
        // fixture, so it is reset before the start and no tab of an earlier test is carried into
        // this one.
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, extension_events);
    }
    void TearDown() override {
        // Runs in TearDown because it still needs both the app and the engine, which are members
        // and go away only afterwards.
        testing::finish_model_tab_core(m_app, *m_engine);
        std::error_code ec;
        // Most tests never create the folder. The overload with an error code reports a failure
        // there instead of throwing out of TearDown.
        fs::remove_all(m_folder, ec);
    }

    // Call it before the installs, changes or handler requests a test wants to hear about. Both
    // registrations are made in one turn of the main thread; the observer gets the cache that the
    // listing commands read, and the shell handler gets the audio states that the companion's
    // badge updates.
    void register_all() {
        m_app->on_main([this] {
            manager::register_observer(services::installed()->extension_cache, m_app->app().downgrade());
            manager::register_shell_handler(services::installed()->audio_states);
        });
    }
    // Settles the tab work after the answer, so that events and log lines from work the command
    // posted are there when the test reads them. It returns the whole outcome, for tests that must
    // tell a rejection from a plain answer.
    InvokeOutcome call(const std::string& command, Json args = Json::object()) {
        auto outcome = m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome;
    }
    // Drops the kind of the outcome. A rejected command gives its message as the value, which is
    // why a refusal can be compared with a string through this helper too.
    Json invoke(const std::string& command, Json args = Json::object()) { return call(command, std::move(args)).value; }
    // An ASSERT in a helper leaves only the helper, so after a failed open the test body still
    // goes on. The extra arguments are merged into the request, for example a contextId.
    void open_tab(const std::string& id, Json extra = Json::object()) {
        ASSERT_EQ(invoke("create_browser_tab", testing::tab_args(id, "https://a.test/", std::move(extra))), Json(true));
    }
    // Taking the lines also removes them: a second call without new work gives an empty list.
    // Tests call it once and drop the result to get rid of lines from their own preparation.
    std::vector<std::string> log() { return m_app->take_log(manager_target); }
    // Counts over the whole journal since the engine started. Nothing here clears it, so a later
    // check of the same name must expect the running total and not the calls since the last check.
    std::size_t calls(std::string_view name) {
        std::size_t n = 0;
        for (const auto& r : m_engine->journal()) n += r.call == name ? 1 : 0;
        return n;
    }
    cef::RefPtr<cef::Browser> browser_of(const std::string& tab) { return testing::test_tabs().tab_browser(tab); }
    template <class F>
    bool settle_until(F done) {
        // Bounded, so a condition that never comes true ends in false, and in a failed ASSERT at
        // the caller, instead of a hang.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            testing::settle_tab_work(*m_app, 1);
        }
        // Asks once more, because the last round of the loop settles work after its own check.
        return done();
    }

    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    // The process id keeps test processes that run side by side out of each other's folder. Tests
    // within one process share the name, which works because TearDown removes the folder after
    // each of them.
    fs::path m_folder = fs::temp_directory_path() / ("bc-ext-" + std::to_string(::getpid()));
};

TEST_F(ExtensionCommands, TwoFirstListingsVisitOnceAndLaterOnesComeFromTheCache) {
    m_engine->set_extension(extension("a", "Alpha"));
    m_engine->set_extension(extension("b", "Beta"));
    (void)log();
    // Both listings are started before either answer is fetched, so that both can meet an empty
    // cache. The one that comes second must find the seeded cache and not visit again.
    auto first = m_app->start("list_extensions");
    auto second = m_app->start("list_extensions");
    const Json one = first.get().value;
    const Json two = second.get().value;
    testing::settle_tab_work(*m_app);
    // One call seeded (the engine's order), the other read the cache (no set order).
    const auto ids = [](const Json& list) {
        // A set, because the two answers may hold the same extensions in a different order.
        std::set<std::string> out;
        for (const auto& info : list) out.insert(info["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(one), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ids(two), ids(one));
    EXPECT_EQ(calls("ExtensionManager::visit_all"), 1u);
    // One miss and one seeding for two calls: the listing that found the cache filled leaves no
    // line at all.
    EXPECT_EQ(log(),
              (std::vector<std::string>{"DEBUG [extensions] list_all: cache miss, dispatching visit_all to UI thread",
                                        "DEBUG [extensions] list_all: seeded cache with 2 extensions"}));
    // The third listing is answered from the cache, so the log stays empty and the number of
    // visits stays at one.
    EXPECT_EQ(invoke("list_extensions").size(), 2u);
    EXPECT_EQ(log(), std::vector<std::string>{});
    EXPECT_EQ(calls("ExtensionManager::visit_all"), 1u);
}

TEST_F(ExtensionCommands, TheObserverKeepsTheCacheAndTellsTheFrontEnd) {
    // The observer has to be in place before the first change, since the cache is seeded once and
    // afterwards follows only what the observer reports.
    register_all();
    m_engine->set_extension(extension("a", "Alpha"));
    ASSERT_EQ(invoke("list_extensions").size(), 1u);
    EXPECT_EQ(invoke("set_extension_enabled", {{"id", "a"}, {"enabled", false}}), Json("success"));
    // No new visit is needed to see the change: the cached entry has been replaced with the
    // disabled one, including the reason that the command's own switch gives.
    auto listed = invoke("list_extensions");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["enabled"], false);
    EXPECT_EQ(listed[0]["disableReasons"], Json::array({"userAction"}));
    m_app->on_main([&] { m_engine->install_extension(extension("n", "New"), false); });
    // The same id a second time with the update flag set. It must replace the entry and not add
    // one, so after the uninstall of a exactly one extension is left, under the name Newer.
    m_app->on_main([&] { m_engine->install_extension(extension("n", "Newer"), true); });
    EXPECT_EQ(invoke("uninstall_extension", {{"id", "a"}}), Json("success"));
    // An error without a path becomes null in the event and None in the log line. The reason 1 is
    // passed on to the front end by name, as invalidManifest, while the log keeps the number.
    m_app->on_main([&] { m_engine->report_extension_load_error(std::nullopt, "bad manifest", 1); });
    listed = invoke("list_extensions");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Newer");
    const auto events = m_events.take();
    // One event for each change, in the order of the changes: disabled, installed, updated,
    // uninstalled, load error. The listings in between send none.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(events[0].starts_with(R"(extension-disabled-event {"status":"ok","data":{"extension":{"id":"a")"));
    // Only the end is compared, since the start repeats the whole extension record. The two
    // installs differ in just the is_update flag.
    EXPECT_TRUE(events[1].ends_with(R"("pages":[]},"is_update":false}})")) << events[1];
    EXPECT_TRUE(events[2].ends_with(R"("pages":[]},"is_update":true}})")) << events[2];
    EXPECT_TRUE(events[3].starts_with("extension-uninstalled-event ")) << events[3];
    EXPECT_EQ(
        events[4],
        R"(extension-load-error-event {"status":"ok","data":{"path":null,"error":"bad manifest","reason":"invalidManifest"}})");
    const auto lines = m_app->take_log("brindlecourt_lib::plugins::browser::extensions::observer");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO [extensions] disabled: id=a name=Alpha disable_reasons=[UserAction]",
                         "INFO [extensions] installed: id=n name=New version=1.0 is_update=false",
                         "INFO [extensions] installed: id=n name=Newer version=1.0 is_update=true",
                         "INFO [extensions] uninstalled: id=a name=Alpha version=1.0",
                         "INFO [extensions] load_error: path=None reason=1 error=Some(\"bad manifest\")"}));
}

// A report between the visit and the seed would be lost if the seed came later;
// the UI step seeds right after its visit, so the report lands in the cache.
TEST_F(ExtensionCommands, AReportRightAfterTheFirstVisitIsKept) {
    register_all();
    m_engine->set_extension(extension("c"));
    m_engine->set_extension(extension("a"));
    m_app->on_main([&] {
        // The visit and a report in one turn of the UI thread; the seeding
        // call answers in the engine's order.
        const auto first = manager::list_all(*services::installed()->extension_cache);
        // An ASSERT inside the lambda leaves only the lambda; the test then goes on to the listing
        // below and fails there as well, because b was never installed. The ids c and a are put in
        // against the alphabet, so an answer sorted by id would be noticed.
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].id, "c");
        EXPECT_EQ(first[1].id, "a");
        // Installed in the same turn as the listing, so no other UI step can slip in between the
        // visit and this report.
        m_engine->install_extension(extension("b"), false);
    });
    // Three means that the seed of two did not overwrite the reported b: c and a come from the
    // visit, b from the observer.
    auto listed = invoke("list_extensions");
    EXPECT_EQ(listed.size(), 3u);
}

// A listing on the UI thread does its step there: waiting for the seed lock
// would hold up the UI step that the lock's holder waits for.
TEST_F(ExtensionCommands, AListingOnTheUiThreadDoesNotWaitForOneThatWaitsForIt) {
    register_all();
    m_engine->set_extension(extension("c"));
    m_engine->set_extension(extension("a"));
    (void)log();
    // Collects what log() takes away on each poll, so that the final count sees the lines of the
    // whole test and not just the last batch.
    std::vector<std::string> lines;
    std::vector<extensions::types::ExtensionInfo> other;
    std::thread waiting;
    m_app->on_main([&] {
        // The second thread starts while this lambda occupies the UI thread. Its visit can be
        // posted but cannot run before the lambda ends, which holds it in the state the test is
        // about.
        waiting = std::thread([&] { other = manager::list_all(*services::installed()->extension_cache); });
        // The other listing holds the lock once it says it dispatches.
        while (std::find(lines.begin(), lines.end(),
                         "DEBUG [extensions] list_all: cache miss, dispatching visit_all to UI thread") ==
               lines.end()) {
            // The loop leaves only when exactly this miss line turns up, so a new wording in the
            // manager has to be carried over here as well.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (auto& line : log()) lines.push_back(std::move(line));
        }
        // Runs while the other listing still waits for its UI step. Were this call to wait for the
        // seed lock, neither of the two could go on.
        EXPECT_EQ(manager::list_all(*services::installed()->extension_cache).size(), 2u);
    });
    // Joined only after on_main has returned. The other listing needs the UI thread free to get
    // its answer, so a join inside the lambda would hold up the very step it waits for.
    waiting.join();
    for (auto& line : log()) lines.push_back(std::move(line));
    EXPECT_EQ(other.size(), 2u);
    // A count of zero shows that the waiting listing got a real answer from the UI thread and did
    // not give up on it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN [extensions] list_all: no answer from the UI thread; cache left unseeded"),
              0);
}

TEST_F(ExtensionCommands, WithoutAManagerEveryCommandGivesItsNeutralAnswerAndWarning) {
    m_engine->set_manager_absent(cef::model::Manager::extension);
    // A real tab is opened so that the tab commands get past their tab lookup and reach the point
    // where the manager is missing. With an unknown tab they would stop earlier, with a different
    // warning.
    open_tab("t1");
    register_all();
    (void)log();
    struct Case {
        std::string command;
        Json args;
        Json reply;
        std::vector<std::string> lines;
    };
    const Json tab = {{"browserId", "t1"}, {"extId", "e"}};
    Json rect = tab;
    // The same value for all four sides gives the anchor (1, 1, 1x1) in the popup's debug line.
    for (const char* k : {"x", "y", "width", "height"}) rect[k] = 1;
    Json item = tab;
    item["itemId"] = "i";
    // The order matters for the first three cases. The first listing seeds the cache with no
    // extensions, and an empty cache still counts as seeded: the second listing logs nothing, and
    // get_extension answers from it without a miss line.
    const std::vector<Case> cases = {
        {"list_extensions",
         Json::object(),
         Json::array(),
         {"DEBUG [extensions] list_all: cache miss, dispatching visit_all to UI thread",
          "WARN [extensions] list_all: extension_manager_get_global returned None",
          "DEBUG [extensions] list_all: seeded cache with 0 extensions"}},
        {"list_extensions", Json::object(), Json::array(), {}},
        {"get_extension", {{"id", "e"}}, nullptr, {"DEBUG [extensions] get_one: found=false"}},
        {"set_extension_enabled",
         {{"id", "e"}, {"enabled", true}},
         "noRegistry",
         {"WARN [extensions] set_enabled: extension_manager_get_global returned None"}},
        {"uninstall_extension",
         {{"id", "e"}},
         "noRegistry",
         {"WARN [extensions] uninstall: extension_manager_get_global returned None"}},
        {"show_extension_popup",
         rect,
         0,
         {"DEBUG [extensions] show_popup: browser_id=t1 ext_id=e screen_anchor_rect=(1, 1, 1x1)",
          "WARN [extensions] show_popup: extension_manager_get_global returned None",
          "WARN [extensions] show_popup: open_action_popup = 0 (unknown/disabled ext, no default_popup or detached "
          "tab) ext_id=e"}},
        {"click_extension_action",
         rect,
         "none",
         {"WARN [extensions] click_action: extension_manager_get_global returned None"}},
        {"get_extension_action_icon",
         tab,
         nullptr,
         {"WARN [extensions] get_action_icon: extension_manager_get_global returned None (ext_id=e)"}},
        {"get_extension_action_badge",
         tab,
         nullptr,
         {"WARN [extensions] get_action_badge: extension_manager_get_global returned None (ext_id=e)"}},
        {"get_extension_action_context_menu",
         tab,
         Json::array(),
         {"WARN [extensions] get_action_context_menu: extension_manager_get_global returned None (ext_id=e)"}},
        {"execute_extension_action_context_menu",
         item,
         false,
         {"WARN [extensions] execute_action_context_menu: extension_manager_get_global returned None",
          "WARN [extensions] execute_action_context_menu: failed (ext_id=e, item_id=i)"}},
        {"close_extension_popup",
         tab,
         nullptr,
         {"WARN [extensions] close_popup: extension_manager_get_global returned None"}},
        {"close_all_extension_popups",
         {{"browserId", "t1"}},
         nullptr,
         {"WARN [extensions] close_all_popups_for_tab: extension_manager_get_global returned None"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(invoke(c.command, c.args), c.reply);
        // Compared after each command, which also empties the log for the next case.
        EXPECT_EQ(log(), c.lines);
    }
}

TEST_F(ExtensionCommands, RefusedPostsAnswerAtOnceAndLeaveTheListingUnseeded) {
    m_engine->set_extension(extension("e"));
    // From here on the UI thread takes no more work. The extension set just before is therefore
    // never seen, and the replies below are the ones for a post that was refused, not for an
    // unknown extension.
    m_engine->shutdown();
    (void)log();
    // No tab has this id, so the icon and the badge also go through their fall back to the global
    // state before the post is refused.
    const Json tab = {{"browserId", "none"}, {"extId", "e"}};
    struct Case {
        std::string command;
        Json args;
        Json reply;
    };
    const std::vector<Case> cases = {
        {"list_extensions", Json::object(), Json::array()},
        {"get_extension", {{"id", "e"}}, nullptr},
        {"set_extension_enabled", {{"id", "e"}, {"enabled", true}}, "internalError"},
        {"uninstall_extension", {{"id", "e"}}, "internalError"},
        {"get_extension_action_icon", tab, nullptr},
        {"get_extension_action_badge", tab, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(invoke(c.command, c.args), c.reply);
    }
    // No value, as opposed to an empty list, means unseeded. Had the failed visit stored an empty
    // list, later listings would take it for the real answer and never visit again.
    EXPECT_EQ(services::installed()->extension_cache->get(), std::nullopt);
    const auto lines = log();
    // Five lines for six commands: enabling and uninstalling show a refused post only in their
    // internalError reply, and the icon and the badge log nothing beyond the fall back.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "DEBUG [extensions] list_all: cache miss, dispatching visit_all to UI thread",
                  "WARN [extensions] list_all: no answer from the UI thread; cache left unseeded",
                  "DEBUG [extensions] get_one: found=false",
                  "DEBUG [extensions] get_action_icon: browser 'none' not found, fall back to global icon (ext_id=e)",
                  "DEBUG [extensions] get_action_badge: browser 'none' not found, fall back to global badge "
                  "(ext_id=e)"}));
    // The next listing visits again.
    EXPECT_EQ(invoke("list_extensions"), Json::array());
    EXPECT_EQ(log().front(), "DEBUG [extensions] list_all: cache miss, dispatching visit_all to UI thread");
}

TEST_F(ExtensionCommands, AnUnknownTabGivesTheNeutralAnswerWithoutAskingTheEngine) {
    m_engine->set_extension(extension("e"));
    (void)log();
    // The longest id the front end may send; warnings show its excerpt.
    const std::string long_id(dispatch::max_id_bytes, 'x');
    // An ordinary unknown id, the empty one and one of exactly the permitted length. All three get
    // past the argument check and fail in the tab lookup.
    for (const std::string& id : {std::string("nope"), std::string(), long_id}) {
        SCOPED_TRACE(id.size());
        // The warnings carry the excerpt, while the debug line of show_popup prints the id in
        // full. For the longest id the two may differ, so the expected lines build them
        // separately.
        const std::string shown = util::text::log_excerpt(id);
        Json rect = {{"browserId", id}, {"extId", "e"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
        EXPECT_EQ(invoke("click_extension_action", rect), "none");
        EXPECT_EQ(invoke("show_extension_popup", rect), 0);
        EXPECT_EQ(invoke("get_extension_action_context_menu", {{"browserId", id}, {"extId", "e"}}), Json::array());
        EXPECT_EQ(invoke("execute_extension_action_context_menu", {{"browserId", id}, {"extId", "e"}, {"itemId", "i"}}),
                  false);
        EXPECT_EQ(invoke("close_extension_popup", {{"browserId", id}, {"extId", "e"}}), nullptr);
        EXPECT_EQ(invoke("close_all_extension_popups", {{"browserId", id}}), nullptr);
        const auto lines = log();
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "WARN [extensions] click_action: browser '" + shown + "' not found",
                      "DEBUG [extensions] show_popup: browser_id=" + id + " ext_id=e screen_anchor_rect=(0, 0, 0x0)",
                      "WARN [extensions] show_popup: browser '" + shown + "' not found",
                      "WARN [extensions] get_action_context_menu: browser '" + shown + "' not found",
                      "WARN [extensions] execute_action_context_menu: browser '" + shown + "' not found",
                      "WARN [extensions] close_popup: browser '" + shown + "' not found",
                      "WARN [extensions] close_all_popups: browser '" + shown + "' not found"}));
    }
    // Past the bound the commands are refused before anything runs or logs.
    const std::string over(64 * 1024, 'x');
    // The pair of braces is filled with the command's name below. As the pattern is a run-time
    // string, fmt needs it wrapped in fmt::runtime.
    const std::string refusal =
        "invalid args `browserId` for command `{}`: an id has at most 256 bytes, this one has 65536";
    EXPECT_EQ(invoke("close_all_extension_popups", {{"browserId", over}}),
              fmt::format(fmt::runtime(refusal), "close_all_extension_popups"));
    EXPECT_EQ(invoke("get_extension_action_context_menu", {{"browserId", over}, {"extId", "e"}}),
              fmt::format(fmt::runtime(refusal), "get_extension_action_context_menu"));
    EXPECT_TRUE(log().empty());
    // The counts are unsigned, so a sum of zero means that none of the four engine calls was made,
    // neither for the unknown ids nor for the refused ones.
    EXPECT_EQ(calls("ExtensionManager::click_action") + calls("ExtensionManager::open_action_popup") +
                  calls("ExtensionManager::action_context_menu") +
                  calls("ExtensionManager::execute_action_context_menu"),
              0u);
}

TEST_F(ExtensionCommands, ArgumentsOfTheWrongFormAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::string command;
        Json args;
    };
    // In order: a coordinate with a fraction, one that is one above the largest 32-bit signed
    // integer (2147483647), a rectangle without its height, and a string where a boolean belongs.
    const std::vector<Case> cases = {
        {"click_extension_action",
         {{"browserId", "t"}, {"extId", "e"}, {"x", 1.5}, {"y", 0}, {"width", 0}, {"height", 0}}},
        {"click_extension_action",
         {{"browserId", "t"}, {"extId", "e"}, {"x", 2147483648LL}, {"y", 0}, {"width", 0}, {"height", 0}}},
        {"show_extension_popup", {{"browserId", "t"}, {"extId", "e"}, {"x", 0}, {"y", 0}, {"width", 0}}},
        {"set_extension_enabled", {{"id", "e"}, {"enabled", "true"}}},
    };
    (void)log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call(c.command, c.args).kind, InvokeOutcome::Kind::Rejected);
    }
    EXPECT_EQ(log(), std::vector<std::string>{});
    // The whole journal is empty, not just the extension calls. This holds because the test opens
    // no tab; one opened here would leave entries of its own.
    EXPECT_EQ(m_engine->journal().size(), 0u);
}

TEST_F(ExtensionCommands, ActionsOfARealTabAnswerTheEnginesWord) {
    open_tab("t1");
    auto e = extension("e");
    // The click answer is turned into a word for the front end, here 1 into popup, while the popup
    // answer 7 below is handed through as a number.
    e.click_answer = 1;
    e.popup_answer = 7;
    e.badge_text = "12";
    // All bits set comes out as opaque white, rgba(255, 255, 255, 1.000). The text colour is not
    // set here, and the model's default comes out as opaque black.
    e.badge_background = 0xFFFFFFFF;
    e.menu_json = R"([{"id":"m","title":"Menu","type":"checkbox","enabled":true,"visible":true,"checked":true}])";
    // Only m can be run, so the same command with z reaches the engine and comes back false.
    e.runnable_items = {"m"};
    m_engine->set_extension(e);
    (void)log();
    // Negative and zero sizes are allowed: the rectangle is passed on as it is and logged as (5,
    // -3, -1x0).
    Json rect = {{"browserId", "t1"}, {"extId", "e"}, {"x", 5}, {"y", -3}, {"width", -1}, {"height", 0}};
    const Json tab = {{"browserId", "t1"}, {"extId", "e"}};
    EXPECT_EQ(invoke("click_extension_action", rect), "popup");
    EXPECT_EQ(invoke("show_extension_popup", rect), 7);
    EXPECT_EQ(invoke("get_extension_action_badge", tab), Json({{"text", "12"},
                                                               {"textColor", "rgba(0, 0, 0, 1.000)"},
                                                               {"backgroundColor", "rgba(255, 255, 255, 1.000)"}}));
    // Compared as text, which also fixes the order of the keys and the fields that the engine's
    // JSON lacks: a missing group becomes null and missing children an empty list.
    EXPECT_EQ(
        invoke("get_extension_action_context_menu", tab).dump(),
        R"([{"id":"m","title":"Menu","type":"checkbox","enabled":true,"visible":true,"checked":true,"radioGroup":null,"children":[]}])");
    EXPECT_EQ(invoke("execute_extension_action_context_menu", {{"browserId", "t1"}, {"extId", "e"}, {"itemId", "m"}}),
              true);
    EXPECT_EQ(invoke("execute_extension_action_context_menu", {{"browserId", "t1"}, {"extId", "e"}, {"itemId", "z"}}),
              false);
    // The tab opened at the start is the only one, so the last browser id belongs to it.
    const auto browser_id = m_engine->browser_ids().back();
    EXPECT_EQ(m_engine->open_extension_popups(browser_id), std::vector<std::string>{"e"});
    EXPECT_EQ(invoke("close_extension_popup", tab), nullptr);
    // The second close finds no popup. The front end gets the same null as for the first; the
    // difference shows only in the log.
    EXPECT_EQ(invoke("close_extension_popup", tab), nullptr);
    EXPECT_EQ(invoke("show_extension_popup", rect), 7);
    EXPECT_EQ(invoke("close_all_extension_popups", {{"browserId", "t1"}}), nullptr);
    EXPECT_EQ(m_engine->open_extension_popups(browser_id), std::vector<std::string>{});
    // An empty menu text and a broken one give the front end the same empty list. The log tells
    // them apart: a warning for the first, an error with the parser's message for the second.
    e.menu_json = "";
    m_engine->set_extension(e);
    EXPECT_EQ(invoke("get_extension_action_context_menu", tab), Json::array());
    e.menu_json = "[{]";
    m_engine->set_extension(e);
    EXPECT_EQ(invoke("get_extension_action_context_menu", tab), Json::array());
    const auto lines = log();
    // The click, the successful run of m and the first close leave no line, so this list is
    // shorter than the list of calls above. The parser's column 3 is the closing bracket in the
    // three characters of the broken menu.
    const std::vector<std::string> expected = {
        "DEBUG [extensions] show_popup: browser_id=t1 ext_id=e screen_anchor_rect=(5, -3, -1x0)",
        "DEBUG [extensions] get_action_badge: ok (ext_id=e, text=\"12\", text_color=rgba(0, 0, 0, 1.000), "
        "bg=rgba(255, 255, 255, 1.000))",
        "WARN [extensions] get_action_context_menu: ok (ext_id=e, top_level=1)",
        "WARN [extensions] execute_action_context_menu: failed (ext_id=e, item_id=z)",
        "WARN [extensions] close_popup: close_action_popup = 0 (no popup for ext_id=e)",
        "DEBUG [extensions] show_popup: browser_id=t1 ext_id=e screen_anchor_rect=(5, -3, -1x0)",
        "DEBUG [extensions] close_all_popups_for_tab: closed 1 popup(s)",
        "WARN [extensions] get_action_context_menu: empty menu (ext_id=e)",
        "ERROR [extensions] get_action_context_menu: JSON parse error: [json.exception.parse_error.101] parse error at "
        "line 1, column 3: syntax error while parsing object key - unexpected ']'; expected string literal (ext_id=e)",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ExtensionCommands, IconsComeFromTheFirstScaleWithAPngWithinTheBound) {
    auto e = extension("e");
    struct Case {
        std::string name;
        bool has_icon;
        std::map<float, std::vector<std::uint8_t>> pngs;
        Json reply;
        std::string line;
    };
    // Each case stops the search at a different point. An image that has a PNG only at 4.0 counts
    // as having none, so that scale is not tried; with both 2.0 and 3.0 present, 2.0 wins. The
    // size limit is checked with one byte more than 4 MiB, 4194305. The four bytes abcd encode to
    // YWJjZA==, with two padding signs because one byte is left over after the first three.
    const std::vector<Case> cases = {
        {"no icon", false, {}, nullptr, "DEBUG [extensions] get_action_icon: action_icon returned None (ext_id=e)"},
        {"empty image", true, {}, nullptr, "DEBUG [extensions] get_action_icon: image is empty (ext_id=e)"},
        {"none of the scales",
         true,
         {{4.0f, {1}}},
         nullptr,
         "DEBUG [extensions] get_action_icon: as_png returned None at all scales (ext_id=e)"},
        {"zero bytes", true, {{1.0f, {}}}, nullptr, "DEBUG [extensions] get_action_icon: png size = 0 (ext_id=e)"},
        {"over 4 MiB",
         true,
         {{1.0f, std::vector<std::uint8_t>(4 * 1024 * 1024 + 1, 7)}},
         nullptr,
         "DEBUG [extensions] get_action_icon: png of 4194305 bytes over 4 MiB (ext_id=e)"},
        {"at 2.0",
         true,
         {{2.0f, {'a', 'b', 'c', 'd'}}, {3.0f, {'z'}}},
         "data:image/png;base64,YWJjZA==",
         "DEBUG [extensions] get_action_icon: ok (ext_id=e, scale=2, 32x32, 4 bytes png)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.has_icon = c.has_icon;
        e.icon_pngs = c.pngs;
        m_engine->set_extension(e);
        (void)log();
        // The unknown browser is deliberate: each case takes the fall back to the global icon,
        // which is why that line comes first every time.
        EXPECT_EQ(invoke("get_extension_action_icon", {{"browserId", "none"}, {"extId", "e"}}), c.reply);
        EXPECT_EQ(log(), (std::vector<std::string>{
                             "DEBUG [extensions] get_action_icon: browser 'none' not found, fall back to global icon "
                             "(ext_id=e)",
                             c.line}));
    }
}

TEST_F(ExtensionCommands, AnIconIsAdmittedOnlyAsARegularFileInsideItsExtensionFolder) {
    const fs::path folder = m_folder / "ext";
    fs::create_directories(folder / "icons");
    std::ofstream(folder / "icons/32.png") << "png";
    std::ofstream(m_folder / "secret") << "key";
    // The link's own path lies inside the folder but its target does not, so a check of the path
    // text alone would let it through.
    fs::create_symlink(m_folder / "secret", folder / "icons/link.png");
    // A FIFO lies inside the folder without being a regular file. It tests the check of the file
    // type apart from the check of the place.
    ASSERT_EQ(::mkfifo((folder / "icons/fifo.png").c_str(), 0600), 0);
    struct Case {
        std::string icon;
        bool admitted;
    };
    // The second path contains a step up but resolves to the same file inside the folder and is
    // admitted. The one to the secret names a regular file and is refused for its place; the
    // folder itself and the missing file are refused because there is no regular file at that
    // path.
    const std::vector<Case> cases = {
        {(folder / "icons/32.png").native(), true},       {(folder / "icons/../icons/32.png").native(), true},
        {(folder / "icons/link.png").native(), false},    {(folder / "../secret").native(), false},
        {(folder / "icons/fifo.png").native(), false},    {(folder / "icons").native(), false},
        {(folder / "icons/missing.png").native(), false},
    };
    auto e = extension("e");
    e.path = folder.native();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon);
        e.icon_paths = {{32, c.icon}};
        m_engine->set_extension(e);
        (void)m_app->take_log("brindlecourt_lib::plugins::browser::extensions::types");
        const Json info = invoke("get_extension", {{"id", "e"}});
        // The path is reported to the front end in every case. A refusal keeps it out of the asset
        // scope and adds a warning, but does not change the answer.
        EXPECT_EQ(info["iconPath"], c.icon);
        const auto lines = m_app->take_log("brindlecourt_lib::plugins::browser::extensions::types");
        if (c.admitted) {
            EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"WARN [extensions] icon \"" + c.icon +
                                                      "\" is not a regular file inside the extension folder; not "
                                                      "allowed in asset scope"});
        }
    }
    // Asks the scope itself, so the test does not rest on the warnings alone.
    EXPECT_TRUE(m_app->app().asset_scope().admit((folder / "icons/32.png").native()));
    EXPECT_FALSE(m_app->app().asset_scope().admit((m_folder / "secret").native()));
    // A file planted later under a refused name stays refused.
    std::ofstream(folder / "icons/missing.png") << "late";
    EXPECT_FALSE(m_app->app().asset_scope().admit((folder / "icons/missing.png").native()));
}

// A change heard for a browser whose tab is not known is told to every list.
TEST_F(ExtensionCommands, AnActionChangeOfABrowserWithoutItsTabIsToldToEveryList) {
    register_all();
    open_tab("t1");
    open_tab("t2");
    m_engine->set_extension(extension("e"));
    cef::RefPtr<cef::Browser> gone;
    // The reference taken here keeps the browser object usable after its tab has been closed,
    // which makes it possible to report a change for a browser that no tab owns any more.
    m_app->on_main([&] { gone = browser_of("t2"); });
    ASSERT_TRUE(gone);
    (void)invoke("close_browser_tab", {{"id", "t2"}});
    // Drops what opening and closing the tabs has sent, so that only the two updates remain to be
    // compared.
    m_events.take();
    m_app->on_main([&] {
        auto handler = m_engine->extension_shell_handler();
        ASSERT_TRUE(handler);
        handler->on_extension_action_updated(m_engine->extension_object("e"), gone);
        handler->on_extension_action_updated(m_engine->extension_object("e"), browser_of("t1"));
    });
    // The empty tab id stands for the browser without a tab. The second update shows that a known
    // tab still gets its own id.
    EXPECT_EQ(m_events.take(),
              (std::vector<std::string>{
                  R"(extension-action-updated-event {"status":"ok","data":{"tab_id":"","ext_id":"e"}})",
                  R"(extension-action-updated-event {"status":"ok","data":{"tab_id":"t1","ext_id":"e"}})"}));
}

TEST_F(ExtensionCommands, ShellRequestsBecomeEventsAndRefusals) {
    register_all();
    open_tab("t1");
    m_engine->set_extension(extension("e"));
    m_events.take();
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::extensions::shell_handler");
    std::vector<bool> answers;
    m_app->on_main([&] {
        auto handler = m_engine->extension_shell_handler();
        ASSERT_TRUE(handler);
        auto ext = m_engine->extension_object("e");
        auto tab = browser_of("t1");
        // Neither an extension nor a source tab is given: the log says none and the event has an
        // empty id_from. The address is passed on unchanged with a null presentation; refusing it
        // is left to the creation of the tab, which the end of this test checks.
        answers.push_back(handler->on_extension_open_tab(nullptr, nullptr, "javascript:alert(1)", 0, false, true));
        // A window without an address is cancelled natively and sends no event, since there is
        // nothing to open.
        answers.push_back(handler->on_extension_open_window(ext, tab, "", 1, 2, {}, false));
        answers.push_back(handler->on_extension_open_window(ext, tab, "https://w.test/", 1, 2, {}, false));
        answers.push_back(handler->on_extension_navigate_tab(ext, tab, 4, std::nullopt));
        // The event names the tab that belongs to the browser, t1. The engine's number 5 appears
        // only in the log.
        answers.push_back(handler->on_extension_activate_tab(ext, tab, 5));
        // Without a target browser there is no tab to name, so a warning takes the place of the
        // close event. The answer is still true.
        answers.push_back(handler->on_extension_close_tab(ext, nullptr, 6));
        answers.push_back(handler->on_extension_update_window(ext, 7, true, 1, {}));
        answers.push_back(handler->on_extension_close_window(ext, 8));
        handler->on_extension_action_popup_closed(nullptr, nullptr);
        handler->on_extension_action_updated(ext, tab);
        // An update without any browser sends nothing, unlike one for a browser whose tab is gone,
        // which is sent with an empty tab id.
        handler->on_extension_action_updated(ext, nullptr);
    });
    // All eight requests that return a value answer true, including those that send no event. The
    // popup and action notifications return nothing and are not counted.
    EXPECT_EQ(answers, std::vector<bool>(8, true));
    // The first string needs the x in its raw delimiter: the address ends in a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(
        m_events.take(),
        (std::vector<std::string>{
            R"x(open-new-tab-event {"status":"ok","data":{"id_from":"","url":"javascript:alert(1)","open_now":false,"presentation":null}})x",
            R"(open-new-tab-event {"status":"ok","data":{"id_from":"t1","url":"https://w.test/","open_now":true,"presentation":{"origin":"https://w.test","encodedTail":"/","readableTail":"/"}}})",
            R"(activate-tab-event {"status":"ok","data":{"id":"t1"}})",
            R"(extension-popup-closed-event {"status":"ok","data":{"tab_id":"","ext_id":"none"}})",
            R"(extension-action-updated-event {"status":"ok","data":{"tab_id":"t1","ext_id":"e"}})"}));
    const auto lines = m_app->take_log("brindlecourt_lib::plugins::browser::extensions::shell_handler");
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "INFO [extensions] shell.on_extension_open_tab: ext=none source_tab=\"\" "
                  "url=\"javascript:alert(1)\" reason=0 active=false user_gesture=true, open in shell",
                  "INFO [extensions] shell.on_extension_open_window: ext=e source_tab=\"t1\" url=\"\" type=1 "
                  "state=2 user_gesture=false, blank window, only cancel native",
                  "INFO [extensions] shell.on_extension_open_window: ext=e source_tab=\"t1\" "
                  "url=\"https://w.test/\" type=1 state=2 user_gesture=false, open in shell",
                  "INFO [extensions] shell.on_extension_navigate_tab: ext=e tab_id=4 url=None, cancel native",
                  "INFO [extensions] shell.on_extension_activate_tab: ext=e tab_id=5 browser_id=Some(\"t1\"), "
                  "activate in shell",
                  "INFO [extensions] shell.on_extension_close_tab: ext=e tab_id=6 extension_id=None, close in shell",
                  "WARN [extensions] shell.on_extension_close_tab: target_tab don't found (tab_id=6), didn't emit "
                  "close event",
                  "INFO [extensions] shell.on_extension_update_window: ext=e window_id=7 focused=true state=1, "
                  "cancel native",
                  "INFO [extensions] shell.on_extension_close_window: ext=e window_id=8, cancel native",
                  "INFO [extensions] shell.on_extension_action_popup_closed: ext=none owning_tab=\"\""}));
    // The front end refuses what an extension may open as given.
    const auto refused = call("create_browser_tab", testing::tab_args("js", "javascript:alert(1)"));
    EXPECT_EQ(refused.value, Json(false)) << refused.value.dump();
    EXPECT_FALSE(testing::test_tabs().tab_exists("js"));
}

TEST_F(ExtensionCommands, TheCompanionBadgeTellsEachTabsAudioOnceAndForgetsAClosedTab) {
    register_all();
    open_tab("t1", {{"contextId", "c1"}});
    // The shell handler recognises the companion by this id. Its badge updates then become audio
    // events, and the exact lists below show that no ordinary action update is sent for it.
    auto companion = extension(std::string(extensions::shell_handler::companion_extension_id));
    m_engine->set_extension(companion);
    m_events.take();
    // Sets the badge first and reports the change afterwards, because the update itself carries
    // only the extension and the browser and the text has to be there when it is read.
    auto badge = [&](std::optional<std::string> text) {
        companion.badge_text = std::move(text);
        m_engine->set_extension(companion);
        m_app->on_main([&] { m_engine->update_extension_action(companion.id, browser_of("t1")); });
    };
    const auto audio = [](bool started, bool muted) {
        return std::string(R"(browser-audio-state {"status":"ok","data":{"id":"t1","context_id":"c1","is_started":)") +
               (started ? "true" : "false") + R"(,"is_muted":)" + (muted ? "true" : "false") + "}}";
    };
    // Five updates, three events. A means playing and M muted; the repeated A changes nothing. The
    // small a does not count as playing, and removing the badge leaves the same silent, unmuted
    // state, so it sends nothing either.
    badge("A");
    badge("A");
    badge("AM");
    badge("a");
    badge(std::nullopt);
    EXPECT_EQ(m_events.take(), (std::vector<std::string>{audio(true, false), audio(true, true), audio(false, false)}));
    // A tab closed and opened again under its id reports afresh.
    badge("M");
    m_events.take();
    (void)invoke("close_browser_tab", {{"id", "t1"}});
    // The old tab must be gone before its id is used again.
    ASSERT_TRUE(settle_until([] { return !testing::test_tabs().tab_exists("t1"); }));
    open_tab("t1", {{"contextId", "c1"}});
    badge("M");
    EXPECT_EQ(m_events.take(), std::vector<std::string>{audio(false, true)});
    // Without a browser there is no tab to report on: one debug line and no event.
    m_app->on_main([&] { m_engine->update_extension_action(companion.id, nullptr); });
    EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::extensions::audio_state"),
              (std::vector<std::string>{"DEBUG [audio] tab id=t1 context=c1 is_started=true is_muted=false",
                                        "DEBUG [audio] tab id=t1 context=c1 is_started=true is_muted=true",
                                        "DEBUG [audio] tab id=t1 context=c1 is_started=false is_muted=false",
                                        "DEBUG [audio] tab id=t1 context=c1 is_started=false is_muted=true",
                                        "DEBUG [audio] tab id=t1 context=c1 is_started=false is_muted=true",
                                        "DEBUG [audio] action update without owning tab; ignored"}));
}

// Without the companion extension the engine's own watch of the page tells
// whether it plays; the mute comes from the tab's browser.
TEST_F(ExtensionCommands, TheEnginesPlayingStateTellsEachTabsAudioOnceWithItsMute) {
    // No shell handler is registered in this test, so the events can only come from the engine's
    // playing state.
    open_tab("t1", {{"contextId", "c1"}});
    m_events.take();
    const auto audio = [](bool started, bool muted) {
        return std::string(R"(browser-audio-state {"status":"ok","data":{"id":"t1","context_id":"c1","is_started":)") +
               (started ? "true" : "false") + R"(,"is_muted":)" + (muted ? "true" : "false") + "}}";
    };
    const auto playing = [&](bool on) {
        // The engine is asked by the browser's identifier, and a true answer confirms that it knew
        // the browser. Otherwise a missing event could simply mean that nothing was switched.
        m_app->on_main([&] { EXPECT_TRUE(m_engine->set_playing(browser_of("t1")->identifier(), on)); });
    };
    playing(true);
    playing(false);
    // Muting while the page is silent sends no event of its own. The mute is read when playing
    // starts again and goes out with that event, so there are three events and not four.
    m_app->on_main([&] { browser_of("t1")->host()->set_audio_muted(true); });
    playing(true);
    EXPECT_EQ(m_events.take(), (std::vector<std::string>{audio(true, false), audio(false, false), audio(true, true)}));
}

TEST_F(ExtensionCommands, ReleaseListenersHearAClosedTabOnceTheRegistryIsFree) {
    std::vector<std::string> heard;
    // Starts as false, so a true at the end proves that the listener ran and found the tab already
    // gone. It is atomic because the listener need not run on the test's thread.
    std::atomic<bool> registry_free{false};
    // The listener refers to locals of this test, so it has to be removed by its handle before
    // they go out of scope.
    const auto handle = testing::test_tabs().add_release_listener([&](std::string_view id) {
        heard.emplace_back(id);
        // Would deadlock if the registry lock were still held.
        registry_free = !testing::test_tabs().tab_exists(id);
    });
    open_tab("t1");
    (void)invoke("close_browser_tab", {{"id", "t1"}});
    ASSERT_TRUE(settle_until([] { return !testing::test_tabs().tab_exists("t1"); }));
    EXPECT_EQ(heard, std::vector<std::string>{"t1"});
    EXPECT_TRUE(registry_free);
    testing::test_tabs().remove_release_listener(handle);
    open_tab("t2");
    (void)invoke("close_browser_tab", {{"id", "t2"}});
    ASSERT_TRUE(settle_until([] { return !testing::test_tabs().tab_exists("t2"); }));
    // The second closing is not heard, which shows that the handle removed the listener; the list
    // still holds only t1.
    EXPECT_EQ(heard, std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace bc::plugins::browser
