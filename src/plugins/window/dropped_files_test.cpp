#include "plugins/window/dropped_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "context/permissions/permissions.hpp"
#include "plugins/window/testing/window_app_testing.hpp"

namespace bc::plugins::window::dropped_files {
namespace {

using platform::shell::InvokeOutcome;
using testing::RunningApp;
using testing::test_window;

// The application window itself is Chromium on a display (its own tests);
// here is what the command answers around it.
TEST(DroppedFiles, OnlyTheMainWindowAsksAndOnlyWhereTheApplicationWindowShowsIt) {
    auto options = testing::window_app_options({test_window("main"), test_window("agent")});
    options.authority = context::permission_producer();
    RunningApp app(options);
    ASSERT_TRUE(app.started());
    struct Case {
        std::string caller;
        Json args;
        InvokeOutcome::Kind kind;
        std::string answer;
    };
    const Case cases[] = {
        {"agent", Json{{"key", "drop-1"}}, InvokeOutcome::Kind::Rejected,
         "get_dropped_file_paths is only available from the main window"},
        {"main", Json{{"key", "drop-1"}}, InvokeOutcome::Kind::Rejected,
         "the places of dropped files are known only in the application window"},
        {"main", Json::object(), InvokeOutcome::Kind::Rejected, ""},
        {"main", Json{{"key", 7}}, InvokeOutcome::Kind::Rejected, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller + " " + json::dump(c.args));
        const InvokeOutcome outcome = app.invoke("get_dropped_file_paths", c.args, c.caller);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.value.dump();
        // A missing or mistyped key is the shell's argument error, naming it.
        if (c.answer.empty())
            EXPECT_NE(outcome.value.dump().find("key"), std::string::npos) << outcome.value.dump();
        else
            EXPECT_EQ(outcome.value, Json(c.answer));
    }
}

}  // namespace
}  // namespace bc::plugins::window::dropped_files
