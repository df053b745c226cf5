// A tab's requests, links, keys, permissions and external URLs, through its
// real client on the model engine, on a running application; external URLs
// go to Debian's xdg-open with a recording BROWSER.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lib/dispatch/dispatcher.hpp"
#include "util/log_capture.hpp"
#include "platform/cef/external_launch.hpp"
#include "plugins/browser/tabs/client.hpp"
#include "plugins/browser/dialogs/external_protocol.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/tabs/request.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using cef::WindowOpenDisposition;

using testing::tab_args;

// Gives an empty string when the file cannot be opened. launched() relies on that: until the first
// launch the arguments file does not exist, and this reads as no launches.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Calls the classifier directly, without an engine. The false rows name each of the fourteen
// schemes once, plus two texts that have no colon at all.
TEST(ExternalUrl, EverySchemeButTheBrowsersOwnFourteenIsExternal) {
    struct Case {
        std::string url;
        bool external;
    };
    // The upper-case and mixed-case rows pin that case is ignored, and "httpx" that the whole
    // scheme is compared and not its start. ":x" has a colon with nothing before it and counts as
    // external, while "x" and the empty text have no scheme and do not.
    const std::vector<Case> cases = {
        {"mailto:x", true},
        {"MAILTO:x", true},
        {"tel:1", true},
        {"web+app:x", true},
        {":x", true},
        {"x", false},
        {"", false},
        {"HTTPS://A.test/", false},
        {"about:blank", false},
        {"blob:https://a/1", false},
        {"chrome://gpu", false},
        {"chrome-extension://id/p", false},
        {"chrome-untrusted://x", false},
        {"data:,x", false},
        {"devtools://x", false},
        {"file:///etc", false},
        {"filesystem:x", false},
        {"http://a", false},
        {"JavaScript:1", false},
        {"ws://a", false},
        {"wss://a", false},
        {"view-source:http://a", true},
        {"httpx://a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(external_protocol::is_external_url(c.url), c.external);
    }
}

TEST(NewTabScheme, OnlyWebPagesBlobsAndTheBlankPageReachTheFrontEnd) {
    struct Case {
        std::string url;
        std::optional<std::string> refused;
    };
    // "about:blank" passes only as the exact text, so a fragment behind it is enough to be
    // refused. "view-source" is refused by this function too, although on_open_urlfrom_tab finds
    // it external first and never asks about it here.
    const std::vector<Case> cases = {
        {"https://a.test/", std::nullopt},
        {"HTTP://a.test/", std::nullopt},
        {"blob:https://a/1", std::nullopt},
        {"about:blank", std::nullopt},
        {"about:blank#x", "about"},
        {"about:srcdoc", "about"},
        {"file:///etc/passwd", "file"},
        {"chrome://settings", "chrome"},
        {"devtools://devtools/x", "devtools"},
        {"view-source:https://a/", "view-source"},
        {"DATA:text/html,x", "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(request::refused_new_tab_scheme(c.url), c.refused);
    }
}

// Runs a whole application on the model engine. A test acts on the engine through on_main, settles
// the queued work, then compares the events, the log lines and the URLs the desktop opener really
// received. Taking events or log lines empties them, so each step is compared with its own output
// only.
class TabRequestsTest : public ::testing::Test {
protected:
    // The recorders listen and the engine is installed before any test opens a tab, so the first
    // events of a tab are already caught.
    void SetUp() override {
        testing::reset_tab_core();
        auto options = testing::tab_app_options();
        options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
        m_app.emplace(std::move(options));
        m_events.listen(m_app->app(), {"open-new-tab-event", "external-protocol-event", "address-change-event"});
        m_page_events.listen(m_app->app(), {"end-load-event", "error-loading-event", "browser-loading-event",
                                            "browser-title-event", "nav-state-event", "address-change-event"});
        // The registry and the launch limit both follow the application's clock. A test can
        // therefore step over the one-second launch window with m_app->advance instead of waiting
        // for it.
        testing::test_tabs().set_clock(m_app->app().clock());
        external_protocol::testing::set_clock(m_app->app().clock());
        m_engine = cef::model::ModelEngine::on_shell(m_app->app());
        m_engine->set_external_protocols(true);
        ASSERT_TRUE(cef::install_engine(m_engine));
        // The desktop's real opener, in its generic mode, hands every URL to
        // $BROWSER: a script that writes down its arguments.
        m_stub = m_folder.path() / "browser.sh";
        m_args = m_folder.path() / "args";
        // Each argument is appended as a line of its own, so a URL split at a space would show up
        // as two lines. The stream is a temporary: the script is written out and closed at the end
        // of this statement, before anything can run it.
        std::ofstream(m_stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_args.native()
                              << "'; done\n";
        // Adds the execute permission, without which the opener could not start the script.
        std::filesystem::permissions(m_stub, std::filesystem::perms::owner_all);
        ::setenv("BROWSER", m_stub.c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The default setting stands for the desktop's own opener; a test that wants another
        // program sets it itself.
        cef::set_external_opener({});
        // The hook can be called off the test's thread, so the reasons are added under the mutex
        // and read under it as well.
        client::set_exit_request([this](const platform::shell::AppHandle&, std::string_view reason) {
            std::lock_guard lock(m_exit_mutex);
            m_exit_reasons.emplace_back(reason);
        });
    }

    // The exit hook goes first because it captures this fixture, and because the windows closed
    // below must not add reasons. Running openers are waited for while the application still
    // exists to take their reports.
    void TearDown() override {
        client::set_exit_request(nullptr);
        wait_for_launches();
        // Closes whatever the test left open. The browser count after it must then be zero, or a
        // browser has outlived its tab.
        for (const auto& id : testing::test_tabs().ids()) (void)store::close_tab(testing::test_tabs(), id);
        settle();
        EXPECT_EQ(m_engine->counts().browsers, 0u);
        testing::end_tab_core(m_app, *m_engine);
        // Each handler the engine asked for is gone with its tab.
        EXPECT_EQ(live_tab_handlers(), 0u);
        // The launch limit still holds the clock of the application that has just ended, so it is
        // taken away before the next test.
        external_protocol::testing::set_clock(nullptr);
        cef::set_external_opener({});
    }

    void settle() { testing::settle_tab_work(*m_app); }
    // Opens the tab through the front end's command and returns the engine's id of the newest
    // browser, read as the last one listed. Settling comes first because the browser is made by
    // queued work. 0 means that no browser exists.
    std::int32_t open_tab(const std::string& id, const std::string& url, Json extra = Json::object()) {
        EXPECT_EQ(m_app->invoke("create_browser_tab", tab_args(id, url, std::move(extra))).value, Json(true));
        settle();
        const auto ids = m_engine->browser_ids();
        return ids.empty() ? 0 : ids.back();
    }
    // Goes to the store directly instead of through the command. There is no fallback value here:
    // back() needs at least one browser, so the tab must really have been created.
    std::int32_t open_agent_tab(const std::string& id, const std::string& url) {
        EXPECT_TRUE(store::create_agent_read_tab(testing::test_tabs(), id, url, {"p1", std::nullopt}, std::nullopt,
                                                 {0, 0, 800, 600}));
        settle();
        return m_engine->browser_ids().back();
    }
    // The openers started so far have ended and their reports were delivered.
    void wait_for_launches() {
        // Openers are real processes that the manual clock cannot hurry, so this polls in real
        // time, 2000 times 5 ms or about ten seconds at the most. The settle at the end delivers
        // the reports they queued.
        for (int i = 0; i < 2000 && cef::external_launches_running() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(cef::external_launches_running(), 0u);
        settle();
    }
    // Reads the whole file again on each call and nothing empties it, so the lines add up over a
    // test. Callers compare the full list or the growth since an earlier call.
    std::vector<std::string> launched() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(m_args));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> exit_reasons() {
        std::lock_guard lock(m_exit_mutex);
        return m_exit_reasons;
    }

    paths::testing::TempFolder m_folder;
    std::filesystem::path m_stub;
    std::filesystem::path m_args;
    // Filled in SetUp and given up in TearDown, so the application lives exactly as long as one
    // test's body needs it.
    std::optional<platform::shell::testing::RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    // Hears what becomes of links, while the other recorder hears the steps of page loads. Both
    // hear address changes, so opening a tab leaves entries in each.
    testing::TabEventRecorder m_events;
    testing::TabEventRecorder m_page_events;
    // Guards m_exit_reasons. It is not recursive, so exit_reasons() must not be called while it is
    // held.
    std::mutex m_exit_mutex;
    std::vector<std::string> m_exit_reasons;
};

TEST_F(TabRequestsTest, LinksForNewTabsBecomeEventsAndTheEngineOpensNothing) {
    const auto browser = open_tab("a", "https://a.test/");
    // Drops the address change that came from opening the tab, so the first case starts from an
    // empty list.
    m_events.take();
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::request");
    struct Case {
        std::string url;
        WindowOpenDisposition disposition;
        std::string event;  // empty: none
        std::string log;    // empty: none
    };
    const std::string presentation = R"({"origin":"https://a.test","encodedTail":"/x","readableTail":"/x"})";
    // One URL under three dispositions shows that only the foreground tab and the new window set
    // open_now. The blank page is passed on with a null presentation, and each refused scheme
    // gives a warning that names the scheme and not the URL.
    const std::vector<Case> cases = {
        {"https://a.test/x", WindowOpenDisposition::new_foreground_tab,
         R"(open-new-tab-event {"status":"ok","data":{"id_from":"a","url":"https://a.test/x","open_now":true,"presentation":)" +
             presentation + "}}",
         ""},
        {"https://a.test/x", WindowOpenDisposition::new_background_tab,
         R"(open-new-tab-event {"status":"ok","data":{"id_from":"a","url":"https://a.test/x","open_now":false,"presentation":)" +
             presentation + "}}",
         ""},
        {"https://a.test/x", WindowOpenDisposition::new_window,
         R"(open-new-tab-event {"status":"ok","data":{"id_from":"a","url":"https://a.test/x","open_now":true,"presentation":)" +
             presentation + "}}",
         ""},
        {"about:blank", WindowOpenDisposition::new_foreground_tab,
         R"(open-new-tab-event {"status":"ok","data":{"id_from":"a","url":"about:blank","open_now":true,"presentation":null}})",
         ""},
        {"file:///etc/passwd", WindowOpenDisposition::new_foreground_tab, "",
         "WARN BrowserRequestHandler::on_open_urlfrom_tab: tab 'a': refusing to open a 'file' url in a new tab"},
        {"chrome://settings", WindowOpenDisposition::new_background_tab, "",
         "WARN BrowserRequestHandler::on_open_urlfrom_tab: tab 'a': refusing to open a 'chrome' url in a new tab"},
        {"data:text/html,<b>x</b>", WindowOpenDisposition::new_window, "",
         "WARN BrowserRequestHandler::on_open_urlfrom_tab: tab 'a': refusing to open a 'data' url in a new tab"},
    };
    const auto browsers = m_engine->browser_ids().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The answer is true for refused links as well: it tells the engine that the link is dealt
        // with, not that a tab will open.
        EXPECT_EQ(m_app->on_main([&] { return m_engine->open_link(browser, 0, c.url, c.disposition, true); }), true);
        settle();
        EXPECT_EQ(m_events.take(), c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
        EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::request"),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    }
    EXPECT_EQ(m_engine->browser_ids().size(), browsers);
    // External links are followed by running a script in their frame. None ran here, so no case in
    // the table took that route.
    EXPECT_EQ(m_engine->scripts_run(browser), std::vector<cef::model::ScriptRun>{});
}

TEST_F(TabRequestsTest, AnExternalLinkIsFollowedByItsFrameAndHandedToTheDesktopOnce) {
    const auto browser = open_tab("a", "https://a.test/");
    m_events.take();
    // Quotes, spaces and a semicolon stay one argument.
    const std::string url = R"(MAILTO:a b;"c"@x.test)";
    // The URL takes the whole path: the link handler sends it back to its frame, the navigation
    // there asks the protocol question, admit_launch allows it, and the opener starts the
    // recording script.
    EXPECT_EQ(m_app->on_main([&] {
        return m_engine->open_link(browser, 0, url, WindowOpenDisposition::new_foreground_tab, true);
    }),
              true);
    settle();
    wait_for_launches();
    const auto main_frame =
        m_app->on_main([&] { return testing::test_tabs().tab_browser("a")->main_frame()->identifier(); });
    // The quotes are escaped for the JavaScript string here, while the opener below receives the
    // URL without the backslashes. The upper-case scheme is kept as the page wrote it.
    EXPECT_EQ(
        m_engine->scripts_run(browser),
        (std::vector<cef::model::ScriptRun>{{main_frame, R"(location.href = "MAILTO:a b;\"c\"@x.test";)", "", 0}}));
    // A single line proves two things at once: one launch, and one argument. A split at a space
    // would have given more lines.
    EXPECT_EQ(launched(), std::vector<std::string>{url});
    EXPECT_EQ(m_events.take(), std::vector<std::string>{R"(external-protocol-event "MAILTO:a b;\"c\"@x.test")"});
    // The page stays where it was.
    EXPECT_EQ(m_engine->history(browser), std::vector<std::string>{"https://a.test/"});
}

TEST_F(TabRequestsTest, TheDesktopGetsAtMostOneUrlPerTabASecondAndNeverAMalformedOne) {
    const auto a = open_tab("a", "https://a.test/");
    const auto b = open_tab("b", "https://b.test/");
    m_events.take();
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::external_protocol");
    // The disposition is that of a new window, so each click enters through on_open_urlfrom_tab
    // and reaches the launch check by way of the frame.
    const auto navigate = [&](std::int32_t browser, const std::string& url) {
        m_app->on_main([&] { m_engine->open_link(browser, 0, url, WindowOpenDisposition::new_window, true); });
    };
    // 50 clicks within the same second: one launch and one warning.
    for (int i = 0; i < 50; ++i) navigate(a, "tel:" + std::to_string(i));
    settle();
    wait_for_launches();
    // "tel:0" takes the tab's second, "tel:1" is dropped with the warning, and "tel:2" to "tel:49"
    // are dropped in silence.
    EXPECT_EQ(launched(), std::vector<std::string>{"tel:0"});
    EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::external_protocol"),
              std::vector<std::string>{"WARN admit_launch: tab 'a': more than one launch a second, dropping 'tel:1'"});
    // Another tab has its own second.
    navigate(b, "web+app:x");
    settle();
    wait_for_launches();
    // The clock has not moved since the first click, so this launch can only come from a limit
    // kept for each tab.
    EXPECT_EQ(launched(), (std::vector<std::string>{"tel:0", "web+app:x"}));

    // Gives tab "a" a new second. The loop below does not advance again, so "mailto:ok" at its end
    // also shows that the six refusals before it did not use that second up.
    m_app->advance(std::chrono::seconds(1));
    struct Case {
        std::string url;
        bool launches;
    };
    // The refused rows hold a carriage return, a newline, a NUL, a DEL, a scheme that starts with
    // a digit and a URL of over two megabytes. The NUL row passes its length of 10, because a
    // plain literal would end at the NUL and test "mailto:a" instead.
    const std::vector<Case> cases = {
        {"mailto:a\rb", false},  {"mailto:a\nBcc: c", false}, {std::string("mailto:a\0b", 10), false},
        {"mailto:a\x7f", false}, {"1tel:2", false},           {"mailto:" + std::string(2 * 1024 * 1024, 'a'), false},
        {"mailto:ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 20));
        // The file still holds the launches from before the loop, so the growth is checked and not
        // the size.
        const auto before = launched().size();
        // The page's own navigation asks the protocol question.
        m_app->on_main([&] { testing::test_tabs().tab_browser("a")->main_frame()->load_url(c.url); });
        settle();
        wait_for_launches();
        EXPECT_EQ(launched().size(), before + (c.launches ? 1 : 0));
        EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::external_protocol"),
                  c.launches ? std::vector<std::string>{}
                             : std::vector<std::string>{"WARN admit_launch: tab 'a': refusing a malformed url"});
    }
    // The events follow the launches one to one: a URL that was dropped or refused is not reported
    // to the front end as launched.
    EXPECT_EQ(m_events.take(),
              (std::vector<std::string>{R"(external-protocol-event "tel:0")", R"(external-protocol-event "web+app:x")",
                                        R"(external-protocol-event "mailto:ok")"}));
}

// Where the desktop sends the application's own scheme back to it, a page
// could drive the running instance: such links never reach the opener.
TEST_F(TabRequestsTest, TheApplicationsOwnSchemeNeverReachesTheDesktopAndMailStillDoes) {
    const auto a = open_tab("a", "https://a.test/");
    m_events.take();
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::external_protocol");
    const std::string log = "brindlecourt_lib::plugins::browser::external_protocol";
    struct Case {
        std::string url;
        bool by_link;  // a link for a new window, else the page's own navigation
        std::string warning;
    };
    // The rows vary the case, leave out the slashes, and put a control character and a quote into
    // the log text: U+0085 is escaped and the quote is not. The last URL has 24 bytes before its
    // 4000 letters, so a cut at 256 leaves 232 of them, followed by the full size of 4024 bytes.
    const std::vector<Case> cases = {
        {"brindlecourt://open?url=https%3A%2F%2Fevil.test%2F", false,
         R"(WARN admit_launch: tab 'a': refusing a link of the application's own scheme: 'brindlecourt://open?url=https%3A%2F%2Fevil.test%2F')"},
        {"BrindleCourt://exit", true,
         R"(WARN admit_launch: tab 'a': refusing a link of the application's own scheme: 'BrindleCourt://exit')"},
        {"brindlecourt:open?url=x\xC2\x85\"y", false,
         R"(WARN admit_launch: tab 'a': refusing a link of the application's own scheme: 'brindlecourt:open?url=x\u{85}"y')"},
        {"brindlecourt://open?url=" + std::string(4000, 'a'), true,
         R"(WARN admit_launch: tab 'a': refusing a link of the application's own scheme: 'brindlecourt://open?url=)" +
             std::string(256 - 24, 'a') + "\xE2\x80\xA6 (4024 bytes)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        // These warnings are also held to one a second for the tab, as the end of this test shows,
        // so each case needs a second of its own to be logged.
        m_app->advance(std::chrono::seconds(1));
        // The two routes, a link for a new window and the page's own navigation, must end at the
        // same refusal.
        if (c.by_link) {
            m_app->on_main([&] { m_engine->open_link(a, 0, c.url, WindowOpenDisposition::new_window, true); });
        } else {
            m_app->on_main([&] { testing::test_tabs().tab_browser("a")->main_frame()->load_url(c.url); });
        }
        settle();
        wait_for_launches();
        EXPECT_EQ(m_app->take_log(log), std::vector<std::string>{c.warning});
    }
    // A page that keeps trying within one second: one line, and the tab's
    // second is still its own for a mail link.
    m_app->advance(std::chrono::seconds(1));
    for (int i = 0; i < 50; ++i) {
        m_app->on_main([&] {
            testing::test_tabs().tab_browser("a")->main_frame()->load_url("brindlecourt://exit/" + std::to_string(i));
        });
    }
    // Sent in the same second as the fifty refused links and still launched, since a refusal does
    // not count as a launch.
    m_app->on_main([&] { testing::test_tabs().tab_browser("a")->main_frame()->load_url("mailto:x@a.test"); });
    settle();
    wait_for_launches();
    EXPECT_EQ(
        m_app->take_log(log),
        std::vector<std::string>{
            R"(WARN admit_launch: tab 'a': refusing a link of the application's own scheme: 'brindlecourt://exit/0')"});
    // The file covers the whole test, so neither the four cases nor the fifty tries ever reached
    // the opener.
    EXPECT_EQ(launched(), std::vector<std::string>{"mailto:x@a.test"});
    EXPECT_EQ(m_events.take(), std::vector<std::string>{R"(external-protocol-event "mailto:x@a.test")"});
}

TEST_F(TabRequestsTest, AnOpenerThatCannotStartOrFailsIsSaidInWordsAndAHangingOneIsNoReport) {
    const auto browser = open_tab("a", "https://a.test/");
    // The fixture does not listen for the failure report, so this test adds it to the recorder.
    m_events.listen(m_app->app(), {"external-protocol-failed-event"});
    m_events.take();
    struct Case {
        std::string program;
        std::string warning;
        std::vector<std::string> events;
    };
    // Debian's xdg-open, with nothing set up for the scheme, exits with 3.
    const auto nothing_set_up = m_folder.path() / "no-handler.sh";
    std::ofstream(nothing_set_up) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(nothing_set_up, std::filesystem::perms::owner_all);
    // Three failures get three sentences: a program that cannot be started, exit code 3, which the
    // message ties to the link's scheme, and another nonzero exit code, for which only a general
    // sentence is left.
    std::vector<Case> cases = {
        {"/nonexistent/xdg-open",
         "WARN external protocol: 'mailto:x' not opened: Nothing on this computer opens links and files: xdg-open "
         "cannot be started",
         {R"(external-protocol-failed-event "Nothing on this computer opens links and files: xdg-open cannot be started")"}},
        {nothing_set_up.native(),
         "WARN external protocol: 'mailto:x' not opened: No application is set up for mailto: links",
         {R"(external-protocol-failed-event "No application is set up for mailto: links")"}},
        {"/bin/false",
         "WARN external protocol: 'mailto:x' not opened: The desktop could not open it",
         {R"(external-protocol-failed-event "The desktop could not open it")"}},
    };
    // An opener that hangs is left to the reaper after its wait.
    const auto hanging = m_folder.path() / "hanging.sh";
    // Two seconds is well past the 200 ms wait set below and well within the ten seconds that
    // wait_for_launches allows, so the process is gone before the test ends.
    std::ofstream(hanging) << "#!/bin/sh\nsleep 2\n";
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    cases.push_back(
        {hanging.native(),
         "WARN external protocol: 'mailto:x' not reported: " + hanging.native() + " still runs after 200 ms",
         {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // All cases use one tab, so without a new second the launch limit would drop every one
        // after the first.
        m_app->advance(std::chrono::seconds(1));
        cef::set_external_opener({c.program, std::chrono::milliseconds(200)});
        m_app->on_main([&] { m_engine->open_link(browser, 0, "mailto:x", WindowOpenDisposition::new_window, true); });
        settle();
        wait_for_launches();
        EXPECT_EQ(m_app->take_log("brindlecourt_lib::platform::cef::external_launch"),
                  std::vector<std::string>{c.warning});
        // The hanging opener expects no event: whether it will succeed is not known, so only the
        // log mentions it.
        EXPECT_EQ(m_events.take(), c.events);
    }
}

TEST_F(TabRequestsTest, TheUserAgentGoesOnEveryRequestAndAgentReadTabsSkipHeavyResources) {
    using T = cef::ResourceType;
    cef::model::LoadPlan plan;
    // Of these nine types an agent-read tab loads three: the script, the stylesheet and the xhr.
    plan.resources = {{"https://r.test/s.js", T::script},
                      {"https://r.test/c.css", T::stylesheet},
                      {"https://r.test/i.png", T::image},
                      {"https://r.test/f.woff", T::font_resource},
                      {"https://r.test/v.mp4", T::media},
                      {"https://r.test/n", T::prefetch},
                      {"https://r.test/favicon.ico", T::favicon},
                      {"https://r.test/b", T::ping},
                      {"https://r.test/x", T::xhr}};
    m_engine->script_load("https://r.test/", plan);
    // Only this tab is given a user agent. The agent-read tab has none, so its requests must carry
    // the engine's own.
    const auto with_agent = open_tab("ua", "https://r.test/", {{"userAgent", "Brindle/1 (test)"}});
    const auto agent_read = open_agent_tab("agent-read:1", "https://r.test/");
    // The list is written out again because the handler's own is local to its source file. A type
    // added there or here alone makes the comparison fail.
    const auto heavy = [](T t) {
        return t == T::image || t == T::font_resource || t == T::media || t == T::prefetch || t == T::favicon ||
               t == T::ping;
    };
    std::vector<cef::model::ResourceRecord> sent_with_agent{
        {"https://r.test/", T::main_frame, true, "Brindle/1 (test)"}};
    std::vector<cef::model::ResourceRecord> agent_read_tab{
        {"https://r.test/", T::main_frame, true, std::string(cef::model::kModelUserAgent)}};
    // A blocked request is still recorded, with false in its third field, so both tabs list the
    // same URLs in the same order and differ only in that flag and the user agent.
    for (const auto& [url, type] : plan.resources) {
        sent_with_agent.push_back({url, type, true, "Brindle/1 (test)"});
        agent_read_tab.push_back({url, type, !heavy(type), std::string(cef::model::kModelUserAgent)});
    }
    EXPECT_EQ(m_engine->resource_requests(with_agent), sent_with_agent);
    EXPECT_EQ(m_engine->resource_requests(agent_read), agent_read_tab);
}

TEST_F(TabRequestsTest, AUserAgentThatCouldInjectAHeaderIsNotKept) {
    struct Case {
        std::string agent;
        std::string sent;
        std::string warning;
    };
    const std::string engine_agent(cef::model::kModelUserAgent);
    // The limit is pinned from both sides: 8192 bytes are kept and 8193 are not. A tab character
    // is refused like the line breaks, while text outside ASCII is sent unchanged. The NUL row
    // gives its length so that the text does not end at the NUL.
    const std::vector<Case> cases = {
        {"A\r\nX-Evil: 1", engine_agent, "WARN create_tab: tab 't0': ignoring a user agent with control characters"},
        {"A\nB", engine_agent, "WARN create_tab: tab 't1': ignoring a user agent with control characters"},
        {std::string("A\0B", 3), engine_agent,
         "WARN create_tab: tab 't2': ignoring a user agent with control characters"},
        {"A\tB", engine_agent, "WARN create_tab: tab 't3': ignoring a user agent with control characters"},
        {std::string(8 * 1024 + 1, 'u'), engine_agent, "WARN create_tab: tab 't4': ignoring an over-long user agent"},
        {std::string(8 * 1024, 'u'), std::string(8 * 1024, 'u'), ""},
        {"Agent/2 \xd0\x96", "Agent/2 \xd0\x96", ""},
    };
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::store");
    // Each case opens a tab under its own id, t0 to t6, because the warning names the tab.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const std::string id = "t" + std::to_string(i);
        const auto browser = open_tab(id, "https://u.test/", {{"userAgent", c.agent}});
        const auto requests = m_engine->resource_requests(browser);
        // Stops here when the count is wrong, since the next line reads the first entry.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].user_agent, c.sent);
        auto log = m_app->take_log("brindlecourt_lib::plugins::browser::store");
        // The store also logs at other levels; only its warnings are compared.
        std::erase_if(log, [](const std::string& line) { return !line.starts_with("WARN"); });
        EXPECT_EQ(log, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

TEST_F(TabRequestsTest, AgentReadTabsOpenNothingLaunchNothingAndGetNoPermission) {
    const auto browser = open_agent_tab("agent-read:1", "https://r.test/");
    const auto plain = open_tab("a", "https://a.test/");
    m_events.take();
    (void)m_app->take_log("brindlecourt_lib::plugins::browser");
    EXPECT_EQ(m_app->on_main([&] {
        return m_engine->open_link(browser, 0, "https://a.test/x", WindowOpenDisposition::new_foreground_tab, true);
    }),
              true);
    // The agent-read check comes before the external one, so this link is blocked in the same
    // place as the web link above and gives the same log line again.
    m_app->on_main(
        [&] { (void)m_engine->open_link(browser, 0, "mailto:x", WindowOpenDisposition::current_tab, true); });
    // A direct navigation does not pass the link handler. It reaches on_protocol_execution, which
    // refuses it there and logs the third line expected below.
    m_app->on_main([&] { testing::test_tabs().tab_browser("agent-read:1")->main_frame()->load_url("mailto:y"); });
    settle();
    wait_for_launches();
    const auto prompt =
        m_app->on_main([&] { return m_engine->show_permission_prompt(browser, "https://r.test", 1u << 5); });
    const auto media = m_app->on_main(
        [&] { return m_engine->request_media_access(browser, "https://r.test", cef::kMediaPermissionVideoCapture); });
    // Both answers are dereferenced next, so the test stops here if the engine gave none.
    ASSERT_TRUE(prompt && media);
    EXPECT_TRUE(prompt->handled);
    EXPECT_EQ(prompt->result, cef::PermissionResult::deny);
    EXPECT_TRUE(media->handled);
    EXPECT_TRUE(media->cancelled);
    // The five lines match the five attempts in order, which shows that each was stopped by its
    // own check and none slipped through in silence.
    EXPECT_EQ(
        m_app->take_log("brindlecourt_lib::plugins::browser"),
        (std::vector<std::string>{
            "DEBUG BrowserRequestHandler::on_open_urlfrom_tab: blocked for temporary agent tab 'agent-read:1'",
            "DEBUG BrowserRequestHandler::on_open_urlfrom_tab: blocked for temporary agent tab 'agent-read:1'",
            "DEBUG BrowserResourceRequestHandler::on_protocol_execution: denied for temporary agent tab 'agent-read:1'",
            "DEBUG BrowserPermissionHandler::on_show_permission_prompt: denied for temporary agent tab 'agent-read:1'",
            "DEBUG BrowserPermissionHandler::on_request_media_access_permission: denied for temporary agent tab "
            "'agent-read:1'"}));
    EXPECT_EQ(launched(), std::vector<std::string>{});
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
    // An ordinary tab asks the person (the prompt waits for the front end);
    // a media request goes on to that prompt.
    const auto plain_prompt =
        m_app->on_main([&] { return m_engine->show_permission_prompt(plain, "https://a.test", 1); });
    const auto plain_media = m_app->on_main(
        [&] { return m_engine->request_media_access(plain, "https://a.test", cef::kMediaPermissionAudioCapture); });
    EXPECT_TRUE(plain_prompt->handled);
    // Handled without a result: the prompt is still open, where the agent-read tab already had its
    // denial.
    EXPECT_EQ(plain_prompt->result, std::nullopt);
    EXPECT_FALSE(plain_media->handled);
}

TEST_F(TabRequestsTest, ControlWNeverReachesThePageAndAsksTheFrontEndToQuit) {
    const auto browser = open_tab("a", "https://a.test/");
    struct Case {
        std::string name;
        cef::KeyEvent key;
        bool reaches_page;
    };
    using K = cef::KeyEventType;
    // The shortcut needs Control, key code 87 and a key press. Shift beside Control makes no
    // difference, but Shift or Command alone is not enough, and the key-up still goes to the page.
    const std::vector<Case> cases = {
        {"Control+W", {K::raw_key_down, cef::kEventFlagControlDown, 87}, false},
        {"Control+Shift+W", {K::raw_key_down, cef::kEventFlagControlDown | cef::kEventFlagShiftDown, 87}, false},
        {"W", {K::raw_key_down, 0, 87}, true},
        {"Shift+W", {K::raw_key_down, cef::kEventFlagShiftDown, 87}, true},
        {"Command+W", {K::raw_key_down, cef::kEventFlagCommandDown, 87}, true},
        {"Control+W key-up", {K::key_up, cef::kEventFlagControlDown, 87}, true},
        {"Control+Q", {K::raw_key_down, cef::kEventFlagControlDown, 81}, true},
    };
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::client");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // press_key returns whether the page received the key, so false means that the handler
        // kept it.
        EXPECT_EQ(m_app->on_main([&] { return m_engine->press_key(browser, c.key); }), c.reaches_page);
        EXPECT_EQ(exit_reasons().size(), c.reaches_page ? 0u : 1u);
        EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::client"),
                  c.reaches_page ? std::vector<std::string>{}
                                 : std::vector<std::string>{
                                       "DEBUG [browser] close shortcut on tab 'a' \u2192 requesting app exit"});
        // Held over both the check and the clear. The reasons are read directly because
        // exit_reasons() would lock the same mutex again.
        std::lock_guard lock(m_exit_mutex);
        if (!c.reaches_page) {
            EXPECT_EQ(m_exit_reasons, std::vector<std::string>{"tab-close-shortcut"});
        }
        m_exit_reasons.clear();
    }
    // Without the exit's hook the key is still kept from the page.
    client::set_exit_request(nullptr);
    // Keeping the key from the page does not depend on anyone taking the exit request.
    EXPECT_EQ(m_app->on_main([&] { return m_engine->press_key(browser, cases[0].key); }), false);
}

TEST_F(TabRequestsTest, AnOutsideCloseAsksTheFrontEndAndKeepsTheWindow) {
    open_tab("a", "https://a.test/");
    // Closes the window itself instead of calling the store's close_tab, the way a close from
    // outside arrives.
    const auto close_window = [&] {
        m_app->on_main([&] {
            if (auto window = testing::test_tabs().tab_window("a")) window->close();
        });
        settle();
    };
    close_window();
    EXPECT_EQ(exit_reasons(), std::vector<std::string>{"external-window-close"});
    // The first close is only a request: with the hook in place both the tab's record and its
    // browser survive it.
    EXPECT_TRUE(testing::test_tabs().tab_exists("a"));
    EXPECT_FALSE(testing::test_tabs().is_browser_closed("a"));
    // Without the hook the outside close ends the browser, as before the
    // application is up.
    client::set_exit_request(nullptr);
    close_window();
    // Still the one reason from the first close, so the second one was not reported to the removed
    // hook.
    EXPECT_EQ(exit_reasons(), std::vector<std::string>{"external-window-close"});
    EXPECT_TRUE(testing::test_tabs().is_browser_closed("a"));
}

TEST_F(TabRequestsTest, TabWindowsHaveNoShadowAndNoAnimation) {
    open_tab("a", "https://a.test/");
    // Looks the window up in the window server by the tab's own handle, so the check reads the
    // settings the server holds for it.
    const auto info = m_app->on_main(
        [&] { return m_app->app().window_server().window(testing::test_tabs().tab_window("a")->window_handle()); });
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->spec.has_shadow);
    EXPECT_EQ(info->spec.animation_behavior, 2);
}

TEST_F(TabRequestsTest, APageThatOnlyMentionsTheInternalMarkerIsAnOrdinaryPage) {
    // The marker stands only in the query of a foreign host. The address must be reported and
    // stored in full, as for any other page.
    open_tab("a", "https://evil.example/?brindlecourt-internal");
    EXPECT_TRUE(m_events.contains(
        R"(address-change-event {"status":"ok","data":{"id":"a","new_url":"https://evil.example/?brindlecourt-internal","presentation":{"origin":"https://evil.example","encodedTail":"/?brindlecourt-internal","readableTail":"/?brindlecourt-internal"}}})"));
    EXPECT_EQ(testing::test_tabs().tab_url("a"), "https://evil.example/?brindlecourt-internal");
}

TEST_F(TabRequestsTest, ACertificateErrorCancelsTheLoadWithoutAPrompt) {
    cef::model::LoadPlan plan;
    // The engine's model raises the certificate error when this URL is loaded.
    plan.certificate_error = -202;
    m_engine->script_load("https://self-signed.test/", plan);
    const auto browser = open_tab("a", "https://self-signed.test/");
    // No request is recorded and no address change is sent, so the tab never shows the URL as a
    // page it has reached.
    EXPECT_EQ(m_engine->resource_requests(browser), std::vector<cef::model::ResourceRecord>{});
    EXPECT_FALSE(m_events.contains(
        R"(address-change-event {"status":"ok","data":{"id":"a","new_url":"https://self-signed.test/","presentation":{"origin":"https://self-signed.test","encodedTail":"/","readableTail":"/"}}})"));
}

TEST_F(TabRequestsTest, EveryLoadStepOfATabBecomesItsEventInOrder) {
    cef::model::LoadPlan page;
    page.title = "T \"quoted\"\nline";
    // The sub-frame must give an end-load-event of its own with is_main_frame false, so that it
    // cannot be taken for the end of the page.
    page.sub_frames = {"https://p.test/ad"};
    page.http_status = 404;
    m_engine->script_load("https://p.test/", page);
    cef::model::LoadPlan failing;
    failing.outcome = cef::model::LoadPlan::Outcome::error;
    m_engine->script_load("https://gone.test/x", failing);
    cef::model::LoadPlan hanging;
    hanging.outcome = cef::model::LoadPlan::Outcome::never_finishes;
    m_engine->script_load("https://slow.test/", hanging);

    // The doubled braces are how fmt writes literal ones. Only the loading and back flags vary in
    // this test; forward and the popup stay false throughout.
    const auto nav = [](bool loading, bool back) {
        return fmt::format(
            R"(nav-state-event {{"status":"ok","data":{{"id":"a","is_loading":{},"can_back":{},"can_forward":false,"popup_open":false}}}})",
            loading, back);
    };
    open_tab("a", "https://p.test/");
    // The title is sent twice, first as the URL and then as the page's own. A 404 still arrives as
    // an end-load-event with its status code, because the server did answer with a page.
    EXPECT_EQ(
        m_page_events.take(),
        (std::vector<std::string>{
            nav(true, false),
            R"(address-change-event {"status":"ok","data":{"id":"a","new_url":"https://p.test/","presentation":{"origin":"https://p.test","encodedTail":"/","readableTail":"/"}}})",
            R"(browser-title-event {"status":"ok","data":{"id":"a","title":"https://p.test/"}})",
            R"(browser-title-event {"status":"ok","data":{"id":"a","title":"T \"quoted\"\nline"}})",
            R"(end-load-event {"status":"ok","data":{"id":"a","url":"https://p.test/ad","status_code":200,"is_main_frame":false}})",
            R"(browser-loading-event {"status":"ok","data":{"id":"a","percent":100.0}})",
            R"(end-load-event {"status":"ok","data":{"id":"a","url":"https://p.test/","status_code":404,"is_main_frame":true}})",
            nav(false, false)}));

    store::navigate_tab(testing::test_tabs(), "a", "https://gone.test/x");
    settle();
    // The failed load gives no address change, title or end of load, and can_back stays false: the
    // failed URL did not become a history entry.
    EXPECT_EQ(
        m_page_events.take(),
        (std::vector<std::string>{
            nav(true, false),
            R"(error-loading-event {"status":"ok","data":{"id":"a","error_text":"net::ERR_NAME_NOT_RESOLVED","failed_url":"https://gone.test/x","is_main_frame":true,"presentation":{"origin":"https://gone.test","encodedTail":"/x","readableTail":"/x"}}})",
            nav(false, false)}));

    // A stopped load ends without an error event.
    store::navigate_tab(testing::test_tabs(), "a", "https://slow.test/");
    settle();
    m_page_events.take();
    // The events of the start are dropped just above, so what follows comes from the stop alone.
    store::stop_load_tab(testing::test_tabs(), "a");
    settle();
    // Going back is possible now, unlike after the failed load: the page that never finished had
    // already taken its place after the first one.
    EXPECT_EQ(m_page_events.take(), std::vector<std::string>{nav(false, true)});
}

TEST_F(TabRequestsTest, ALongOrBrokenTitleIsSentAsJsonAndNeverLogged) {
    const std::string long_title(1024 * 1024, 't');
    cef::model::LoadPlan plan;
    plan.title = long_title;
    m_engine->script_load("https://t.test/long", plan);
    // None of the three bytes is valid UTF-8 here, so each becomes a replacement character of its
    // own, and the expected title has three of them between "a" and "z".
    plan.title = std::string("a\xed\xa0\x80z");  // a lone surrogate, as WTF-8
    m_engine->script_load("https://t.test/broken", plan);
    (void)m_app->take_log("brindlecourt_lib::plugins::browser");
    open_tab("a", "https://t.test/long");
    store::navigate_tab(testing::test_tabs(), "a", "https://t.test/broken");
    settle();
    std::vector<std::string> titles;
    for (const auto& event : m_page_events.take()) {
        // Skips the event's name and the space after it, 20 characters together, which leaves the
        // JSON.
        if (event.starts_with("browser-title-event ")) titles.push_back(event.substr(20));
    }
    EXPECT_EQ(titles,
              (std::vector<std::string>{
                  R"({"status":"ok","data":{"id":"a","title":"https://t.test/long"}})",
                  R"({"status":"ok","data":{"id":"a","title":")" + long_title + R"("}})",
                  R"({"status":"ok","data":{"id":"a","title":"https://t.test/broken"}})",
                  "{\"status\":\"ok\",\"data\":{\"id\":\"a\",\"title\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"}}"}));
    for (const auto& line : m_app->take_log("brindlecourt_lib::plugins::browser")) {
        // Ten letters in a row are enough to catch the title even if a log line had cut it short.
        // The test's URLs hold no such run.
        EXPECT_EQ(line.find("tttttttttt"), std::string::npos) << line.substr(0, 200);
    }
}

// A tab's load, display, request and keyboard handlers act in the
// application of the tab's registry: one given none sends nothing and asks
// no exit, though the process's application handle is set.
TEST_F(TabRequestsTest, ATabsHandlersSendOnlyToTheApplicationOfItsRegistry) {
    struct Case {
        const char* name;
        bool given;
        std::set<std::string> sent;
        std::vector<std::string> exits;
    };
    // Everything the steps below can cause, across both recorders. The tab that has no application
    // must send none of it.
    const std::set<std::string> all = {"address-change-event", "browser-loading-event", "browser-title-event",
                                       "end-load-event",       "nav-state-event",       "open-new-tab-event"};
    for (const auto& c :
         {Case{"given the application", true, all, {"tab-close-shortcut"}}, Case{"given none", false, {}, {}}}) {
        SCOPED_TRACE(c.name);
        m_events.take();
        m_page_events.take();
        // The tab lives in a registry of its own under the id "own", and the flag decides whether
        // that registry is given the application.
        const auto own = testing::open_own_tab(*m_app, c.given);
        settle();
        // Keeps the browser for the rest of the round; its identifier is what the engine calls
        // below need.
        const auto held = own->tab_browser("own");
        ASSERT_TRUE(held);
        const auto browser = held->identifier();
        // The answer to the engine does not depend on the application: no tab is opened in either
        // round.
        EXPECT_EQ(m_app->on_main([&] {
            return m_engine->open_link(browser, 0, "https://own.test/x", WindowOpenDisposition::new_foreground_tab,
                                       true);
        }),
                  true);
        const cef::KeyEvent close_key{cef::KeyEventType::raw_key_down, cef::kEventFlagControlDown, 87};
        // The key is kept from the page in both rounds; only the exit request differs.
        EXPECT_EQ(m_app->on_main([&] { return m_engine->press_key(browser, close_key); }), false);
        settle();
        std::set<std::string> names;
        // Both recorders listen on the process's application, so an event sent there by mistake
        // would appear in the second round.
        for (auto* recorder : {&m_events, &m_page_events}) {
            for (const auto& event : recorder->take()) names.insert(event.substr(0, event.find(' ')));
        }
        EXPECT_EQ(names, c.sent);
        EXPECT_EQ(exit_reasons(), c.exits);
        {
            // The reasons are not emptied by reading, so the second round would otherwise still
            // see those of the first.
            std::lock_guard lock(m_exit_mutex);
            m_exit_reasons.clear();
        }
        // TearDown closes only the tabs of the shared test registry, so this one has to be closed
        // here for the browser count to reach zero.
        testing::close_own_tab(*m_app, *own);
    }
}

// The handlers without the application: each logs what it lacks, sends
// nothing and gives the engine's neutral answer.
TEST(TabHandlersWithoutTheApplication, EachLogsWhatItLacksAndSendsNothing) {
    // Takes away the process's application handle, so that no handle left by an earlier test can
    // hide a missing one.
    platform::shell::testing::clear_global_app_handle();
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logs, log::Level::Trace);
    // The client is built directly, with services that are made but not installed, and no tab "a"
    // is ever registered in them.
    auto client = cef::make_ref<client::BrowserClient>(std::make_shared<tab::SharedId>("a"), services::make_services());
    const auto h = cef::client_handlers(cef::RefPtr<cef::Client>(client));
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string line;
    };
    const std::string target = "brindlecourt_lib::plugins::browser::client ";
    const std::string request_target = "brindlecourt_lib::plugins::browser::request ";
    // The rows with a missing argument also pin the order of the checks: the application is
    // missing there too, yet the line names the argument, which is tested first.
    const std::vector<Case> cases = {
        {"load end without a frame", [&] { h.load->on_load_end(nullptr, nullptr, 200); },
         "ERROR " + target + "BrowserLoadHandler::on_load_end: frame is None"},
        {"load error", [&] { h.load->on_load_error(nullptr, nullptr, -105, "x", "https://a/"); },
         "ERROR " + target + "BrowserLoadHandler::on_load_error: APP_HANDLE is not set"},
        {"loading state", [&] { h.load->on_loading_state_change(nullptr, false, false, false); },
         "ERROR " + target + "BrowserLoadHandler::on_loading_state_change: APP_HANDLE is not set"},
        {"title", [&] { h.display->on_title_change(nullptr, "t"); },
         "ERROR " + target + "BrowserDisplayHandler::on_title_change: APP_HANDLE is not set"},
        {"address without a url", [&] { h.display->on_address_change(nullptr, nullptr, ""); },
         "ERROR " + target + "BrowserDisplayHandler::on_address_change: url is None"},
        {"address", [&] { h.display->on_address_change(nullptr, nullptr, "https://a/"); },
         "ERROR " + target + "BrowserDisplayHandler::on_address_change: APP_HANDLE is not set"},
        {"favicons without a browser", [&] { h.display->on_favicon_urlchange(nullptr, {"https://a/f.ico"}); },
         "ERROR " + target + "BrowserDisplayHandler::on_favicon_urlchange: browser or icon_urls is None"},
        {"progress", [&] { h.display->on_loading_progress_change(nullptr, 0.5); },
         "ERROR " + target + "BrowserDisplayHandler::on_loading_progress_change: APP_HANDLE is not set"},
        {"open url without a target",
         [&] {
             EXPECT_TRUE(
                 h.request->on_open_urlfrom_tab(nullptr, nullptr, "", cef::WindowOpenDisposition::new_window, true));
         },
         "ERROR " + request_target + "BrowserRequestHandler::on_open_urlfrom_tab: target_url is None"},
        {"open url",
         [&] {
             EXPECT_TRUE(h.request->on_open_urlfrom_tab(nullptr, nullptr, "https://a/",
                                                        cef::WindowOpenDisposition::new_window, true));
         },
         "ERROR " + request_target + "BrowserRequestHandler::on_open_urlfrom_tab: APP_HANDLE is not set"},
        {"launched without a url", [&] { h.request->on_external_protocol_launched(nullptr, ""); },
         "ERROR " + request_target + "BrowserRequestHandler::on_external_protocol_launched: url is None"},
        {"launched", [&] { h.request->on_external_protocol_launched(nullptr, "mailto:x"); },
         "ERROR " + request_target + "BrowserRequestHandler::on_external_protocol_launched: APP_HANDLE is not set"},
        {"protocol without the out-value",
         [&] {
             cef::ResourceRequest request;
             request.url = "mailto:x";
             // With no such tab in the registry the resource handler carries no policy. The null
             // out-value is still reported, because it is checked before the policy is looked at.
             h.request->get_resource_request_handler(nullptr, nullptr, "mailto:x", true, false)
                 ->on_protocol_execution(nullptr, nullptr, request, nullptr);
         },
         "ERROR " + request_target +
             "BrowserResourceRequestHandler::on_protocol_execution: allow_os_execution is None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)logs->take();
        // The handlers are called on the test's own thread with null browsers and frames, so each
        // must return before it uses one.
        c.call();
        auto lines = logs->take();
        // Only the handlers' own lines (the frame probe finds no engine here).
        std::erase_if(lines, [&](const std::string& l) {
            return !l.starts_with("ERROR " + target) && !l.starts_with("ERROR " + request_target);
        });
        // Exactly one line is expected: a handler stops at the first thing it lacks.
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    // The shortcut is still kept from the page.
    EXPECT_TRUE(h.keyboard->on_pre_key_event(nullptr, {cef::KeyEventType::raw_key_down, cef::kEventFlagControlDown, 87},
                                             nullptr));
    // Takes the capturing logger away again, so later tests do not write into it.
    log::testing::replace_logger(nullptr, log::Level::Off);
}

}  // namespace
}  // namespace bc::plugins::browser
