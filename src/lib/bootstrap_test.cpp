#include "lib/bootstrap.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "bindings/builder.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"

namespace {

namespace shell = bc::platform::shell;

// The typed events enter the application's registry at start-up; one whose
// name is taken already (here by another type) stops the process with the
// registry's text.
TEST(BootstrapDeathTest, AnEventNameTakenAlreadyStopsStartUpWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Inside the test program's own folder: the death test's child, which
    // makes it, ends without removing it.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::filesystem::path root = std::filesystem::path(home) / "bootstrap";
    EXPECT_DEATH(
        {
            std::filesystem::create_directories(root);
            ::setenv("HOME", root.c_str(), 1);
            ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
            ::setenv("APP_DATA_DIR", (root / "data").c_str(), 1);
            auto bindings = bc::bindings::build_typed_bindings(&bc::dispatch::bindings_command);
            shell::Builder builder;
            auto app = std::move(builder).build(shell::AppContext{});
            if (bindings && app &&
                app->handle().event_registry().insert("ExitConfirmation", "app-exit-confirm-requested")) {
                (void)bc::lib::bootstrap_setup(app->handle(), *bindings, bc::log::Level::Info);
            }
        },
        "Another event with name app-exit-confirm-requested is already registered!");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
