/*
 * Pins the written JSON of the window events: an empty array for folding and unfolding, an object
 * with its flag for full screen.
 */
#include <gtest/gtest.h>

#include "types/unfolding_window.hpp"
#include "types/window_mode.hpp"

namespace bc::types {
namespace {

TEST(WindowEventRecords, FoldEventsAreEmptyArraysAndTheModeAnObject) {
    EXPECT_EQ(json::dump(write_json(unfolding_window::FoldWindowEvent{})), "[]");
    EXPECT_EQ(json::dump(write_json(unfolding_window::UnfoldWindowEvent{})), "[]");
    EXPECT_EQ(json::dump(json::write(window_mode::MainWindowFullscreenChangedEvent{true})), R"({"fullscreen":true})");
}

}  // namespace
}  // namespace bc::types
