#pragma once

// For tests: the process's capturing logger, installed once for all the
// sign-in tests of this program, at the finest level; a value or a test
// failure; the wall clock in Unix seconds.

#include <chrono>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "plugins/auth/error.hpp"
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

template <class T>
T must_ok(AuthResult<T> result) {
    if (!result) ADD_FAILURE() << result.error().to_string();
    return std::move(result).value();
}

inline std::int64_t wall_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace bc::plugins::auth::testing
