/*
 * Drives the command-line scan on local flags and the enabled query on the process-wide one, which
 * has to stay empty for the last test. The second test also swaps in a capturing logger and takes
 * it out again at its end.
 */
#include "lib/config/performance_overlay.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

#include "util/log.hpp"

namespace {

using OverlayTestRecord = bc::log::testing::CapturedRecord;

using OverlayTestLogger = bc::log::testing::CaptureLogger;

TEST(PerformanceOverlay, FlagMatchesOnlyTheWholeArgument) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool expected;
    };
    const Case cases[] = {
        {"absent", {"/usr/bin/brindlecourt", "--lang=en"}, false},
        {"with =1 appended", {"/usr/bin/brindlecourt", "--performance-overlay=1"}, false},
        {"other case", {"/usr/bin/brindlecourt", "--Performance-Overlay"}, false},
        {"first after the program", {"/usr/bin/brindlecourt", "--performance-overlay", "x"}, true},
        {"last", {"/usr/bin/brindlecourt", "a", "b", "--performance-overlay"}, true},
        {"as the program path itself", {"--performance-overlay"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh flag per case, since a second fill would keep the previous case's value.
        bc::config::WriteOnceFlag flag;
        bc::config::init_performance_overlay(flag, c.args);
        // Compared as an optional, so a flag left empty fails even where the expected value is
        // false.
        EXPECT_EQ(flag.get(), std::optional<bool>(c.expected));
    }
}

TEST(PerformanceOverlay, SecondFillKeepsTheFirstValueAndLogsAnError) {
    auto logger = std::make_shared<OverlayTestLogger>();
    // Installed before the first fill, so a record written by either fill is captured.
    bc::log::testing::replace_logger(logger, bc::log::Level::Trace);

    bc::config::WriteOnceFlag flag;
    EXPECT_EQ(flag.get(), std::nullopt);
    const std::vector<std::string> with{"prog", "--performance-overlay"};
    const std::vector<std::string> without{"prog"};
    bc::config::init_performance_overlay(flag, with);
    // The first fill must be silent; the single record checked below therefore comes from the
    // second.
    EXPECT_TRUE(logger->records().empty());
    bc::config::init_performance_overlay(flag, without);
    EXPECT_EQ(flag.get(), std::optional<bool>(true));
    EXPECT_EQ(logger->records(), (std::vector<OverlayTestRecord>{{bc::log::Level::Error, "brindlecourt_lib::config",
                                                                  "performance overlay flag is already set"}}));
    // The logger is global to the process, so it is removed before other tests run.
    bc::log::testing::replace_logger(nullptr, bc::log::Level::Off);
}

TEST(PerformanceOverlay, ProcessFlagReadsFalseWhileEmpty) {
    // Nothing in this program fills the process-wide flag.
    EXPECT_FALSE(bc::config::performance_overlay_enabled());
}

}  // namespace
