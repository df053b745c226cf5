/*
 * Checks the model engine through the cef_* functions and its own scripting calls, mostly by
 * comparing exact sequences of events. Recording handlers, delegates, observers and callbacks each
 * append a line to one shared log. A test acts, pumps the engine so that posted work runs, then
 * takes the log and compares it with what it expects. The fixture gives each test a new engine on
 * a manual clock, and its teardown expects the counts of live objects to be back at zero, so a
 * test must let go of what it made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "runtime/clock.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::model {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// The log has no lock, so its writers must stay on one thread; the tests that start a thread join
// it before they pump again.
struct Log {
    Events events;
    void add(std::string e) { events.push_back(std::move(e)); }
};

// A null frame is tagged "sub", the same as a real sub-frame, so "main" in an event proves that a
// frame was passed.
std::string frame_tag(const RefPtr<Frame>& frame) { return frame && frame->is_main() ? "main" : "sub"; }

class RecordingLifeSpan final : public LifeSpanHandler {
public:
    explicit RecordingLifeSpan(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    // The id in the event lets a test tie the creation and the close to the same browser.
    void on_after_created(const RefPtr<Browser>& b) override {
        m_log->add(fmt::format("after_created {}", b->identifier()));
    }
    void on_before_close(const RefPtr<Browser>& b) override {
        m_log->add(fmt::format("before_close {}", b->identifier()));
    }
    std::shared_ptr<Log> m_log;
};

class RecordingLoad final : public LoadHandler {
public:
    explicit RecordingLoad(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    // fmt writes a bool as true or false, which is the spelling the expected events use.
    void on_loading_state_change(const RefPtr<Browser>&, bool loading, bool back, bool forward) override {
        m_log->add(fmt::format("loading {} back={} forward={}", loading, back, forward));
    }
    void on_load_start(const RefPtr<Browser>&, const RefPtr<Frame>& f, TransitionType) override {
        m_log->add("load_start " + frame_tag(f));
    }
    void on_load_end(const RefPtr<Browser>&, const RefPtr<Frame>& f, int status) override {
        m_log->add(fmt::format("load_end {} {}", frame_tag(f), status));
    }
    void on_load_error(const RefPtr<Browser>&, const RefPtr<Frame>& f, int code, std::string_view,
                       std::string_view url) override {
        m_log->add(fmt::format("load_error {} {} {}", frame_tag(f), code, url));
    }
    std::shared_ptr<Log> m_log;
};

class RecordingDisplay final : public DisplayHandler {
public:
    explicit RecordingDisplay(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    void on_address_change(const RefPtr<Browser>&, const RefPtr<Frame>& f, std::string_view url) override {
        m_log->add(fmt::format("address {} {}", frame_tag(f), url));
    }
    void on_title_change(const RefPtr<Browser>&, std::string_view title) override {
        m_log->add(fmt::format("title {}", title));
    }
    // A finished load reports 1.0, which fmt prints as "1"; the expected lists therefore say
    // "progress 1".
    void on_loading_progress_change(const RefPtr<Browser>&, double p) override {
        m_log->add(fmt::format("progress {}", p));
    }
    void on_favicon_urlchange(const RefPtr<Browser>&, const std::vector<std::string>& icons) override {
        m_log->add(fmt::format("favicons {}", icons.size()));
    }
    std::shared_ptr<Log> m_log;
};

class RecordingClient final : public Client {
public:
    // Members are initialised in the order of their declaration, so the three handlers copy the
    // pointer before m_log, declared last, takes it by move. Declaring m_log above them would
    // leave the handlers with a null log.
    explicit RecordingClient(std::shared_ptr<Log> log)
        : m_life(make_ref<RecordingLifeSpan>(log)), m_load(make_ref<RecordingLoad>(log)),
          m_display(make_ref<RecordingDisplay>(log)), m_log(std::move(log)) {}
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    RefPtr<LoadHandler> get_load_handler() override { return m_load; }
    RefPtr<DisplayHandler> get_display_handler() override { return m_display; }
    bool on_process_message_received(const RefPtr<Browser>&, const RefPtr<Frame>& f, ProcessId,
                                     std::string_view message) override {
        m_log->add(fmt::format("message {} {}", frame_tag(f), message));
        return true;
    }
    RefPtr<LifeSpanHandler> m_life;
    RefPtr<LoadHandler> m_load;
    RefPtr<DisplayHandler> m_display;
    std::shared_ptr<Log> m_log;
};

// Puts the view into the window as soon as the window exists. A view has no browser until it is
// added, so this step is what creates the browser of each test tab.
class RecordingWindowDelegate final : public WindowDelegate {
public:
    RecordingWindowDelegate(std::shared_ptr<Log> log, RefPtr<BrowserView> view, Rect initial)
        : m_log(std::move(log)), m_view(std::move(view)), m_initial(initial) {}
    void on_window_created(const RefPtr<Window>& w) override {
        m_log->add("window_created");
        if (m_view) w->add_child_view(m_view);
    }
    // Dropping the view here matters when a test still holds the delegate: the delegate would
    // otherwise keep the view alive after its window is gone.
    void on_window_destroyed(const RefPtr<Window>&) override {
        m_log->add("window_destroyed");
        m_view.reset();
    }
    // The question is logged before the answer is given, so a refused close leaves its trace as
    // well.
    bool can_close(const RefPtr<Window>&) override {
        m_log->add("can_close");
        return m_allow_close;
    }
    Rect get_initial_bounds(const RefPtr<Window>&) override { return m_initial; }
    bool is_frameless(const RefPtr<Window>&) override { return true; }
    std::shared_ptr<Log> m_log;
    RefPtr<BrowserView> m_view;
    Rect m_initial;
    bool m_allow_close = true;
};

// The name starts each event, which shows both which observer heard something and in what order
// two observers were called.
class RecordingObserver final : public DevToolsMessageObserver {
public:
    RecordingObserver(std::shared_ptr<Log> log, std::string name) : m_log(std::move(log)), m_name(std::move(name)) {}
    void on_dev_tools_method_result(const RefPtr<Browser>&, int id, bool success, std::string_view result) override {
        m_log->add(fmt::format("{} result {} {} {}", m_name, id, success, result));
    }
    void on_dev_tools_event(const RefPtr<Browser>&, std::string_view method, std::string_view params) override {
        m_log->add(fmt::format("{} event {} {}", m_name, method, params));
    }
    void on_dev_tools_agent_attached(const RefPtr<Browser>&) override { m_log->add(m_name + " attached"); }
    std::shared_ptr<Log> m_log;
    std::string m_name;
};

class ContextWaiter final : public RequestContextHandler {
public:
    explicit ContextWaiter(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    // A callback can come with a null context, which gets its own text so that a test can tell it
    // from a normal start.
    void on_request_context_initialized(const RefPtr<RequestContext>& c) override {
        m_log->add(c ? "context ready" : "context none");
    }
    std::shared_ptr<Log> m_log;
};

class DeleteWaiter final : public ProfileDeleteCallback {
public:
    explicit DeleteWaiter(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    // Logging the destruction shows when the engine lets go of the callback, and is the only sign
    // a test gets when the callback is dropped without an answer.
    ~DeleteWaiter() override { m_log->add("callback destroyed"); }
    void on_profile_deleted(std::string_view path, bool success) override {
        // Only the last part of the path is logged, because the folder above it carries the
        // process id and differs from run to run.
        m_log->add(fmt::format("deleted {} {}", std::filesystem::path(path).filename().string(), success));
    }
    std::shared_ptr<Log> m_log;
};

// Members live as long as one test, so scripted plans, faults and histories do not leak into the
// next one. The engine is reached both directly, for scripting, and through the cef_* functions,
// which need it installed.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = ModelEngine::standalone(clock);
        // A failure here is fatal, so GoogleTest skips the test's body instead of running it
        // without an engine.
        ASSERT_TRUE(install_engine(engine));
    }
    void TearDown() override {
        // Every object the test made is gone: the live counts are back at 0.
        engine->pump();
        // Read after the pump, since the release of engine objects can itself be work for the UI
        // thread. A reference still held by the test at this point would show up as a count above
        // zero.
        const auto counts = engine->counts();
        EXPECT_EQ(counts.browsers, 0u);
        EXPECT_EQ(counts.windows, 0u);
        EXPECT_EQ(counts.views, 0u);
        EXPECT_EQ(counts.contexts, 0u);
        EXPECT_EQ(counts.registrations, 0u);
        EXPECT_EQ(counts.objects, 0u);
        uninstall_engine();
    }

    RefPtr<RequestContext> ready_context(std::string path = "/tmp/model-profile") {
        RequestContextSettings settings;
        settings.cache_path = std::move(path);
        // The pump delivers the handler's event, so the log usually holds "context ready" on
        // return; a test that compares whole lists calls take() first.
        auto context = cef_request_context_create_context(settings, make_ref<ContextWaiter>(log));
        engine->pump();
        return context;
    }

    // Owns one reference to the window and one to its browser; the view and the delegate are not
    // kept here, so their lifetime follows the window's.
    struct Tab {
        RefPtr<Window> window;
        RefPtr<Browser> browser;
    };

    // A browser in a window, created and pumped until idle.
    Tab open(std::string url, RefPtr<RequestContext> context = nullptr, bool pump = true) {
        auto view = cef_browser_view_create(make_ref<RecordingClient>(log), url, BrowserSettings{}, context, nullptr);
        auto delegate = make_ref<RecordingWindowDelegate>(log, view, Rect{10, 20, 300, 200});
        Tab tab;
        tab.window = cef_window_create_top_level(delegate);
        // The browser can be read before any pump: creating the window calls the delegate, which
        // adds the view, which makes the browser. With pump false the caller gets a browser whose
        // creation has not been reported and whose first load has not run.
        tab.browser = view->browser();
        if (pump) engine->pump();
        return tab;
    }

    // Closing the window also closes its browser. The references are dropped only after the pump,
    // and the events of the close stay in the log, which is why loops call take() after this
    // before the next case.
    void close(Tab& tab) {
        if (tab.window) tab.window->close();
        engine->pump();
        tab = {};
    }

    // Hands over the events and leaves the log empty, so each comparison covers just what happened
    // since the previous call.
    Events take() { return std::exchange(log->events, {}); }

    // Time moves only when a test advances it, so a delay of 200 ms can be checked to the
    // millisecond without sleeping.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<ModelEngine> engine;
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

const Events kFirstLoad = {"loading true back=false forward=false", "load_start main", "address main http://a/",
                           // A new entry shows its URL as Chromium formats it.
                           "title a", "progress 1", "load_end main 200", "loading false back=false forward=false"};

TEST_F(ModelTest, ABrowserIsReportedCreatedBeforeItsFirstLoadAndClosedExactlyOnceAfterIt) {
    struct Case {
        const char* name;
        bool close_before_pump;
        bool force;
    };
    // The cases differ in when the close comes and whether it is forced. Closed before the pump,
    // the browser is still reported as created, but none of the load events follow; in the other
    // two the whole first load sits between creation and close.
    for (const Case& c : {Case{"closed after creation", false, true}, Case{"closed before it was reported", true, true},
                          Case{"closed without force", false, false}}) {
        SCOPED_TRACE(c.name);
        auto tab = open("http://a/", nullptr, false);
        ASSERT_TRUE(tab.browser);
        const auto id = tab.browser->identifier();
        if (!c.close_before_pump) engine->pump();
        auto host = tab.browser->host();
        host->close_browser(c.force);
        // A second request to close must add nothing: the expected list below has a single
        // before_close.
        host->close_browser(true);
        engine->pump();
        Events events = take();
        Events expected = {"window_created", fmt::format("after_created {}", id)};
        if (!c.close_before_pump) expected.insert(expected.end(), kFirstLoad.begin(), kFirstLoad.end());
        expected.push_back(fmt::format("before_close {}", id));
        EXPECT_EQ(events, expected);
        EXPECT_FALSE(tab.browser->is_valid());
        // The test's reference keeps the browser object usable after its close; it answers that it
        // is invalid and has no main frame. No window_destroyed is expected so far, since closing
        // through the host leaves the window to close(tab).
        EXPECT_EQ(tab.browser->main_frame(), nullptr);
        host.reset();
        close(tab);
        take();
    }
}

TEST_F(ModelTest, BrowserIdsAreUniqueAcrossTheEngineAndAViewNeverAddedCreatesNothing) {
    auto a = open("http://a/");
    // The same URL on purpose: the ids must differ by browser, not by address.
    auto b = open("http://a/");
    EXPECT_NE(a.browser->identifier(), b.browser->identifier());
    {
        auto view =
            cef_browser_view_create(make_ref<RecordingClient>(log), "http://a/", BrowserSettings{}, nullptr, nullptr);
        // This view was never put into a window, so it has no browser, and the count below stays
        // at the two opened tabs.
        EXPECT_EQ(view->browser(), nullptr);
    }
    engine->pump();
    EXPECT_EQ(engine->counts().browsers, 2u);
    close(a);
    close(b);
}

TEST_F(ModelTest, LoadsCallTheHandlersInTheEnginesOrder) {
    struct Case {
        const char* name;
        LoadPlan plan;
        Events expected;
    };
    // Each plan changes only the fields its case is about and leaves the rest at their defaults,
    // so the default plan is the one that finishes with status 200.
    LoadPlan error;
    error.outcome = LoadPlan::Outcome::error;
    LoadPlan redirect;
    redirect.redirect_to = "http://c/";
    redirect.title = "C";
    redirect.sub_frames = {"http://frame/"};
    redirect.favicon_urls = {"http://c/icon.png"};
    redirect.http_status = 404;
    LoadPlan endless;
    endless.outcome = LoadPlan::Outcome::never_finishes;
    LoadPlan refused;
    refused.outcome = LoadPlan::Outcome::refused;
    refused.error_code = -300;
    refused.error_text = "net::ERR_INVALID_URL";
    const std::vector<Case> cases = {
        {"finishes",
         LoadPlan{},
         {"loading true back=false forward=false", "load_start main", "address main http://b/", "title b", "progress 1",
          "load_end main 200", "loading false back=true forward=false"}},
        {"fails",
         error,
         {"loading true back=false forward=false", "load_error main -105 http://b/",
          "loading false back=false forward=false"}},
        {"redirects with a sub-frame",
         redirect,
         {"loading true back=false forward=false", "load_start main", "address main http://c/", "title c", "title C",
          "load_start sub", "load_end sub 200", "progress 1", "load_end main 404", "favicons 1",
          "loading false back=true forward=false"}},
        {"never finishes, then stopped",
         endless,
         {"loading true back=false forward=false", "load_start main", "address main http://b/", "title b",
          "load_error main -3 http://b/", "loading false back=true forward=false"}},
        {"refused before it began", refused, {"load_error main -300 http://b/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripting the same URL again replaces the plan of the case before, and the new tab
        // starts each case with a history of one entry.
        engine->script_load("http://b/", c.plan);
        auto tab = open("http://a/");
        take();
        tab.browser->main_frame()->load_url("http://b/");
        engine->pump();
        // The pump returns although this load is still open, as nothing is left to run. Stopping
        // it is what produces error -3 and the final loading event.
        if (c.plan.outcome == LoadPlan::Outcome::never_finishes) {
            EXPECT_TRUE(tab.browser->is_loading());
            tab.browser->stop_load();
            engine->pump();
        }
        EXPECT_FALSE(tab.browser->is_loading());
        EXPECT_EQ(take(), c.expected);
        close(tab);
        take();
    }
}

TEST_F(ModelTest, ADelayedLoadEndsWhenItsTimeComesUnlessStoppedFirst) {
    LoadPlan slow;
    // Only the end of the load waits: start, address and title come at once, which the check after
    // 199 ms shows.
    slow.finish_after = 200ms;
    engine->script_load("http://b/", slow);
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first);
        auto tab = open("http://a/");
        take();
        tab.browser->main_frame()->load_url("http://b/");
        engine->pump();
        // One millisecond short of the delay, the load must still be open; the single millisecond
        // added further down reaches exactly 200.
        clock->advance(199ms);
        engine->pump();
        EXPECT_TRUE(tab.browser->is_loading());
        EXPECT_EQ(take(), (Events{"loading true back=false forward=false", "load_start main", "address main http://b/",
                                  "title b"}));
        if (stop_first) {
            tab.browser->stop_load();
            engine->pump();
            take();
        }
        clock->advance(1ms);
        engine->pump();
        EXPECT_FALSE(tab.browser->is_loading());
        // After a stop the end that was due at 200 ms must not arrive, so the list is empty;
        // otherwise the three closing events come together.
        const Events ended =
            stop_first ? Events{} : Events{"progress 1", "load_end main 200", "loading false back=true forward=false"};
        EXPECT_EQ(take(), ended);
        close(tab);
        take();
    }
}

TEST_F(ModelTest, HistoryGoesBackAndForwardAndReloadKeepsIt) {
    auto tab = open("http://a/");
    auto frame = tab.browser->main_frame();
    frame->load_url("http://b/");
    engine->pump();
    frame->load_url("http://c/");
    engine->pump();
    EXPECT_EQ(engine->history(tab.browser->identifier()),
              (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));
    // Two steps with no pump between them must both count: from the third of a, b, c the browser
    // lands on a, not on b.
    tab.browser->go_back();
    tab.browser->go_back();
    engine->pump();
    EXPECT_EQ(frame->url(), "http://a/");
    EXPECT_FALSE(tab.browser->can_go_back());
    EXPECT_TRUE(tab.browser->can_go_forward());
    tab.browser->go_forward();
    engine->pump();
    // Clears the events of the steps before, so that the last event checked below belongs to the
    // reload. The browser is on b, between a and c, hence back and forward are both true.
    take();
    tab.browser->reload();
    engine->pump();
    EXPECT_EQ(frame->url(), "http://b/");
    EXPECT_TRUE(tab.browser->can_go_back());
    EXPECT_TRUE(tab.browser->can_go_forward());
    EXPECT_EQ(take().back(), "loading false back=true forward=true");
    // A new load drops the forward entries.
    frame->load_url("http://d/");
    engine->pump();
    EXPECT_FALSE(tab.browser->can_go_forward());
    frame.reset();
    close(tab);
}

TEST_F(ModelTest, NavigationCallsFromAnotherThreadArePostedAndScriptsAreRecorded) {
    auto tab = open("http://a/");
    auto frame = tab.browser->main_frame();
    // The thread is joined before the first check, so both calls have returned by then. The
    // address is still the old one because the navigation waits for the pump on the UI thread.
    std::thread([&] {
        frame->load_url("http://b/");
        frame->execute_java_script("window.scrollTo(0, 640)", "", 0);
    }).join();
    EXPECT_EQ(frame->url(), "http://a/");
    engine->pump();
    EXPECT_EQ(frame->url(), "http://b/");
    // The script is recorded with the id of the frame it was sent to, together with the code, the
    // script URL and the line as they were passed.
    EXPECT_EQ(engine->scripts_run(tab.browser->identifier()),
              (std::vector<ScriptRun>{{frame->identifier(), "window.scrollTo(0, 640)", "", 0}}));
    frame.reset();
    close(tab);
}

TEST_F(ModelTest, PageMessagesComeFromTheMainFrameOrASubFrame) {
    LoadPlan with_frame;
    with_frame.sub_frames = {"http://frame/"};
    engine->script_load("http://a/", with_frame);
    auto tab = open("http://a/");
    take();
    const auto id = tab.browser->identifier();
    // Index 0 is the main frame and 1 the first sub-frame. The page has one sub-frame, so index 2
    // names no frame: the call answers false and logs nothing. The messages are handled inside the
    // call, with no pump before the log is taken.
    EXPECT_TRUE(engine->send_process_message(id, 0, R"({"channel":"scroll.position"})"));
    EXPECT_TRUE(engine->send_process_message(id, 1, "x"));
    EXPECT_FALSE(engine->send_process_message(id, 2, "x"));
    EXPECT_EQ(take(), (Events{R"(message main {"channel":"scroll.position"})", "message sub x"}));
    close(tab);
}

TEST_F(ModelTest, DevToolsResultsReachEveryObserverWithTheCallersIds) {
    auto tab = open("http://a/");
    // A second entry makes going back possible, so that the later check on
    // Page.resetNavigationHistory has something to lose.
    tab.browser->main_frame()->load_url("http://b/");
    engine->pump();
    auto host = tab.browser->host();
    auto first = host->add_dev_tools_message_observer(make_ref<RecordingObserver>(log, "one"));
    auto second = host->add_dev_tools_message_observer(make_ref<RecordingObserver>(log, "two"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(engine->counts().registrations, 2u);
    engine->pump();
    // Discards the events of the loads and of the observers' registration, leaving only the
    // answers to the messages below.
    take();

    // The ids are chosen by the caller and come back unchanged in the results. They start at
    // 1000000, the lowest id this file shows being accepted.
    const std::string enable = R"({"id":1000000,"method":"Page.enable","params":{}})";
    const std::string reset = R"({"id":1000001,"method":"Page.resetNavigationHistory","params":{}})";
    const std::string unknown = R"({"id":1000007,"method":"Nope.nothing"})";
    EXPECT_TRUE(host->send_dev_tools_message(enable));
    EXPECT_TRUE(host->send_dev_tools_message(reset));
    EXPECT_TRUE(host->send_dev_tools_message(unknown));
    engine->pump();
    // Each message is answered to both observers, in the order they registered, before the next
    // one is answered. The unknown method is still sent and gets a result too, a failed one with
    // an error object.
    EXPECT_EQ(take(), (Events{"one result 1000000 true {}", "two result 1000000 true {}", "one result 1000001 true {}",
                              "two result 1000001 true {}",
                              R"(one result 1000007 false {"code":-32601,"message":"'Nope.nothing' wasn't found"})",
                              R"(two result 1000007 false {"code":-32601,"message":"'Nope.nothing' wasn't found"})"}));
    EXPECT_FALSE(tab.browser->can_go_back());
    // The messages are kept word for word and in order, including the one whose method does not
    // exist.
    EXPECT_EQ(engine->dev_tools_sent(tab.browser->identifier()), (std::vector<std::string>{enable, reset, unknown}));

    // Released: that observer hears nothing more.
    first.reset();
    engine->pump();
    engine->emit_dev_tools_event(tab.browser->identifier(), "Page.loadEventFired", R"({"timestamp":1})");
    EXPECT_EQ(take(), (Events{R"(two event Page.loadEventFired {"timestamp":1})"}));
    second.reset();
    host.reset();
    close(tab);
}

TEST_F(ModelTest, DevToolsRepliesCanFailOrWaitUntilReleased) {
    auto tab = open("http://a/");
    auto host = tab.browser->host();
    auto reg = host->add_dev_tools_message_observer(make_ref<RecordingObserver>(log, "o"));
    engine->pump();
    take();
    // A queued failure is used once: the first capture takes it and fails, the second gets the
    // usual answer.
    engine->queue_dev_tools_failure("Page.captureScreenshot", R"({"code":-32000,"message":"no frame"})");
    engine->hold_dev_tools_replies("Page.addScriptToEvaluateOnNewDocument", true);
    EXPECT_TRUE(
        host->send_dev_tools_message(R"({"id":1000001,"method":"Page.captureScreenshot","params":{"quality":1}})"));
    EXPECT_TRUE(host->send_dev_tools_message(R"({"id":1000002,"method":"Page.captureScreenshot"})"));
    EXPECT_TRUE(host->send_dev_tools_message(
        R"({"id":1000003,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"1"}})"));
    engine->pump();
    EXPECT_EQ(take(), (Events{R"(o result 1000001 false {"code":-32000,"message":"no frame"})",
                              R"(o result 1000002 true {"data":"/9j/4AAQSkZJRgABAQAAAQABAAD/2Q=="})"}));
    // Advancing the clock shows that a held reply is not waiting for time to pass; it leaves only
    // when released. The release then reports how many it let go, and the pump delivers them.
    clock->advance(4000ms);
    engine->pump();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(engine->release_held_replies(), 1u);
    engine->pump();
    EXPECT_EQ(take(), (Events{R"(o result 1000003 true {"identifier":"1"})"}));
    reg.reset();
    host.reset();
    close(tab);
}

TEST_F(ModelTest, MalformedDevToolsMessagesAreRefusedAndNothingIsSent) {
    auto tab = open("http://a/");
    auto host = tab.browser->host();
    // Each text breaks some rule: not JSON, not an object, no id, an id that is a fraction or a
    // string, a method that is no string, or params given as an array. The last two are about
    // range: 4294967296 is 2 to the power 32 and fits no 32-bit id, and 999999 lies one below the
    // 1000000 accepted elsewhere.
    for (const char* text : {"not json", "[1]", R"({"method":"Page.enable"})", R"({"id":1.5,"method":"Page.enable"})",
                             R"({"id":"1","method":"Page.enable"})", R"({"id":1,"method":3})",
                             R"({"id":1000001,"method":"Page.enable","params":[]})",
                             R"({"id":4294967296,"method":"A"})", R"({"id":999999,"method":"Page.enable"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(host->send_dev_tools_message(text));
    }
    // This message is well formed and its id is in range, so the refusal can come only from the
    // fault.
    engine->fail(Fault::send_dev_tools_message);
    EXPECT_FALSE(host->send_dev_tools_message(R"({"id":1000001,"method":"Page.enable"})"));
    engine->fail(Fault::add_dev_tools_observer);
    EXPECT_EQ(host->add_dev_tools_message_observer(make_ref<RecordingObserver>(log, "o")), nullptr);
    // None of the refused messages, malformed or failed by the fault, may be in the record of what
    // was sent.
    EXPECT_TRUE(engine->dev_tools_sent(tab.browser->identifier()).empty());
    host.reset();
    close(tab);
}

TEST_F(ModelTest, WindowsAreWindowServerWindowsAndAskBeforeClosing) {
    auto view =
        cef_browser_view_create(make_ref<RecordingClient>(log), "http://a/", BrowserSettings{}, nullptr, nullptr);
    auto delegate = make_ref<RecordingWindowDelegate>(log, view, Rect{10, 20, 300, 200});
    // Leaves the delegate as the test's only way to the view, so that the view can go when the
    // window is destroyed.
    view.reset();
    auto window = cef_window_create_top_level(delegate);
    ASSERT_TRUE(window);
    engine->pump();
    const auto handle = window->window_handle();
    auto info = engine->window_server().window(handle);
    ASSERT_TRUE(info);
    // The engine counts y from the top of the screen, the window server from the bottom. On a
    // screen 1080 high, a top of 20 and a height of 200 leave 860 below the window.
    EXPECT_EQ(info->spec.frame, (windowing::Rect{10, 1080 - 20 - 200, 300, 200}));
    EXPECT_FALSE(window->is_visible());
    window->show();
    EXPECT_TRUE(window->is_visible());
    EXPECT_TRUE(engine->window_server().window(handle)->ordered_in);
    // Negative sizes become 0, each side on its own, while the position is taken as given.
    window->set_bounds(Rect{5, 6, -1, -20});
    EXPECT_EQ(window->bounds(), (Rect{5, 6, 0, 0}));
    window->hide();
    EXPECT_FALSE(window->is_visible());

    // The delegate refuses the first close, so the window must stay open and the same window can
    // be closed later, once it agrees.
    delegate->m_allow_close = false;
    take();
    window->close();
    EXPECT_FALSE(window->is_closed());
    delegate->m_allow_close = true;
    window->close();
    engine->pump();
    EXPECT_TRUE(window->is_closed());
    // A closed window answers with handle 0, so the handle saved earlier is the one used to ask
    // the window server whether it is gone.
    EXPECT_EQ(window->window_handle(), 0u);
    EXPECT_FALSE(engine->window_server().window(handle));
    Events events = take();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "can_close");
    EXPECT_EQ(events[1], "can_close");
    EXPECT_EQ(events[2], "window_destroyed");
    // The window is destroyed before its browser reports the close. Only the start of the text is
    // compared because the test never read this browser's id.
    EXPECT_TRUE(events[3].starts_with("before_close"));
    delegate.reset();
    window.reset();
}

TEST_F(ModelTest, RequestContextsInitialiseAsScripted) {
    struct Case {
        ContextInit init;
        bool created;
        Events after_pump;
        Events after_release;
    };
    // Held waits until it is released; never stays silent even then. Without_context still returns
    // a context to the caller but calls the handler with null, and creation_fails returns null and
    // does not call the handler.
    for (const auto& c : {Case{ContextInit::immediate, true, {"context ready"}, {}},
                          Case{ContextInit::held, true, {}, {"context ready"}}, Case{ContextInit::never, true, {}, {}},
                          Case{ContextInit::without_context, true, {"context none"}, {}},
                          Case{ContextInit::creation_fails, false, {}, {}}}) {
        SCOPED_TRACE(static_cast<int>(c.init));
        engine->set_context_init(c.init);
        auto context = cef_request_context_create_context(RequestContextSettings{}, make_ref<ContextWaiter>(log));
        EXPECT_EQ(static_cast<bool>(context), c.created);
        engine->pump();
        EXPECT_EQ(take(), c.after_pump);
        // Runs in every case, to show that only the held one has anything left to deliver.
        engine->release_held_contexts();
        engine->pump();
        EXPECT_EQ(take(), c.after_release);
    }
}

TEST_F(ModelTest, PreferencesKnowTheirNamesAndTypes) {
    auto global = cef_preference_manager_get_global();
    auto context = ready_context();
    // Makes the name known with its type; without it the "custom.text" case would fail as an
    // unknown preference.
    engine->add_known_preference("custom.text", ValueType::string);
    struct Case {
        const char* name;
        RefPtr<Value> value;
        bool ok;
        std::string error;
    };
    // An unknown name and a wrong type are different errors, each with its exact text. A null
    // value counts as a wrong type.
    const std::vector<Case> cases = {
        {"browser.confirm_to_quit", Value::make_bool(false), true, ""},
        {"session.restore_on_startup", Value::make_int(5), true, ""},
        {"custom.text", Value::make_string("x"), true, ""},
        {"no.such.pref", Value::make_bool(true), false, "Trying to set an unknown preference: no.such.pref"},
        {"download.prompt_for_download", Value::make_int(1), false,
         "preference download.prompt_for_download expects a boolean"},
        {"session.restore_on_startup", nullptr, false, "preference session.restore_on_startup expects a integer"},
    };
    // The global manager and a context must judge names and types alike, so the same cases run
    // against both through their common base.
    for (PreferenceManager* target : {global.get(), static_cast<PreferenceManager*>(context.get())}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string error;
            EXPECT_EQ(target->set_preference(c.name, c.value, error), c.ok);
            EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_EQ(engine->preference(context, "session.restore_on_startup")->get_int(), 5);
    // A null context asks for the global preferences; the line above reads the context's own.
    EXPECT_FALSE(engine->preference(nullptr, "browser.confirm_to_quit")->get_bool());
    engine->fail(Fault::value_create);
    EXPECT_EQ(cef_value_create(), nullptr);
}

TEST_F(ModelTest, SitePermissionsArePerContextAndAnswerWhetherApplied) {
    auto first = ready_context("/tmp/p1");
    auto second = ready_context("/tmp/p2");
    // Type 2 can then no longer be applied: setting it answers false below and leaves no entry in
    // the list.
    engine->set_unappliable_content_types({2});
    EXPECT_TRUE(
        first->set_content_setting("https://site.test/page?q", "https://site.test/page?q", 4, kContentSettingAllow));
    EXPECT_TRUE(first->set_content_setting("https://site.test/", "https://site.test/", 5, kContentSettingBlock));
    // Sets type 4 a second time for the same origin. The old entry is replaced and the new one
    // goes to the end, so the list reads 5 and then 4, with the later value 3 in place of the
    // first one.
    EXPECT_TRUE(first->set_content_setting("https://site.test/", "https://site.test/", 4, kContentSettingAsk));
    EXPECT_FALSE(first->set_content_setting("https://site.test/", "https://site.test/", 2, kContentSettingBlock));
    engine->inject_site_permission(first, "https://site.test/", 35, 1, false, true, true);

    // Asked with another path: settings belong to the origin, so /page?q, / and /other all reach
    // the same list.
    auto list = first->site_permissions("https://site.test/other");
    ASSERT_TRUE(list);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < list->list_size(); ++i) {
        auto d = list->list_at(i);
        seen.push_back(fmt::format("{}={} d{} m{} e{}", d->dict_int("type"), d->dict_int("value"),
                                   d->dict_bool("is_default"), d->dict_bool("is_managed"),
                                   d->dict_bool("is_embargoed")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"5=2 dfalse mfalse efalse", "4=3 dfalse mfalse efalse",
                                              "35=1 dfalse mtrue etrue"}));
    // The second context has its own permissions and sees none of the first one's; it answers with
    // an empty list rather than null.
    EXPECT_EQ(second->site_permissions("https://site.test/")->list_size(), 0u);
    EXPECT_TRUE(first->reset_site_permissions("https://site.test/x"));
    // The reset also removes the injected entry that was marked as managed.
    EXPECT_EQ(first->site_permissions("https://site.test/")->list_size(), 0u);
    engine->fail(Fault::site_permissions);
    EXPECT_EQ(first->site_permissions("https://site.test/"), nullptr);
}

TEST_F(ModelTest, ProfileDeletionAnswersOnceOrDropsTheCallback) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folders.
    const auto root = std::filesystem::temp_directory_path() / fmt::format("model-profiles-{}", ::getpid());
    struct Case {
        ProfileDeletion mode;
        Events expected;
        bool folder_left;
    };
    // In all three modes the callback is destroyed, and after its answer where there is one.
    // Dropped, it is never called, and the folder stays as it does on failure.
    for (const auto& c : {Case{ProfileDeletion::succeed, {"deleted p true", "callback destroyed"}, false},
                          Case{ProfileDeletion::fail, {"deleted p false", "callback destroyed"}, true},
                          Case{ProfileDeletion::drop, {"callback destroyed"}, true}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Made anew for each case, as the successful deletion removes it. A nested folder and a
        // file check that the deletion takes the contents along.
        std::filesystem::create_directories(root / "p" / "Cache");
        std::ofstream(root / "p" / "Cookies") << "x";
        engine->set_profile_deletion(c.mode);
        auto manager = cef_profile_manager_get_global();
        // The callback is passed without keeping a reference, so "callback destroyed" marks the
        // moment the engine released it.
        manager->delete_profile((root / "p").string(), make_ref<DeleteWaiter>(log));
        EXPECT_TRUE(take().empty());
        engine->pump();
        EXPECT_EQ(take(), c.expected);
        EXPECT_EQ(std::filesystem::exists(root / "p"), c.folder_left);
    }
    std::filesystem::remove_all(root);
    engine->set_manager_absent(Manager::profile);
    EXPECT_EQ(cef_profile_manager_get_global(), nullptr);
}

TEST_F(ModelTest, ProfileDeletionClosesTheBrowsersOfThatProfile) {
    const auto root = std::filesystem::temp_directory_path() / fmt::format("model-profile-tabs-{}", ::getpid());
    std::filesystem::create_directories(root / "p");
    auto context = ready_context((root / "p").string());
    auto tab = open("http://a/", context);
    const auto id = tab.browser->identifier();
    take();
    cef_profile_manager_get_global()->delete_profile((root / "p").string(), make_ref<DeleteWaiter>(log));
    engine->pump();
    // The browser is closed before the answer is given, so whoever receives it no longer has a
    // live browser on that profile. Its window stays until close(tab), hence no window_destroyed.
    EXPECT_EQ(take(), (Events{fmt::format("before_close {}", id), "deleted p true", "callback destroyed"}));
    context.reset();
    close(tab);
    std::filesystem::remove_all(root);
}

TEST_F(ModelTest, ProfileDeletionRefusesWhatIsNotARealFolder) {
    const auto root = std::filesystem::temp_directory_path() / fmt::format("model-profile-links-{}", ::getpid());
    std::filesystem::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "Cookies") << "x";
    // The profile's path is a link to another folder. A deletion that followed it would empty a
    // folder outside the profile.
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "p");
    auto context = ready_context((root / "p").string());
    auto tab = open("http://a/", context);
    take();
    // A link, a path that does not exist, and a path with ".." in it. The string is passed as
    // written, not normalised, so the engine itself has to notice the "..".
    for (const auto& path : {root / "p", root / "missing", root / "p" / ".." / "elsewhere"}) {
        SCOPED_TRACE(path.string());
        cef_profile_manager_get_global()->delete_profile(path.string(), make_ref<DeleteWaiter>(log));
        engine->pump();
        EXPECT_EQ(take(), (Events{fmt::format("deleted {} false", path.filename().string()), "callback destroyed"}));
    }
    // A refused deletion must have no side effects: the browser of that profile stays open, and
    // both the link and the file behind it are still there.
    EXPECT_TRUE(tab.browser->is_valid());
    EXPECT_TRUE(std::filesystem::exists(root / "elsewhere" / "Cookies"));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "p"));
    context.reset();
    close(tab);
    std::filesystem::remove_all(root);
}

TEST_F(ModelTest, PageMessagesOverOneMebibyteAreDropped) {
    auto tab = open("http://a/");
    take();
    const auto id = tab.browser->identifier();
    // The limit itself is allowed and one byte more is not. Both calls answer true, so the sender
    // cannot tell a dropped message by the result; only the log shows that the first alone
    // arrived.
    EXPECT_TRUE(engine->send_process_message(id, 0, std::string(kMaxPageMessageBytes, 'x')));
    EXPECT_TRUE(engine->send_process_message(id, 0, std::string(kMaxPageMessageBytes + 1, 'y')));
    const auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), std::string("message main ").size() + kMaxPageMessageBytes);
    close(tab);
}

TEST_F(ModelTest, StrictModeRecordsAUiOnlyCallFromAnotherThread) {
    auto tab = open("http://a/");
    engine->set_strict(true);
    std::thread([&] {
        // Refused in strict mode: the window stays hidden, yet the call is written to the journal
        // with on_ui false, and a violation is noted. is_loading may be called from other threads,
        // so it adds no violation.
        tab.window->show();
        EXPECT_FALSE(tab.browser->is_loading());  // any thread: no violation
    }).join();
    EXPECT_FALSE(tab.window->is_visible());
    EXPECT_EQ(engine->violations(), (std::vector<std::string>{"Window::show called off the UI thread"}));
    const auto journal = engine->journal();
    auto it =
        std::find_if(journal.begin(), journal.end(), [](const CallRecord& r) { return r.call == "Window::show"; });
    ASSERT_NE(it, journal.end());
    EXPECT_FALSE(it->on_ui);
    close(tab);
}

TEST_F(ModelTest, TheOtherManagersCanBeAbsentAndAnswerAsScripted) {
    for (Manager m : {Manager::password, Manager::extension, Manager::notification, Manager::preference}) {
        engine->set_manager_absent(m);
    }
    EXPECT_EQ(cef_password_manager_get_global(), nullptr);
    EXPECT_EQ(cef_extension_manager_get_global(), nullptr);
    EXPECT_EQ(cef_notification_manager_get_global(), nullptr);
    EXPECT_EQ(cef_preference_manager_get_global(), nullptr);
    // Brings back just the two managers used below; the other two stay absent.
    for (Manager m : {Manager::password, Manager::extension}) engine->set_manager_absent(m, false);

    auto passwords = cef_password_manager_get_global();
    auto entry = cef_password_entry_create("https://a/", "me", "secret", "");
    EXPECT_EQ(passwords->add_password(entry), kPasswordOk);
    // From here on, adding a password answers 3 and stores nothing, so the list still holds only
    // the first entry.
    engine->set_password_result(3);
    EXPECT_EQ(passwords->add_password(cef_password_entry_create("https://b/", "me", "x", "")), 3);
    EXPECT_EQ(engine->passwords().size(), 1u);
    engine->fail(Fault::password_entry_create);
    EXPECT_EQ(cef_password_entry_create("u", "n", "p", ""), nullptr);

    ModelExtension ext;
    ext.id = "ext1";
    ext.name = "One";
    ext.version = "1.0";
    ext.click_answer = 2;
    ext.badge_text = "3";
    engine->install_extension(ext);
    auto extensions = cef_extension_manager_get_global();
    EXPECT_EQ(extensions->click_action(nullptr, "ext1", Rect{}), 2);
    // An unknown extension id answers 0, whereas the installed one answers what was scripted for
    // it.
    EXPECT_EQ(extensions->click_action(nullptr, "none", Rect{}), 0);
    std::string text;
    std::uint32_t fg = 0, bg = 0;
    EXPECT_EQ(extensions->action_badge(nullptr, "ext1", text, fg, bg), 1);
    EXPECT_EQ(text, "3");
    // With a status set, the change is refused with that number and the extension stays enabled.
    engine->set_extension_status(4);
    EXPECT_EQ(extensions->set_enabled("ext1", false), 4);
    EXPECT_TRUE(extensions->get("ext1")->is_enabled());
}

// page source
// What a string visitor was told: each call's text and cut flag; released
// counts its destruction.
class SourceProbe final : public StringVisitor {
public:
    // Kept apart from the probe and shared with the test, so that it can still be read after the
    // engine has destroyed the probe.
    struct Record {
        std::vector<std::pair<std::u16string, bool>> calls;
        bool released = false;
    };
    explicit SourceProbe(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    ~SourceProbe() override { m_record->released = true; }
    // The text is copied because the view is not ours to keep once the call returns.
    void visit(std::u16string_view text, bool cut) override { m_record->calls.emplace_back(std::u16string(text), cut); }

private:
    std::shared_ptr<Record> m_record;
};

TEST_F(ModelTest, GetSourceAnswersAsItsPlanSaysAndLaterOnTheUiThread) {
    const std::u16string big(kMaxSourceCharacters + 5, u'x');
    // One unit below the cap, then a two-unit pair and a "z", two units over in all. Cutting at
    // the cap would keep half of the pair, so the cut moves back by one and leaves only the y
    // characters.
    std::u16string pair_at_cut(kMaxSourceCharacters - 1, u'y');
    pair_at_cut += u"\U0001F600z";  // the pair straddles the cut
    struct Case {
        const char* name;
        SourcePlan::Answer answer;
        const std::u16string* text;  // null: the default document
        std::vector<std::pair<std::u16string, bool>> expected;
    };
    const std::u16string lone = u"<p>\xD800</p>";
    const Case cases[] = {
        {"the default document",
         SourcePlan::Answer::deliver,
         nullptr,
         {{u"<html><head></head><body></body></html>", false}}},
        {"a scripted text with a lone surrogate", SourcePlan::Answer::deliver, &lone, {{lone, false}}},
        {"a document over the cap is cut",
         SourcePlan::Answer::deliver,
         &big,
         {{std::u16string(kMaxSourceCharacters, u'x'), true}}},
        {"a cut never splits a pair",
         SourcePlan::Answer::deliver,
         &pair_at_cut,
         {{std::u16string(kMaxSourceCharacters - 1, u'y'), true}}},
        {"released unanswered", SourcePlan::Answer::release, &lone, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePlan plan;
        plan.answer = c.answer;
        if (c.text) plan.text = *c.text;
        engine->script_source("http://a/", std::move(plan));
        auto tab = open("http://a/");
        auto record = std::make_shared<SourceProbe::Record>();
        auto frame = tab.browser->main_frame();
        EXPECT_TRUE(frame->is_valid());
        // No reference to the visitor is kept here, so its release below shows that the engine has
        // let go of it, with or without an answer.
        frame->get_source(make_ref<SourceProbe>(record));
        EXPECT_TRUE(record->calls.empty()) << "answered inside the call";
        engine->pump();
        EXPECT_EQ(record->calls, c.expected);
        EXPECT_TRUE(record->released);
        close(tab);
        // The frame was taken before the close and is still held, so it must notice by itself that
        // its browser is gone.
        EXPECT_FALSE(frame->is_valid()) << "a closed browser's frame";
        take();
    }
}

TEST_F(ModelTest, AHeldSourceIsReleasedUnansweredWhenTheRendererDiesOrTheBrowserCloses) {
    engine->script_source("http://a/", {SourcePlan::Answer::hold, std::u16string(u"held")});
    struct Case {
        const char* name;
        // The names belong to Case, so close(tab) further down still calls the fixture's method.
        enum { crash, close, deliver } end;
        std::size_t calls;
    };
    for (const Case& c : {Case{"renderer dies", Case::crash, 0}, Case{"browser closes", Case::close, 0},
                          Case{"released with its text", Case::deliver, 1}}) {
        SCOPED_TRACE(c.name);
        auto tab = open("http://a/");
        auto record = std::make_shared<SourceProbe::Record>();
        tab.browser->main_frame()->get_source(make_ref<SourceProbe>(record));
        engine->pump();
        // Still alive after the pump: the engine is holding the visitor, which each of the three
        // endings must then release.
        EXPECT_FALSE(record->released);
        if (c.end == Case::crash) {
            EXPECT_TRUE(engine->crash_renderer(tab.browser->identifier()));
        } else if (c.end == Case::deliver) {
            // Passing true delivers the held text, and at once: the visitor is already released on
            // the next check, with no pump between. The crash above takes effect just as directly.
            EXPECT_EQ(engine->release_held_sources(true), 1u);
        } else {
            close(tab);
        }
        EXPECT_TRUE(record->released);
        EXPECT_EQ(record->calls.size(), c.calls);
        // In the case that closes the browser, the tab is already empty, so the window tells
        // whether there is anything left to close.
        if (tab.window) close(tab);
        take();
    }
    // Counts the calls made, one per case, including the two that were never answered.
    EXPECT_EQ(engine->source_calls(), 3u);
}

TEST_F(ModelTest, AFrameCanBeMadeInvalid) {
    auto tab = open("http://a/");
    // The fault changes the answer only while it is set; once cleared, the frame of the same,
    // still open browser is valid again.
    engine->fail(Fault::frame_invalid);
    EXPECT_FALSE(tab.browser->main_frame()->is_valid());
    engine->fail(Fault::frame_invalid, false);
    EXPECT_TRUE(tab.browser->main_frame()->is_valid());
    close(tab);
    take();
}

}  // namespace
}  // namespace bc::platform::cef::model
