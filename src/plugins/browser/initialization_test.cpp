#include "plugins/browser/initialization.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BrowserInitialization, EngineLogSeverityPerLevel) {
    using bc::log::Level;
    const std::pair<Level, int> cases[] = {{Level::Off, 99}, {Level::Error, 4}, {Level::Warn, 3},
                                           {Level::Info, 2}, {Level::Debug, 1}, {Level::Trace, 1}};
    for (auto [level, severity] : cases) {
        SCOPED_TRACE(std::string(bc::log::level_name(level)));
        EXPECT_EQ(bc::plugins::browser::initialization::cef_log_severity(level), severity);
    }
}

}  // namespace
