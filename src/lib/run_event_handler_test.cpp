/*
 * Feeds events to handle_run_event, either by hand or from a running loop, and checks what the
 * exit flow, the event queue, the attach registry and the tooltips made of them. The fixture
 * builds an application from a list of windows and collects the tab events it sends. Two further
 * tests cover the presentation options: they must follow the main window's full-screen state and
 * must not change from another thread. Exit phase and journal are shared by the whole process, so
 * the fixture clears them before each test.
 */
#include "lib/run_event_handler.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/app_exit/exit.hpp"
#include "platform_specific/configure_presentation_options.hpp"
#include "lib/setup_hook.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/tooltip/native.hpp"
#include "plugins/window/services.hpp"
#include "util/json.hpp"
#include "util/startup_journal.hpp"
#include "platform/windowing/server.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace fs = std::filesystem;

class RunEventHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A test that ran the exit flow to its end leaves the phase at Ready, and the next quit
        // request would then be let through instead of prevented.
        bc::app_exit::exit::testing::reset();
        bc::startup_journal::clear();
        // The process id keeps test processes that run side by side apart. Tests of one process
        // use the same folder one after the other.
        m_root = fs::temp_directory_path() / ("bc-handler-" + std::to_string(::getpid()));
        fs::create_directories(m_root);
        ::setenv("HOME", m_root.c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
    }
    // The set-up hook's log purge runs on a detached thread that may still be
    // touching the folder, so a failed removal is not an error here.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Builds an application with the given windows and a listener for tab events. The listener
    // captures the fixture, so the application must not deliver events after the fixture is gone.
    shell::App make_app(std::vector<shell::WindowConfig> windows) {
        shell::Builder builder;
        auto app = std::move(builder).build(shell::AppContext{});
        EXPECT_TRUE(app) << app.error().to_string();
        auto handle = app->handle();
        // Windows made now exist before the loop runs.
        for (auto& w : windows) EXPECT_TRUE(handle.create_window(std::move(w)));
        // Ties the event's type name to the name the listener below uses.
        EXPECT_TRUE(handle.event_registry().insert("OpenTabBrowserEvent", "open-tab-browser-event"));
        handle.listen("open-tab-browser-event",
                      [this](const shell::EventDelivery& d) { m_open_tabs.push_back(bc::json::dump(d.payload)); });
        return std::move(*app);
    }

    static shell::WindowConfig window(std::string label, bool fullscreen = false) {
        shell::WindowConfig c;
        c.label = std::move(label);
        c.fullscreen = fullscreen;
        return c;
    }

    fs::path m_root;
    // Payloads as JSON text in order of arrival, so a test can compare both content and order.
    std::vector<std::string> m_open_tabs;
};

// Two exit requests are expected. Ready makes the first, which finds the phase not Ready and is
// prevented, giving "idle:prevented". The exit flow then makes its own with the phase at Ready,
// giving "ready:let through", and the loop ends.
TEST_F(RunEventHandlerTest, QuitRequestStartsTheExitFlowUnlessItIsReady) {
    auto app = make_app({window("main")});
    std::vector<std::string> events;
    auto ran = app.run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
        if (auto* r = std::get_if<shell::ExitRequestedEvent>(&event)) {
            // Read before the handler is called, because the handler starts the exit flow and may
            // move the phase.
            const bool ready_before = bc::app_exit::exit::current_phase() == bc::app_exit::exit::ExitPhase::Ready;
            bc::lib::handle_run_event(handle, event);
            events.push_back(std::string(ready_before ? "ready:" : "idle:") +
                             (r->is_prevented() ? "prevented" : "let through"));
            return;
        }
        if (std::holds_alternative<shell::ReadyEvent>(event)) handle.request_exit();
        bc::lib::handle_run_event(handle, event);
    });
    ASSERT_TRUE(ran);
    // The platform's request is held back and replaced by the exit flow,
    // whose own request then goes through.
    EXPECT_EQ(events, (std::vector<std::string>{"idle:prevented", "ready:let through"}));
}

TEST_F(RunEventHandlerTest, OpenedUrlsBecomeTabsInOrderWithoutContext) {
    // The second round has no main window: raising it must then be skipped without losing the
    // links.
    for (bool with_main : {true, false}) {
        SCOPED_TRACE(with_main);
        m_open_tabs.clear();
        auto app =
            make_app(with_main ? std::vector<shell::WindowConfig>{window("main")} : std::vector<shell::WindowConfig>{});
        auto handle = app.handle();
        // With the front end reported ready, links are sent during the handler call instead of
        // waiting in the queue, so they can be checked right after it.
        bc::plugins::event_queue::event_queue::frontend_ready(handle, "main", false);
        if (with_main) {
            ASSERT_TRUE(handle.window("main"));
            ASSERT_TRUE(handle.window("main")->minimize());
        }
        // Links that cannot be documents are dropped.
        shell::RunEvent event = shell::OpenedEvent{
            {"https://example.test", "javascript:alert(1)", "brindlecourt://exit", "file:///tmp/a.txt"}};
        bc::lib::handle_run_event(handle, event);
        ASSERT_EQ(m_open_tabs.size(), 2u);
        EXPECT_EQ(m_open_tabs[0],
                  R"({"status":"ok","data":{"url":"https://example.test/","open_now":true,"context":null}})");
        EXPECT_EQ(m_open_tabs[1],
                  R"({"status":"ok","data":{"url":"file:///tmp/a.txt","open_now":true,"context":null}})");
        // The window was minimised above, so both steps of raising it show here: it is restored
        // and has the focus.
        if (with_main) {
            EXPECT_FALSE(*handle.window("main")->is_minimized());
            EXPECT_TRUE(*handle.window("main")->is_focused());
        }
    }
}

TEST_F(RunEventHandlerTest, DestroyedWindowLeavesTheAttachRegistry) {
    namespace registry = bc::plugins::window::attach_registry;
    auto app = make_app({window("main")});
    auto& attached = bc::plugins::window::services_of(app.handle()).attach_registry;
    ASSERT_TRUE(attached.register_attach("downloads", "main", 0));
    ASSERT_TRUE(attached.register_attach("passwords", "main", 1));
    ASSERT_TRUE(attached.register_attach("toasts", "downloads", 0));
    // No window named "downloads" was ever created; the handler works from the label in the event
    // alone.
    shell::RunEvent event = shell::WindowRunEvent{{"downloads", shell::WindowEventKind::Destroyed}};
    bc::lib::handle_run_event(app.handle(), event);
    EXPECT_FALSE(attached.entry("downloads"));
    EXPECT_EQ(attached.entry("passwords"), (registry::AttachedWindow{"main", 0, 1}));
    // A child of the destroyed window keeps naming it.
    EXPECT_EQ(attached.children_sorted("downloads"), std::vector<std::string>{"toasts"});
    // Other window events change nothing.
    shell::RunEvent focus = shell::WindowRunEvent{{"passwords", shell::WindowEventKind::Focused}};
    bc::lib::handle_run_event(app.handle(), focus);
    EXPECT_EQ(attached.entry("passwords"), (registry::AttachedWindow{"main", 0, 1}));
}

TEST_F(RunEventHandlerTest, DestroyedWindowTakesItsTooltipsWithIt) {
    namespace tooltip = bc::plugins::tooltip::native;
    auto app = make_app({window("main"), window("files")});
    const auto handle = app.handle();
    // The loop is not running: this thread is the main thread.
    auto make = [&](const char* label) {
        auto made = tooltip::create_tooltip_inner(handle, handle.window(label), 10, 10, "hint",
                                                  bc::types::tooltip::TooltipPosition::Cursor);
        EXPECT_TRUE(made);
        // An ASSERT macro needs a function that returns nothing, so a failure is noted by EXPECT
        // above and 0 is returned as the id.
        return made ? made->id : 0;
    };
    const int of_files = make("files");
    const int of_main = make("main");
    // The native windows are looked up now, because after the event the registry no longer knows
    // the tooltip of "files" and its window could not be checked.
    const auto files_window = tooltip::tooltips_of(handle).window_of(of_files);
    const auto main_window = tooltip::tooltips_of(handle).window_of(of_main);
    ASSERT_TRUE(files_window && main_window);

    ASSERT_TRUE(handle.window("files")->destroy());
    // With no loop running, the event that follows the destruction is handed over by hand.
    shell::RunEvent event = shell::WindowRunEvent{{"files", shell::WindowEventKind::Destroyed}};
    bc::lib::handle_run_event(handle, event);
    EXPECT_FALSE(tooltip::tooltips_of(handle).window_of(of_files));
    EXPECT_FALSE(handle.window_server().window(*files_window));
    // The tooltip of the other window must stay, both in the registry and on the window server.
    EXPECT_EQ(tooltip::tooltips_of(handle).window_of(of_main), main_window);
    EXPECT_TRUE(handle.window_server().window(*main_window));
}

TEST_F(RunEventHandlerTest, DisplayModeFollowsTheMainWindow) {
    namespace po = bc::platform_specific::configure_presentation_options;
    struct Case {
        const char* name;
        std::vector<shell::WindowConfig> windows;
        std::uint32_t options;
    };
    const Case cases[] = {
        {"full screen", {window("main", true)}, po::full_screen_options},
        {"windowed", {window("main", false)}, 0},
        // A missing main window counts as not full screen.
        {"missing", {window("other", true)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell::Builder builder;
        builder.setup([](shell::App& app) { return bc::lib::setup_hook(app, {"app"}); });
        auto app = std::move(builder).build(shell::AppContext{c.windows});
        ASSERT_TRUE(app);
        // A start value that is not 0, so a callback that never ran cannot pass for the windowed
        // result.
        std::uint32_t after_setup = 12345;
        std::uint32_t after_toggle = 12345;
        // The run-event handler is not called here: the options have to come from the set-up hook
        // and from what it started.
        auto ran = app->run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
            if (!std::holds_alternative<shell::ReadyEvent>(event)) return;
            after_setup = po::current_presentation_options(handle);
            if (auto main = handle.window("main")) {
                // Leaving or entering full screen later follows the window.
                (void)main->set_fullscreen(!*main->is_fullscreen());
            }
            (void)handle.run_on_main([&after_toggle, handle] {
                // Read in a task of its own on the main thread, after the change of mode was
                // requested. The exit comes last, so the loop ends only once the value is stored.
                after_toggle = po::current_presentation_options(handle);
                handle.exit(0);
            });
        });
        ASSERT_TRUE(ran);
        EXPECT_EQ(after_setup, c.options);
        // Without a main window nothing was toggled. With one the result is the opposite of the
        // start: full screen options become 0, and 0 becomes the full screen options.
        if (c.windows.front().label == "main") {
            EXPECT_EQ(after_toggle, c.options == 0 ? po::full_screen_options : 0u);
        }
    }
}

TEST_F(RunEventHandlerTest, PresentationOptionsRefusedOffTheMainThread) {
    namespace po = bc::platform_specific::configure_presentation_options;
    auto app = make_app({window("main")});
    const auto before = po::current_presentation_options(app.handle());
    // Asks for the opposite of the present state (true when the options are 0), so a call that
    // took effect would show in the comparison. The worker is joined before the value is read
    // again.
    std::thread worker([&] { po::set_presentation_options(app.handle(), before == 0); });
    worker.join();
    EXPECT_EQ(po::current_presentation_options(app.handle()), before);
}

}  // namespace
