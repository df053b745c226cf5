#include "plugins/window/raise_level.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/window/services.hpp"
#include "plugins/window/testing/window_app_testing.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::raise_level {
namespace {

using platform::shell::InvokeOutcome;
using platform::windowing::WindowId;
using testing::RunningApp;
using testing::test_window;
using Lines = std::vector<std::string>;

class RaiseLevelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app.emplace(testing::window_app_options(
            {test_window("main", {0, 0}, {800, 600}), test_window("search", {0, 0}, {10, 10}, false),
             test_window("agent", {0, 0}, {10, 10}, false), test_window("files", {0, 0}, {10, 10}, false),
             test_window("other", {0, 0}, {10, 10}, false)}));
    }
    void TearDown() override { m_app.reset(); }
    // The running application's record.
    attach_registry::AttachRegistry& registry_of() const { return services_of(m_app->app()).attach_registry; }

    void expect_null(const InvokeOutcome& outcome) {
        EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved) << outcome.value.dump();
        EXPECT_EQ(outcome.value, Json(nullptr));
    }
    void present(const std::string& label, std::int32_t layer) {
        expect_null(m_app->invoke("present_attached_window", Json{{"label", label},
                                                                  {"parentLabel", "main"},
                                                                  {"layer", layer},
                                                                  {"bounds", Json::array({0, 0, 10, 10})}}));
    }
    void raise(const std::string& label) {
        expect_null(m_app->invoke("raise_window_level", Json{{"label", label}}));
        m_app->settle();
    }
    std::vector<WindowId> children_of_main() { return m_app->info(m_app->id_of("main")).children; }
    std::vector<WindowId> ids(std::initializer_list<const char*> labels) {
        std::vector<WindowId> out;
        for (const char* label : labels) out.push_back(m_app->id_of(label));
        return out;
    }

    std::optional<RunningApp> m_app;
};

TEST_F(RaiseLevelTest, RaiseMovesAChildToTheFrontOfItsLayerOnly) {
    present("search", 0);
    present("agent", 0);
    present("files", 1);
    EXPECT_EQ(children_of_main(), ids({"search", "agent", "files"}));
    raise("search");
    EXPECT_EQ(children_of_main(), ids({"agent", "search", "files"}));
    EXPECT_EQ(registry_of().entry("search")->raise_order, 4u);
    // Unregistered windows are only ordered front; the counter still moves.
    raise("main");
    raise("agent");
    EXPECT_EQ(registry_of().entry("agent")->raise_order, 6u);
    EXPECT_EQ(children_of_main(), ids({"search", "agent", "files"}));
}

TEST_F(RaiseLevelTest, RaisingAHiddenChildShowsItAndRestacks) {
    present("search", 0);
    present("agent", 0);
    m_app->on_main([&] { (void)m_app->app().window("search")->hide(); });
    ASSERT_FALSE(m_app->info(m_app->id_of("search")).ordered_in);
    raise("search");
    const auto info = m_app->info(m_app->id_of("search"));
    EXPECT_TRUE(info.ordered_in);
    EXPECT_EQ(info.parent, m_app->id_of("main"));
    EXPECT_EQ(children_of_main(), ids({"agent", "search"}));
}

TEST_F(RaiseLevelTest, FailuresAreLoggedAndAnsweredWithNull) {
    (void)m_app->take_log();
    raise("nope");
    m_app->app().window("search")->fail_next(platform::shell::WindowOp::NativeHandle, "gone");
    raise("search");
    expect_null(m_app->invoke("show_window_without_focus", Json{{"label", "nope"}}));
    m_app->app().window("search")->fail_next(platform::shell::WindowOp::NativeHandle, "gone");
    expect_null(m_app->invoke("show_window_without_focus", Json{{"label", "search"}}));
    m_app->settle();
    EXPECT_EQ(m_app->take_log(),
              (Lines{"ERROR [raise_window_level] Window 'nope' not found",
                     "ERROR [raise_window_level] ns_window('search') failed: gone — window destroyed, but the label is "
                     "still registered (runtime never sent Destroyed)",
                     "ERROR [show_window_without_focus] Window 'nope' not found",
                     "ERROR [show_window_without_focus] ns_window('search') failed: gone"}));
    EXPECT_FALSE(m_app->info(m_app->id_of("search")).ordered_in);
}

TEST_F(RaiseLevelTest, ShowWithoutFocusKeepsTheKeyWindowAndNoLevelEverChanges) {
    ASSERT_TRUE(m_app->on_main([&] { return m_app->app().window("main")->set_focus().has_value(); }));
    const auto main = m_app->id_of("main");
    present("search", 0);
    expect_null(m_app->invoke("show_window_without_focus", Json{{"label", "other"}}));
    m_app->settle();
    const auto other = m_app->info(m_app->id_of("other"));
    EXPECT_TRUE(other.ordered_in);
    EXPECT_EQ(other.parent, std::nullopt);
    EXPECT_EQ(m_app->on_main([&] { return *m_app->server().key_window(); }), main);
    EXPECT_FALSE(registry_of().entry("other"));
    // The window is in front of main among the visible windows.
    const auto order = m_app->on_main([&] { return *m_app->server().ordered_windows(); });
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), m_app->id_of("other"));
    raise("search");
    for (const auto& e : m_app->server().journal()) {
        SCOPED_TRACE(e.receiver + " " + e.selector);
        EXPECT_EQ(e.selector.find("Level"), std::string::npos);
    }
    for (const char* label : {"main", "search", "other"}) {
        EXPECT_EQ(m_app->info(m_app->id_of(label)).spec.level, 0) << label;
    }
}

}  // namespace
}  // namespace bc::plugins::window::raise_level
