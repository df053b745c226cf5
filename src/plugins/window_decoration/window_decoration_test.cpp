/*
 * Runs the window setup against an in-process WindowServer and reads the result back from two
 * places: the spec the server holds for the window, and the lines a capturing logger collected.
 * Each test builds its own server and logger, so one test's windows and log lines don't reach the
 * next.
 */
#include "plugins/window_decoration/window_decoration.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/log.hpp"
#include "util/log_capture.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window_decoration {
namespace {

namespace windowing = platform::windowing;

class WindowDecorationTest : public ::testing::Test {
protected:
    // Capturing from Trace up makes an expected empty log strict: a line of any level would show.
    void SetUp() override { log::testing::replace_logger(m_log, log::Level::Trace); }
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    windowing::WindowServer m_server{m_clock,
                                     [](runtime::Task) { return false; },
                                     {windowing::Screen{{0, 0, 1440, 900}, 2.0}}};
    std::shared_ptr<log::testing::CaptureLogger> m_log = std::make_shared<log::testing::CaptureLogger>();
};

TEST_F(WindowDecorationTest, ABrowserWindowLosesItsShadowAndAnimation) {
    const auto id = *m_server.create_window({});
    const platform::shell::NativeHandle view{id};
    configure_window(m_server, &view);
    const auto info = *m_server.window(id);
    EXPECT_FALSE(info.spec.has_shadow);
    EXPECT_EQ(info.spec.animation_behavior, 2);
    EXPECT_EQ(m_log->take(), std::vector<std::string>{});
}

TEST_F(WindowDecorationTest, WithoutAWindowOrOnAFailureItOnlyLogs) {
    const platform::shell::NativeHandle detached{};
    // A null pointer and a handle with an empty `window` take the same early return, hence two
    // equal lines below before the one for the throw, which names the operation but not "boom".
    configure_window(m_server, nullptr);
    configure_window(m_server, &detached);
    guarded("configure_window", [] { throw std::runtime_error("boom"); });
    const std::string target = "brindlecourt_lib::plugins::window_decoration";
    EXPECT_EQ(m_log->take(),
              (std::vector<std::string>{"ERROR " + target + " configure_window: no NSWindow behind the handle",
                                        "ERROR " + target + " configure_window: no NSWindow behind the handle",
                                        "ERROR " + target + " window_decoration: panic in configure_window"}));
}

}  // namespace
}  // namespace bc::plugins::window_decoration
