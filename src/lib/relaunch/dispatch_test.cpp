/*
 * Tests the dispatch functions against a fake LaunchActions that writes each recorded call into a
 * journal, so one comparison checks both which actions ran and their order. A capturing logger is
 * installed around each test to check the warnings as well. Most tests are tables whose rows build
 * a fresh fake, so journals do not mix.
 */
#include "lib/relaunch/dispatch.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

#include "util/log.hpp"

namespace {

using bc::relaunch::ExitConfirmation;
using bc::relaunch::ExitPhase;
namespace dispatch = bc::relaunch::dispatch;

using DispatchTestLogger = bc::log::testing::CaptureLogger;

// Records every call in one journal, in order, so tests see the sequence.
class DispatchTestActions : public bc::relaunch::LaunchActions {
public:
    // Stands in for the main window and writes into the owner's journal, so window steps and
    // application calls appear in one sequence. It holds a reference, so it must not outlive the
    // DispatchTestActions that made it.
    class Window : public bc::relaunch::MainWindowControl {
    public:
        Window(DispatchTestActions& owner) : m_owner(owner) {}
        bc::Result<void> unminimize() override { return step("unminimize"); }
        bc::Result<void> show() override { return step("show"); }
        bc::Result<void> focus() override { return step("focus"); }

    private:
        // The step is recorded before it may fail, so a failing step still shows up in the
        // journal. An empty failing_step matches no name and lets all three steps succeed.
        bc::Result<void> step(const std::string& name) {
            m_owner.journal.push_back(name);
            if (m_owner.failing_step == name) return bc::fail("window is being destroyed");
            return {};
        }
        DispatchTestActions& m_owner;
    };

    ExitPhase exit_phase() override {
        // The query itself is recorded, which lets a test prove that an ignored second launch did
        // nothing beyond reading the phase.
        journal.push_back("phase");
        return phase;
    }
    std::shared_ptr<bc::relaunch::MainWindowControl> main_window() override {
        // Asking for the window leaves no journal entry; a missing window shows only as absent
        // steps and a logged warning.
        if (!window_present) return nullptr;
        return std::make_shared<Window>(*this);
    }
    void emit_or_queue_open_tab(std::string url, std::optional<bc::types::app_link::LinkContext> context) override {
        // The context is written as JSON, so an absent one reads "null" at the end of the entry.
        journal.push_back("open-tab " + url + " " + bc::json::dump(bc::json::write(context)));
    }
    void activate_notification(bc::plugins::notifications::route::NotificationRoute route) override {
        journal.push_back("activate " + bc::json::dump(bc::json::write(route)));
    }
    void request_exit(ExitConfirmation confirmation, std::optional<int> exit_code, std::string_view reason) override {
        // Confirmation, exit code and reason are all spelled out, so a change to any of them in
        // the exit link's request breaks a comparison.
        journal.push_back(std::string("exit ") +
                          (confirmation == ExitConfirmation::Skip ? "skip-confirmation" : "ask") +
                          (exit_code ? " code " + std::to_string(*exit_code) : " no-code") + " " + std::string(reason));
    }

    ExitPhase phase = ExitPhase::Idle;
    bool window_present = true;
    std::string failing_step;
    std::vector<std::string> journal;
};

class DispatchTest : public ::testing::Test {
protected:
    // Trace level lets every message through, so an unexpected one of any level fails the log
    // comparisons.
    void SetUp() override { bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace); }
    // Detaches the capture logger so that messages written after this test do not land in it.
    void TearDown() override { bc::log::testing::replace_logger(nullptr, bc::log::Level::Off); }

    std::shared_ptr<DispatchTestLogger> m_logger = std::make_shared<DispatchTestLogger>();
};

const std::string dispatch_test_program = "/opt/brindlecourt/brindlecourt";
// The context "c1" is not a UUID. An open link would drop it, but a notification route carries it
// through, as the activation text below shows.
const std::string dispatch_test_notification = "brindlecourt://notification?target=chat&chat=k1&context=c1";
const std::string dispatch_test_activation = R"(activate {"contextId":"c1","target":{"type":"chat","chatKey":"k1"}})";

// Checks open_launch_link, which neither reads the exit phase nor touches the window, so no
// expected journal has "phase" or window entries.
TEST_F(DispatchTest, FirstLaunchFollowsTheBestLinkOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> journal;
    };
    const Case cases[] = {
        {"notification wins over exit",
         {dispatch_test_program, "brindlecourt://exit", dispatch_test_notification},
         {dispatch_test_activation}},
        {"web address before exit opens and does not quit",
         {dispatch_test_program, "https://A.example", "brindlecourt://exit"},
         {"open-tab https://A.example null"}},
        {"exit link", {dispatch_test_program, "BRINDLECOURT://eXiT"}, {"exit skip-confirmation no-code app-link"}},
        {"open link with an automatic context",
         {dispatch_test_program, "brindlecourt://open?url=https%3A%2F%2FA.example&context=auto"},
         {R"(open-tab https://a.example/ {"type":"auto"})"}},
        {"open link with a context id",
         {dispatch_test_program,
          "brindlecourt://open?url=https://a.example/&context=0f8fad5b-d9cb-469f-a165-70867728950e"},
         {R"(open-tab https://a.example/ {"type":"id","contextId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"}},
        // The program path is not considered, even when it looks like a link.
        {"program path is skipped", {"https://a.example/"}, {}},
        {"invalid UTF-8 argument is skipped", {dispatch_test_program, "https://a.example/\xff"}, {}},
        {"no arguments at all", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchTestActions actions;
        dispatch::open_launch_link(actions, c.args);
        EXPECT_EQ(actions.journal, c.journal);
    }
    // Checked once after all rows: skipped arguments, including the one with invalid UTF-8, must
    // not cause a warning.
    EXPECT_EQ(m_logger->take(), std::vector<std::string>{});
}

// Covers all five exit phases. The cut lies between Confirming, where the user may still be asked,
// and Preparing, from which handle returns early.
TEST_F(DispatchTest, SecondLaunchByExitPhase) {
    struct Case {
        ExitPhase phase;
        std::vector<std::string> journal;
    };
    // The order matters here: the phase is read first, the window is raised next, and the tab is
    // opened last.
    const std::vector<std::string> handled{"phase", "unminimize", "show", "focus", "open-tab https://a.example/ null"};
    const std::vector<std::string> ignored{"phase"};
    const Case cases[] = {
        {ExitPhase::Idle, handled},     {ExitPhase::Confirming, handled}, {ExitPhase::Preparing, ignored},
        {ExitPhase::Draining, ignored}, {ExitPhase::Ready, ignored},
    };
    for (const auto& c : cases) {
        // The phase is traced as its number, so a failure in row 2 means Preparing.
        SCOPED_TRACE(static_cast<int>(c.phase));
        DispatchTestActions actions;
        actions.phase = c.phase;
        const std::vector<std::string> args{dispatch_test_program, "https://a.example/"};
        dispatch::handle(actions, args);
        EXPECT_EQ(actions.journal, c.journal);
        EXPECT_EQ(m_logger->take(), std::vector<std::string>{});
    }
}

// Neither argument is a link: "--some-flag" is not a URL, and "brindlecourt:exit" has the right
// scheme but no host. The window is raised all the same.
TEST_F(DispatchTest, SecondLaunchRaisesTheWindowEvenWithoutALink) {
    DispatchTestActions actions;
    const std::vector<std::string> args{dispatch_test_program, "--some-flag", "brindlecourt:exit"};
    dispatch::handle(actions, args);
    EXPECT_EQ(actions.journal, (std::vector<std::string>{"phase", "unminimize", "show", "focus"}));
    EXPECT_EQ(m_logger->take(), std::vector<std::string>{});
}

// Raising the window and following the link are independent: whichever step fails, the activation
// must still be the last journal entry, with exactly one warning logged.
TEST_F(DispatchTest, WindowFailuresAreLoggedAndTheLinkIsStillFollowed) {
    struct Case {
        const char* name;
        bool window_present;
        std::string failing_step;
        std::vector<std::string> journal;
        std::vector<std::string> logs;
    };
    // The message carries the error text and not the step's name, so the three failing rows share
    // it; their journals tell them apart by where the steps stop.
    const std::string failed =
        "WARN brindlecourt_lib::relaunch::dispatch [show_main_window] failed to raise the main "
        "window: window is being destroyed";
    const Case cases[] = {
        {"missing window",
         false,
         "",
         {"phase", dispatch_test_activation},
         {"WARN brindlecourt_lib::relaunch::dispatch [show_main_window] main window is missing"}},
        {"un-minimise fails", true, "unminimize", {"phase", "unminimize", dispatch_test_activation}, {failed}},
        {"show fails", true, "show", {"phase", "unminimize", "show", dispatch_test_activation}, {failed}},
        {"focus fails", true, "focus", {"phase", "unminimize", "show", "focus", dispatch_test_activation}, {failed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchTestActions actions;
        actions.window_present = c.window_present;
        actions.failing_step = c.failing_step;
        const std::vector<std::string> args{dispatch_test_program, dispatch_test_notification};
        dispatch::handle(actions, args);
        EXPECT_EQ(actions.journal, c.journal);
        EXPECT_EQ(m_logger->take(), c.logs);
    }
}

// Hands ready-made links straight to follow, so there is no parsing, no phase check and no window
// step. Both calls use the same fake, and the journal therefore holds their entries one after the
// other.
TEST_F(DispatchTest, FollowEachKind) {
    DispatchTestActions actions;
    dispatch::follow(actions, bc::relaunch::link::Link(bc::relaunch::link::Link::Exit{}));
    dispatch::follow(actions, bc::relaunch::link::Link(bc::relaunch::link::Link::Open{
                                  "https://a.example/",
                                  bc::types::app_link::LinkContext(bc::types::app_link::LinkContext::Auto{})}));
    EXPECT_EQ(actions.journal, (std::vector<std::string>{"exit skip-confirmation no-code app-link",
                                                         R"(open-tab https://a.example/ {"type":"auto"})"}));
}

}  // namespace
