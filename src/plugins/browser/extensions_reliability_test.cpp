// The extension listing under load on the model engine: observer reports
// interleaved with the first fill leave the cache equal to the engine's
// registry, and many rounds of every command leave no engine object behind.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using platform::shell::testing::RunningApp;

// Starts an application on the model engine for each test and registers the extension observer, so
// engine reports reach the same cache that the installed services hold.
class ExtensionLoad : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {});
        m_engine->set_recording(false);
        // Comes after the start, which fills m_app and installs the services; before that there is
        // neither an application nor a cache to register with.
        m_app->on_main([this] {
            extensions::manager::register_observer(services::installed()->extension_cache, m_app->app().downgrade());
        });
    }
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
};

cef::model::ModelExtension named(int i) {
    cef::model::ModelExtension e;
    e.id = "e" + std::to_string(i);
    e.name = "N" + std::to_string(i);
    return e;
}

// Races the first list_extensions, which has to fill the cache, against 1000 steps on the engine's
// UI thread. A report lost or overwritten during the fill would show as a missing or surplus id at
// the end.
TEST_F(ExtensionLoad, ReportsInterleavedWithTheFirstFillLeaveTheCacheEqualToTheRegistry) {
    for (int i = 0; i < 20; ++i) m_engine->set_extension(named(i));
    std::thread reporter([&] {
        for (int i = 0; i < 1000; ++i) {
            auto engine = m_engine;
            // Installs of e20..e519, each second one taken out again.
            ASSERT_TRUE(ui_thread::run_on_cef_ui([engine, i] {
                // Two steps share one id: i = 2 installs e21 and i = 3 uninstalls it, while i = 0
                // installs e20 and i = 1 leaves it. Of the 500 ids the 250 even ones stay.
                const int id = 20 + i / 2;
                if (i % 2 == 0) {
                    engine->install_extension(named(id), false);
                } else if (id % 2 == 1) {
                    (void)cef::cef_extension_manager_get_global()->uninstall("e" + std::to_string(id));
                }
            }));
        }
    });
    // Started while the reporter is running, so that the fill can fall between its reports.
    auto first = m_app->start("list_extensions");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Join first, then settle: only once the last step has been issued can settling cover the work
    // of all of them.
    reporter.join();
    testing::settle_tab_work(*m_app);
    // The 20 extensions set at the start plus the 250 even installs, 270 ids in all.
    std::set<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.insert("e" + std::to_string(i));
    for (int id = 20; id < 520; ++id) {
        if (id % 2 == 0) expected.insert("e" + std::to_string(id));
    }
    // Sets compare which ids are present, whatever order the command lists them in.
    std::set<std::string> cached;
    for (const auto& info : m_app->invoke("list_extensions").value) cached.insert(info["id"].get<std::string>());
    EXPECT_EQ(cached, expected);
}

TEST_F(ExtensionLoad, RoundsOfEveryCommandLeaveNoEngineObjectBehind) {
    // The tab is opened before the baseline is taken, so the objects it keeps alive count on both
    // sides.
    ASSERT_EQ(m_app->invoke("create_browser_tab", testing::tab_args("t1", "https://a.test/")).value, Json(true));
    auto e = named(1);
    // Badge, icon and menu are filled in so that the commands reading them have something to
    // fetch.
    e.badge_text = "x";
    e.icon_pngs = {{1.0f, {1, 2, 3}}};
    e.menu_json = R"([{"id":"m","title":"M","type":"normal","enabled":true,"visible":true,"checked":false}])";
    m_engine->set_extension(e);
    testing::settle_tab_work(*m_app);
    // The baseline is read after settling, so leftovers of the setup do not raise it and hide a
    // leak.
    const auto before = m_engine->counts().objects;
    const Json ids = {{"browserId", "t1"}, {"extId", "e1"}};
    Json rect = ids;
    for (const char* k : {"x", "y", "width", "height"}) rect[k] = 1;
    Json item = ids;
    item["itemId"] = "m";
    // The answers are dropped because only the object count matters here. Repetition makes a small
    // leak plain: one object kept per round would leave 200 too many.
    for (int round = 0; round < 200; ++round) {
        (void)m_app->invoke("list_extensions");
        (void)m_app->invoke("get_extension", Json{{"id", "e1"}});
        (void)m_app->invoke("show_extension_popup", rect);
        (void)m_app->invoke("click_extension_action", rect);
        (void)m_app->invoke("get_extension_action_icon", ids);
        (void)m_app->invoke("get_extension_action_badge", ids);
        (void)m_app->invoke("get_extension_action_context_menu", ids);
        (void)m_app->invoke("execute_extension_action_context_menu", item);
        (void)m_app->invoke("close_extension_popup", ids);
        (void)m_app->invoke("close_all_extension_popups", Json{{"browserId", "t1"}});
    }
    // Work still queued could hold engine objects, so it has to finish before the counts are
    // compared.
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(m_engine->counts().objects, before);
    EXPECT_EQ(m_engine->counts().leaked_tasks, 0u);
}

}  // namespace
}  // namespace bc::plugins::browser
