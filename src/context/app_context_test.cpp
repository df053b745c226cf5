#include "context/app_context.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppContext, OneHiddenFullScreenMainWindow) {
    const auto context = bc::context::run_inner();
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Brindlecourt");
    EXPECT_TRUE(main.fullscreen);
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(main.size.width, 800);
    EXPECT_EQ(main.size.height, 600);
}

}  // namespace
