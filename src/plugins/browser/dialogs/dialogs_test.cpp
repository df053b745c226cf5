/*
 * Plays a page's file dialog requests against a model engine and checks what the chooser was
 * asked, what the page got back and which open and close notices went out. The fixture starts the
 * application in a temporary home with a scripted chooser; the portal tests replace that chooser
 * with the portal backend on a test bus. A typical test opens a tab, calls ask, which waits for
 * the outcome, and then takes the recorded events and log lines. Taking them empties the recorder,
 * so what is left from one request would show up in the next comparison.
 */
#include "plugins/browser/dialogs/dialogs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/os/file_dialog/testing/test_portal.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::browser::dialogs {
namespace {

namespace cef = platform::cef;
namespace fd = platform::os::file_dialog;
using Strings = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;

TEST(DialogFilters, ParseExtensionsAndCollectFilters) {
    struct Case {
        std::string name;
        Strings list;
        Strings expected;
    };
    // Stars are stripped from the front before dots are, and the order shows: "**..x" loses both
    // and gives "x", while ".*y" has no star in front, loses only its dot and stays "*y". The
    // 64-byte limit counts what follows the dot, so a dot and 64 letters still pass while 65
    // letters do not.
    const std::vector<Case> cases = {
        {"dots and case kept", {".pdf;.PNG"}, {"pdf", "PNG"}},
        {"every file gives nothing", {"*.*", "*"}, {}},
        {"spaces around a double extension", {"  .tar.gz  "}, {"tar.gz"}},
        {"media types pass unchanged", {"image/*", "video/mp4"}, {"image/*", "video/mp4"}},
        {"only separators", {";;;"}, {}},
        {"entries in order, flat", {".png;.jpg", ".png"}, {"png", "jpg", "png"}},
        {"stars then dots", {"**..x", ".*y"}, {"x", "*y"}},
        {"empty entries", {"", " ; "}, {}},
        {"an extension over 64 bytes is dropped",
         {"." + std::string(65, 'a') + ";." + std::string(64, 'b')},
         {std::string(64, 'b')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_filters(c.list), c.expected);
    }
    EXPECT_EQ(read_string_list({"a"}, 0), "a");
    // An index past the end reads as an empty string, so a caller may walk lists of unequal
    // length.
    EXPECT_EQ(read_string_list({"a"}, 1), "");

    // A page's list of 100,000 entries: only the first 256 are read.
    Strings huge;
    for (int i = 0; i < 100000; ++i) huge.push_back(".e" + std::to_string(i) + ";.f" + std::to_string(i));
    // The cap counts extensions, not list entries. With two extensions in an entry, 256 are
    // reached after entries 0 to 127, so the last one kept is "f127".
    const auto kept = collect_filters(huge);
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.front(), "e0");
    EXPECT_EQ(kept.back(), "f127");
    Strings single(100000, ".x");
    // Repeats use up the cap as well, because nothing is merged at this step.
    EXPECT_EQ(collect_filters(single).size(), 256u);
}

// Gives a test its own home folder, a running application on a model engine and a chooser whose
// answers are queued beforehand. The environment, the installed backend and the active context
// belong to the whole process, so a test that left them changed would affect the next one.
class PageDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        // Both variables are set before the application starts, so the folders it derives from
        // them land in the temporary folder and not in the real home.
        m_home.emplace("HOME", m_folder.path().string());
        m_data.emplace("XDG_DATA_HOME", (m_folder.path() / "data").string());
        m_scripted = std::make_shared<fd::ScriptedBackend>();
        fd::install_backend(m_scripted);
        m_engine =
            testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {"browser-file-dialog-event"});
    }
    // The application is finished while a backend is still installed; only afterwards are the
    // backend and the active context put back.
    void TearDown() override {
        testing::finish_model_tab_core(m_app, *m_engine);
        fd::install_backend(nullptr);
        active_context::testing::reset();
    }

    void settle() { testing::settle_tab_work(*m_app); }
    // Creates and opens a tab and returns the id of its engine browser, or 0 when the engine has
    // none. Pending work is settled after both commands, so the browser exists before the ids are
    // read, and the last id is taken as the new tab's. A nullopt context leaves contextId out of
    // the arguments altogether.
    std::int32_t open_tab(const std::string& id, std::optional<std::string> context = "ctx1") {
        Json extra = Json::object();
        if (context) extra["contextId"] = *context;
        EXPECT_EQ(m_app->invoke("create_browser_tab", testing::tab_args(id, "https://" + id + ".test/", extra)).value,
                  Json(true));
        settle();
        EXPECT_EQ(m_app->invoke("open_browser_tab", Json{{"id", id}}).value, Json(nullptr));
        settle();
        const auto ids = m_engine->browser_ids();
        return ids.empty() ? 0 : ids.back();
    }
    // Where the application keeps a context's files under XDG_DATA_HOME: local("ctx1/Downloads")
    // is data/com.brindlecourt.desktop.core/ctx1/Downloads inside the temporary folder.
    std::filesystem::path local(const std::string& sub) {
        return m_folder.path() / "data" / "com.brindlecourt.desktop.core" / sub;
    }
    // The page asks; waits (bounded) until the dialog is answered when the
    // handler took it.
    cef::model::FileDialogOutcome ask(std::int32_t browser, cef::model::FileDialogAsk request) {
        // The request is made on the application's main thread, and the ticket it returns is what
        // later finds its outcome.
        auto ticket = m_app->on_main([&] { return m_engine->open_file_dialog(browser, request); });
        EXPECT_TRUE(ticket.has_value());
        if (!ticket) return {};
        for (int i = 0; i < 500; ++i) {
            settle();
            auto outcome = m_engine->file_dialog_outcome(*ticket);
            // A request the handler refused gets no answer from it, so waiting on would only use
            // up the time limit.
            if (!outcome.handled || outcome.answered) return outcome;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the blocking pool answers
        }
        // After 500 rounds of 10 ms, some five seconds, the unanswered outcome is returned as it
        // stands: the caller's expectations fail and the test does not hang.
        return m_engine->file_dialog_outcome(*ticket);
    }
    // The recorder's text for one notice: the event name, a space and the JSON payload. Tests
    // compare whole lists of these, so order and number count too.
    std::string notice(const std::string& id, bool open) {
        return "browser-file-dialog-event " + Json{{"tabId", id}, {"open", open}}.dump();
    }

    // Members are destroyed in reverse order, so the application goes before the environment
    // variables are released, and the folder they point into goes last.
    paths::testing::TempFolder m_folder;
    std::optional<paths::testing::ScopedVariable> m_home;
    std::optional<paths::testing::ScopedVariable> m_data;
    // Shared with the installed backend, so that a test can queue answers and read the recorded
    // requests while the application uses the same object.
    std::shared_ptr<fd::ScriptedBackend> m_scripted;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
};

TEST_F(PageDialogs, AnOpenStartsInTheContextFolderWithTheFiltersAndContinuesWithThePaths) {
    const auto tab = open_tab("a");
    // The handle set here has to come back as the dialog's parent window, which is checked below.
    m_engine->set_native_window(tab, 0x2c00005);
    m_scripted->push(Paths{"/home/me/a.png", "/home/me/b.jpg"});
    // The request carries both accept filters (".gif") and extensions (".png;.jpg", ".png"). The
    // extensions win: neither ".gif" nor the description "Images" appears in the filters expected
    // below.
    const auto outcome = ask(tab, {cef::kFileDialogOpenMultiple, "", "", {".gif"}, {".png;.jpg", ".png"}, {"Images"}});
    EXPECT_TRUE(outcome.handled);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.paths, (Strings{"/home/me/a.png", "/home/me/b.jpg"}));
    // The engine's callback must be continued exactly once, however many paths were picked.
    EXPECT_EQ(outcome.answers, 1);
    EXPECT_EQ(m_events.take(), (Strings{notice("a", true), notice("a", false)}));

    const auto asked = m_scripted->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pick, fd::Pick::several_files);
    EXPECT_EQ(asked[0].dialog.directory(), local("ctx1"));
    // The test does not create this folder itself, so finding it shows that the application did.
    EXPECT_TRUE(std::filesystem::is_directory(local("ctx1")));
    EXPECT_EQ(asked[0].dialog.title(), std::nullopt);
    EXPECT_EQ(asked[0].dialog.file_name(), std::nullopt);
    EXPECT_EQ(asked[0].dialog.parent(), fd::ParentWindow{0x2c00005});
    // The second "png" stays because only adjacent repeats are removed, and "jpg" stands between
    // the two.
    EXPECT_EQ(asked[0].dialog.filters(),
              (std::vector<fd::Filter>{{"Supported files", {"png", "jpg", "png"}}, {"All files", {"*"}}}));
}

// Nothing is queued for the chooser here, so these requests end as cancels. What matters is how
// each one was turned into a chooser request.
TEST_F(PageDialogs, FiltersModesAndNamesAsThePageAsks) {
    const auto tab = open_tab("a");
    struct Case {
        std::string name;
        cef::model::FileDialogAsk request;
        fd::Pick pick;
        std::filesystem::path folder;
        std::optional<std::string> file_name;
        std::optional<std::string> title;
        std::vector<fd::Filter> filters;
    };
    // For a save, only the last component of the proposed path is used: "/some/where/report.txt"
    // gives the name "report.txt" but still starts in the context's Downloads, and a trailing
    // slash leaves no name at all. The byte 0xff cannot stand in UTF-8 and becomes the three bytes
    // of U+FFFD.
    const std::vector<Case> cases = {
        {"accept filters when no extensions, adjacent repeats removed",
         {cef::kFileDialogOpen, "Pick", "", {".pdf", ".pdf"}, {}, {}},
         fd::Pick::one_file,
         local("ctx1"),
         std::nullopt,
         "Pick",
         {{"Supported files", {"pdf"}}, {"All files", {"*"}}}},
        {"only every-file entries give no filters",
         {cef::kFileDialogOpen, "", "", {"*"}, {"*.*"}, {}},
         fd::Pick::one_file,
         local("ctx1"),
         std::nullopt,
         std::nullopt,
         {}},
        {"a save proposes the last component in Downloads",
         {cef::kFileDialogSave, "", "/some/where/report.txt", {}, {}, {}},
         fd::Pick::save,
         local("ctx1/Downloads"),
         "report.txt",
         std::nullopt,
         {}},
        {"a save without a last component proposes nothing",
         {cef::kFileDialogSave, "", "/some/where/", {}, {}, {}},
         fd::Pick::save,
         local("ctx1/Downloads"),
         std::nullopt,
         std::nullopt,
         {}},
        {"a name that is not UTF-8 is proposed with replacement characters",
         {cef::kFileDialogSave, "", "caf\xff.txt", {}, {}, {}},
         fd::Pick::save,
         local("ctx1/Downloads"),
         "caf\xef\xbf\xbd.txt",
         std::nullopt,
         {}},
        {"a folder",
         {cef::kFileDialogOpenFolder, "", "", {}, {}, {}},
         fd::Pick::folder,
         local("ctx1"),
         std::nullopt,
         std::nullopt,
         {}},
        {"an unknown mode opens one file",
         {7, "", "", {}, {}, {}},
         fd::Pick::one_file,
         local("ctx1"),
         std::nullopt,
         std::nullopt,
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto outcome = ask(tab, c.request);
        EXPECT_TRUE(outcome.handled);
        EXPECT_TRUE(outcome.cancelled);  // past the script: cancelled
        const auto asked = m_scripted->asked();
        // The backend's record grows over the loop, so case i is found at index i and a second
        // chooser for one request would break the count.
        ASSERT_EQ(asked.size(), i + 1);
        EXPECT_EQ(asked[i].pick, c.pick);
        EXPECT_EQ(asked[i].dialog.directory(), c.folder);
        EXPECT_EQ(asked[i].dialog.file_name(), c.file_name);
        EXPECT_EQ(asked[i].dialog.title(), c.title);
        EXPECT_EQ(asked[i].dialog.filters(), c.filters);
        EXPECT_EQ(m_events.take(), (Strings{notice("a", true), notice("a", false)}));
    }
}

TEST_F(PageDialogs, CancelsEmptyChoicesAndPathsThatAreNotUtf8) {
    const auto tab = open_tab("a");
    struct Case {
        std::string name;
        // A nullopt script is a cancelled chooser, an empty Paths a confirmed one with nothing
        // picked. The page sees both as a cancel.
        fd::Choice script;
        int mode;
        bool cancelled;
        Strings paths;
        Strings log;
    };
    // Skipping differs from cancelling: when the only path picked is not UTF-8, the page is
    // continued with an empty list and cancelled stays false. The skipped path is logged with its
    // bad byte escaped, so the log line itself remains valid text.
    const std::vector<Case> cases = {
        {"a cancel", std::nullopt, cef::kFileDialogOpen, true, {}, {}},
        {"a multi-pick of nothing is a cancel", Paths{}, cef::kFileDialogOpenMultiple, true, {}, {}},
        {"a path that is not UTF-8 is skipped",
         Paths{"/tmp/caf\xff.txt", "/tmp/ok.txt"},
         cef::kFileDialogOpenMultiple,
         false,
         {"/tmp/ok.txt"},
         {"WARN BrowserDialogHandler: path is not valid UTF-8, skipped: \"/tmp/caf\\xFF.txt\""}},
        {"only such paths continue with none",
         Paths{"/tmp/\xfe"},
         cef::kFileDialogOpen,
         false,
         {},
         {"WARN BrowserDialogHandler: path is not valid UTF-8, skipped: \"/tmp/\\xFE\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer must be queued before the request, since a chooser with an empty script
        // cancels.
        m_scripted->push(c.script);
        (void)m_app->take_log(log_target);
        const auto outcome = ask(tab, {c.mode, "", "", {}, {}, {}});
        EXPECT_TRUE(outcome.handled);
        EXPECT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.cancelled, c.cancelled);
        EXPECT_EQ(outcome.paths, c.paths);
        EXPECT_EQ(m_app->take_log(log_target), c.log);
        EXPECT_EQ(m_events.take(), (Strings{notice("a", true), notice("a", false)}));
    }
}

// A page's chooser is told to the application of its tab's registry: while
// that application is gone the chooser still opens and answers, and no
// notice is sent, though the process's handle still names this one.
TEST_F(PageDialogs, TheNoticesGoToTheApplicationOfTheTabsRegistryOnly) {
    const auto tab = open_tab("a");
    struct Case {
        const char* name;
        bool gone;
        Strings notices;
    };
    // The case without an application comes first; the second one puts the running application
    // back into the record, so TearDown finds it restored.
    for (const auto& c : {Case{"its application gone", true, {}},
                          Case{"its application there", false, {notice("a", true), notice("a", false)}}}) {
        SCOPED_TRACE(c.name);
        if (c.gone) {
            testing::give_installed_record_a_gone_application();
        } else {
            services::installed()->application->set(m_app->app());
        }
        // Starts the case with an empty recorder, so the comparison below sees this chooser's
        // notices only.
        m_events.take();
        m_scripted->push(Paths{"/home/me/a.png"});
        const auto outcome = ask(tab, {cef::kFileDialogOpen, "", "", {}, {}, {}});
        EXPECT_TRUE(outcome.handled);
        EXPECT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.paths, Strings{"/home/me/a.png"});
        EXPECT_EQ(m_events.take(), c.notices);
    }
}

// Two requests from one tab that has no context of its own: the first is left to the engine
// because no context is active either, the second is served from the context made active in
// between.
TEST_F(PageDialogs, WithoutAContextTheActiveOneElseTheEnginesOwnDialog) {
    const auto tab = open_tab("free", std::nullopt);
    (void)m_app->take_log(log_target);
    auto outcome = ask(tab, {cef::kFileDialogOpen, "", "", {}, {}, {}});
    EXPECT_FALSE(outcome.handled);
    EXPECT_FALSE(outcome.answered);
    EXPECT_EQ(m_app->take_log(log_target),
              Strings{"WARN BrowserDialogHandler::on_file_dialog: tab 'free' has no context and none is active, "
                      "default dialog"});
    EXPECT_EQ(m_events.take(), Strings{});
    EXPECT_EQ(m_scripted->asked().size(), 0u);

    // From here on "ctx2" stands in for the missing context, so the save below starts in its
    // Downloads folder.
    active_context::sync_active_context(
        {std::nullopt, "ctx2", active_context::ActiveContextTransitionReason::SetActive});
    outcome = ask(tab, {cef::kFileDialogSave, "", "x.bin", {}, {}, {}});
    EXPECT_TRUE(outcome.handled);
    ASSERT_EQ(m_scripted->asked().size(), 1u);
    EXPECT_EQ(m_scripted->asked()[0].dialog.directory(), local("ctx2/Downloads"));
    EXPECT_EQ(m_events.take(), (Strings{notice("free", true), notice("free", false)}));
}

TEST_F(PageDialogs, AStartFolderThatCannotBeMadeLeavesTheEnginesDialog) {
    const auto tab = open_tab("a");
    std::filesystem::create_directories(local(""));
    // A regular file takes the name the start folder needs, which makes creating the folder fail.
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the page asks.
    std::ofstream(local("ctx1")) << "a file in the folder's place";
    (void)m_app->take_log(log_target);
    const auto outcome = ask(tab, {cef::kFileDialogOpen, "", "", {}, {}, {}});
    EXPECT_FALSE(outcome.handled);
    EXPECT_EQ(m_app->take_log(log_target), Strings{"DEBUG BrowserDialogHandler::on_file_dialog: cannot create '" +
                                                   local("ctx1").string() + "': File exists"});
    // No chooser opened, so there must not be an open notice either: one without its close would
    // leave a listener waiting.
    EXPECT_EQ(m_events.take(), Strings{});
}

TEST_F(PageDialogs, ATemporaryAgentTabGetsNoPanel) {
    // The tab is given "ctx1", so a refusal cannot come from a missing context; it has to come
    // from the kind of tab.
    ASSERT_TRUE(store::create_agent_read_tab(testing::test_tabs(), "agent-read:1", "https://a.test/",
                                             {"p1", std::string("ctx1")}, std::nullopt, {0, 0, 300, 200}));
    settle();
    const auto tab = m_engine->browser_ids().back();
    (void)m_app->take_log(log_target);
    const auto outcome = ask(tab, {cef::kFileDialogOpen, "", "", {}, {}, {}});
    // Handled and cancelled together mean that the page gets its answer at once and the engine
    // does not fall back to a dialog of its own.
    EXPECT_TRUE(outcome.handled);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(m_app->take_log(log_target),
              Strings{"DEBUG BrowserDialogHandler::on_file_dialog: denied for temporary agent tab 'agent-read:1'"});
    EXPECT_EQ(m_events.take(), Strings{});
    EXPECT_EQ(m_scripted->asked().size(), 0u);
}

TEST_F(PageDialogs, MissingParametersLeaveTheEnginesDialog) {
    auto shared = std::make_shared<tab::SharedId>("a");
    const auto record = services::installed();
    // The handler is built directly, because a request through the model engine would not arrive
    // with null arguments.
    auto handler = cef::make_ref<BrowserDialogHandler>(shared, record->tabs, record->downloads);
    (void)m_app->take_log(log_target);
    // Returning false leaves the dialog to the engine.
    EXPECT_FALSE(handler->on_file_dialog(nullptr, 0, "", "", {}, {}, {}, nullptr));
    EXPECT_EQ(m_app->take_log(log_target), Strings{"ERROR BrowserDialogHandler::on_file_dialog: missing parameters"});
}

// The first portal is scripted to crash in the middle of a dialog, the second to answer. One
// failed chooser must not spoil the next, which comes from another tab in another context.
TEST_F(PageDialogs, ThroughThePortalTheTabsOfTwoContextsAndAPortalThatDies) {
    if (!fd::testing::TestPortal::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto portal = fd::testing::TestPortal::start({"crash"});
    ASSERT_TRUE(portal) << portal.error().message();
    fd::testing::SessionBusScope bus((*portal)->bus_address());
    // Takes the place of the scripted backend from SetUp. Its limit of 5 s is not what ends the
    // first dialog, since the crash does that.
    fd::install_backend(fd::portal_backend(std::chrono::seconds(5)));
    const auto a = open_tab("a");
    auto outcome = ask(a, {cef::kFileDialogOpen, "", "", {}, {".csv"}, {}});
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(m_events.take(), (Strings{notice("a", true), notice("a", false)}));

    // A new portal; another tab's dialog works.
    auto second = fd::testing::TestPortal::start({"/srv/data/table.csv"});
    ASSERT_TRUE(second) << second.error().message();
    // Points the session bus at the second portal while the first scope is still alive. The
    // backend is not installed again, so it has to find the new bus by itself.
    fd::testing::SessionBusScope bus2((*second)->bus_address());
    const auto b = open_tab("b", "ctx2");
    outcome = ask(b, {cef::kFileDialogOpen, "", "", {}, {".csv"}, {}});
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.paths, Strings{"/srv/data/table.csv"});
    EXPECT_EQ(m_events.take(), (Strings{notice("b", true), notice("b", false)}));
    const auto calls = (*second)->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["current_folder"], local("ctx2").string());
    // On the bus a filter is a name with a list of pairs. The bare extension "csv" becomes the
    // pattern "*.csv", while "*" goes out unchanged.
    EXPECT_EQ(calls[0]["filters"], Json::parse(R"([["Supported files",[[0,"*.csv"]]],["All files",[[0,"*"]]]])"));
}

TEST_F(PageDialogs, PickCsvFileStartsInDocumentsWithItsFiltersAndTheNoticesOfItsLabel) {
    m_scripted->push(Paths{"/home/me/Documents/pw.csv"});
    auto window = m_app->app().window("main");
    ASSERT_TRUE(window);
    std::optional<std::filesystem::path> picked;
    // The call returns the choice itself, so it runs on a worker thread. Joining before picked is
    // read makes the write visible here and keeps the captured references valid.
    std::thread worker([&] { picked = pick_csv_file(m_app->app(), *window, "passwords-csv"); });
    worker.join();
    EXPECT_EQ(picked, std::filesystem::path("/home/me/Documents/pw.csv"));
    settle();
    EXPECT_EQ(m_events.take(), (Strings{notice("passwords-csv", true), notice("passwords-csv", false)}));
    const auto asked = m_scripted->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pick, fd::Pick::one_file);
    // This chooser belongs to no tab: it starts in Documents under HOME, not in a context's
    // folder, and its notices carry the caller's label as the tab id.
    EXPECT_EQ(asked[0].dialog.directory(), m_folder.path() / "Documents");
    EXPECT_EQ(asked[0].dialog.filters(), (std::vector<fd::Filter>{{"CSV", {"csv"}}, {"All files", {"*"}}}));

    // A cancel gives nothing, with the notices all the same.
    std::thread again([&] { picked = pick_csv_file(m_app->app(), *window, "passwords-csv"); });
    again.join();
    // picked still held the first path, so an empty value here proves that the cancel was returned
    // and not merely left unassigned.
    EXPECT_EQ(picked, std::nullopt);
    settle();
    EXPECT_EQ(m_events.take(), (Strings{notice("passwords-csv", true), notice("passwords-csv", false)}));
}

}  // namespace
}  // namespace bc::plugins::browser::dialogs

// file chooser reliability: the portal missing, never answering or dying
namespace bc::plugins::browser::dialogs {
namespace {

// Polls `done` for at most 10 s.
template <class F>
bool dialogs_eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling, not timing
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return done();
}

// Threads of the blocking pool that are running something now. A chooser still waiting for its
// portal would be counted here.
std::size_t busy_blocking_threads() {
    const auto stats = runtime::Runtime::current().blocking_stats();
    return stats.threads - stats.idle;
}

TEST_F(PageDialogs, APortalMissingNeverAnsweringOrDyingCancelsWithPairedNoticesAndLeavesNoThreadWaiting) {
    if (!fd::testing::TestPortal::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    const auto tab = open_tab("a");
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        bool with_portal;
        std::string log;  // the chooser's line
    };
    // Three ways to get no answer, told apart by the log line alone: the page sees the same cancel
    // and the same pair of notices in all of them.
    const std::vector<Case> cases = {
        {"no portal on the bus", {}, false, "INFO file_dialog: no file chooser ("},
        {"never answers", {"never"}, true, "WARN file_dialog: the file chooser did not answer in time; cancelled"},
        {"dies mid-dialog", {"crash"}, true, "WARN file_dialog: the file chooser left the bus; cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With with_portal false the bus itself still runs, so the first case tests a bus without
        // a chooser and not a missing bus.
        auto portal = fd::testing::TestPortal::start(c.answers, c.with_portal);
        ASSERT_TRUE(portal) << portal.error().message();
        fd::testing::SessionBusScope bus((*portal)->bus_address());
        // A limit of 600 ms lets the silent portal time out well within the five seconds that ask
        // waits.
        fd::install_backend(fd::portal_backend(std::chrono::milliseconds(600)));
        (void)m_app->take_log(fd::log_target);
        const auto outcome = ask(tab, {cef::kFileDialogOpen, "", "", {}, {}, {}});
        EXPECT_TRUE(outcome.handled);
        EXPECT_TRUE(outcome.answered);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_EQ(m_events.take(), (Strings{notice("a", true), notice("a", false)}));
        const auto lines = m_app->take_log(fd::log_target);
        ASSERT_EQ(lines.size(), 1u);
        // Tests for a prefix: rfind from position 0 can only match at the start. The first case's
        // line goes on after the bracket with a reason that is not compared.
        EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
        // Polled because the worker may go idle slightly later than the page gets its answer.
        EXPECT_TRUE(dialogs_eventually([] { return busy_blocking_threads() == 0; }));
    }
}

TEST_F(PageDialogs, AChooserThatNeverAnswersLeavesAnotherTabsDialogAlone) {
    if (!fd::testing::TestPortal::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto portal = fd::testing::TestPortal::start({"never", "/srv/b.txt"});
    ASSERT_TRUE(portal) << portal.error().message();
    fd::testing::SessionBusScope bus((*portal)->bus_address());
    // Three seconds leave room for the second tab's whole dialog while the first is still open,
    // and still end the first one within the polling limit.
    fd::install_backend(fd::portal_backend(std::chrono::milliseconds(3000)));
    const auto a = open_tab("a");
    const auto b = open_tab("b", "ctx2");
    // Opened without ask, which would wait for the answer and so keep the second tab from asking
    // in the meantime.
    const auto first = m_app->on_main([&] {
        return m_engine->open_file_dialog(a, {cef::kFileDialogOpen, "", "", {}, {}, {}});
    });
    ASSERT_TRUE(first);
    // b asks once the portal holds a's call.
    ASSERT_TRUE(dialogs_eventually([&] { return (*portal)->calls().size() == 1; }));
    const auto second = ask(b, {cef::kFileDialogOpen, "", "", {}, {}, {}});
    EXPECT_EQ(second.paths, Strings{"/srv/b.txt"});
    // The second tab is done while the first still waits, so the two choosers do not queue behind
    // each other.
    EXPECT_FALSE(m_engine->file_dialog_outcome(*first).answered);
    // The late answer needs the application's pending work to run, hence the settle in each round.
    ASSERT_TRUE(dialogs_eventually([&] {
        settle();
        return m_engine->file_dialog_outcome(*first).answered;
    }));
    EXPECT_TRUE(m_engine->file_dialog_outcome(*first).cancelled);
    // The order shows the overlap: a opens, b opens and closes, and a closes last, when its time
    // runs out.
    EXPECT_EQ(m_events.take(), (Strings{notice("a", true), notice("b", true), notice("b", false), notice("a", false)}));
}

}  // namespace
}  // namespace bc::plugins::browser::dialogs
