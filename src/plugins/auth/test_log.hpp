#pragma once

// For tests: the process's capturing logger, installed once for all the
// sign-in tests of this program, at the finest level.

#include <memory>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

namespace bc::plugins::auth::testing {

inline log::testing::CaptureLogger& auth_test_log() {
    static const auto logger = [] {
        auto l = std::make_shared<log::testing::CaptureLogger>();
        EXPECT_TRUE(log::install_logger(l));
        return l;
    }();
    log::set_max_level(log::Level::Trace);
    return *logger;
}

}  // namespace bc::plugins::auth::testing
