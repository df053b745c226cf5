#include "plugins/browser/profiles/profile_binary.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

using platform::cef::model::ModelBinary;
using platform::shell::testing::RunningApp;

// The model engine runs a profile on the full binary while it has an
// installed extension, chosen when its first browser comes.
class ProfileBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_variable = std::make_unique<paths::testing::ScopedVariable>("APP_DATA_DIR", m_root.path().string());
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events,
                                                 {"suspend-tab-event", "tab-in-memory-event", "close-tab-event",
                                                  "profile-browser-restart-event"});
    }
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    void invoke(const std::string& command, Json args) {
        (void)m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
    }
    void changed(const std::string& profile) {
        m_app->on_main([&] { profile_binary::after_extensions_changed(profile); });
        testing::settle_tab_work(*m_app);
    }
    std::optional<ModelBinary> binary(const std::string& profile) {
        const auto folder = paths::profile_path(profile);
        return folder ? m_engine->profile_binary(folder->string()) : std::nullopt;
    }
    static std::string tab_event(std::string_view name, std::string_view id) {
        return std::string(name) + R"( {"status":"ok","data":{"id":")" + std::string(id) + R"("}})";
    }

    paths::testing::TempFolder m_root;
    std::unique_ptr<paths::testing::ScopedVariable> m_variable;
    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<platform::cef::model::ModelEngine> m_engine;
};

TEST_F(ProfileBinaryTest, TheProfileMovesBinaryWithItsTabsBackAndAChangeThatKeepsItRestartsNothing) {
    invoke("create_browser_tab", testing::tab_args("shown", "https://a.test/"));
    invoke("create_browser_tab", testing::tab_args("hidden", "https://b.test/"));
    invoke("create_browser_tab", testing::tab_args("other", "https://c.test/", {{"profileId", "p2"}}));
    invoke("open_browser_tab", {{"id", "shown"}});
    const auto other = testing::test_tabs().tab_browser("other");
    ASSERT_TRUE(other);
    EXPECT_EQ(binary("p1"), ModelBinary::shell);

    const auto extension = platform::cef::profile_extensions::folder(*paths::profile_path("p1")) / "fixture-0000abcd";
    std::filesystem::create_directories(extension);
    std::ofstream(extension / "manifest.json") << R"({"manifest_version": 3, "name": "F", "version": "1"})";

    struct Step {
        const char* name;
        bool add;
        ModelBinary binary;
    };
    for (const Step& step :
         {Step{"first extension", true, ModelBinary::full}, Step{"last extension gone", false, ModelBinary::shell}}) {
        SCOPED_TRACE(step.name);
        if (!step.add) std::filesystem::remove_all(extension);
        (void)m_events.take();
        changed("p1");
        auto events = m_events.take();
        // The two suspensions come in the registry's order.
        if (events.size() == 4) std::sort(events.begin() + 1, events.begin() + 3);
        const std::string restart =
            std::string(R"(profile-browser-restart-event {"status":"ok","data":{"profile_id":"p1","extensions":)") +
            (step.add ? "true" : "false") + R"(,"error":null}})";
        // Told first, both suspended, then the shown one back by itself.
        EXPECT_EQ(events, (std::vector<std::string>{restart, tab_event("suspend-tab-event", "hidden"),
                                                    tab_event("suspend-tab-event", "shown"),
                                                    tab_event("tab-in-memory-event", "shown")}));
        EXPECT_EQ(binary("p1"), step.binary);
        EXPECT_EQ(testing::test_tabs().tab_url("shown"), std::optional<std::string>("https://a.test/"));
        EXPECT_TRUE(testing::test_tabs().tab_browser("shown"));
        EXPECT_FALSE(testing::test_tabs().tab_browser("hidden"));
        EXPECT_TRUE(testing::test_tabs().tab_exists("hidden"));
        EXPECT_EQ(testing::test_tabs().tab_browser("other"), other);

        invoke("open_browser_tab", {{"id", "hidden"}});
        EXPECT_EQ(testing::test_tabs().tab_url("hidden"), std::optional<std::string>("https://b.test/"));
        EXPECT_TRUE(testing::test_tabs().tab_browser("hidden"));
        invoke("hide_browser_tabs", {{"ids", {"hidden"}}});

        // Already where it should be: nothing restarts.
        (void)m_events.take();
        changed("p1");
        EXPECT_EQ(m_events.take(), std::vector<std::string>{});
        EXPECT_EQ(binary("p1"), step.binary);
    }
    EXPECT_EQ(binary("p2"), ModelBinary::shell);
}

// A profile whose folder cannot be named changes nothing and says why.
TEST_F(ProfileBinaryTest, AnInvalidProfileIdRestartsNothing) {
    invoke("create_browser_tab", testing::tab_args("a", "https://a.test/"));
    (void)m_events.take();
    (void)m_app->take_log("");
    changed("../p1");
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
    EXPECT_EQ(m_app->take_log("brindlecourt_lib::plugins::browser::profile_binary"),
              std::vector<std::string>{"ERROR after_extensions_changed: no folder for profile '../p1': invalid profile "
                                       "id: \"../p1\""});
    EXPECT_TRUE(testing::test_tabs().tab_browser("a"));
}

}  // namespace
}  // namespace bc::plugins::browser
