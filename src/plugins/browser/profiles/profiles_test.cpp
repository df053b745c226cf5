#include "plugins/browser/profiles/profiles.hpp"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cef/model/model_engine.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::profiles {
namespace {

TEST(BrowserProfiles, WithoutTheEngineADeletionFindsNoProfileManager) {
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logs, log::Level::Trace);
    const paths::testing::TempFolder root;
    ASSERT_EQ(::setenv("APP_DATA_DIR", root.path().c_str(), 1), 0);
    testing::clear_calls();
    // The deletion step runs inline: this thread is the engine's UI thread.
    auto engine = platform::cef::model::ModelEngine::standalone(std::make_shared<runtime::ManualClock>());
    engine->set_manager_absent(platform::cef::model::Manager::profile);
    ASSERT_TRUE(platform::cef::install_engine(engine));

    const auto deleted = delete_cef_profile("Profile_1-a");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), (types::error::Error{501, "Profile manager is not available"}));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "User Data" / "Profile_1-a"));
    EXPECT_EQ(logs->take(), (std::vector<std::string>{"ERROR " + std::string(log_target) +
                                                      " delete_cef_profile: global ProfileManager is not available"}));

    // An id that could leave the user-data folder, or name it whole (the
    // empty one), is refused before anything is touched.
    for (const char* id : {"", "../x", "a b", "a/b", "a.b", "ü"}) {
        SCOPED_TRACE(id);
        const auto refused = delete_cef_profile(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (types::error::Error{500, "Unexpected internal error"}));
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "x"));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "User Data" / "Profile_1-a"));
    EXPECT_EQ(testing::calls().size(), 7u);
    EXPECT_TRUE(logs->take().empty());

    // Without an engine the step is refused, so no answer can come.
    EXPECT_EQ(platform::cef::uninstall_engine(), engine);
    const auto refused = delete_cef_profile("Profile_1-a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (types::error::Error{501, "Profile manager is not available"}));
    const auto lines = logs->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        lines[0].starts_with("ERROR brindlecourt_lib::plugins::browser::ui_thread run_on_cef_ui: CEF rejected task "
                             "from src/plugins/browser/profiles/profiles.cpp:"))
        << lines[0];
    EXPECT_EQ(lines[1], "WARN " + std::string(log_target) +
                            " delete_cef_profile: run_on_cef_ui rejected the task (CEF shutting down?)");
    ::unsetenv("APP_DATA_DIR");
    log::testing::replace_logger(nullptr, log::Level::Off);
}

}  // namespace
}  // namespace bc::plugins::browser::profiles
