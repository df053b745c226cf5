// Web notifications of pages on Debian's Chromium through the running
// application: the observer registers at start, and what a context's page
// raises with the site allowed reaches the notification centre routed to
// its tab; with the site blocked, nothing does.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/cef/contract/page_server.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/web_notifications/notifications.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "plugins/notifications/store.hpp"

namespace bc::plugins::browser {
namespace {

namespace chromium = platform::cef::chromium;
namespace contract = platform::cef::contract;
using paths::testing::TempFolder;

constexpr auto k_wait = std::chrono::seconds(60);
// The trailing space belongs to the prefix, so cutting the prefix off a recorded line leaves
// exactly the JSON text.
constexpr std::string_view k_published = "notification-published-event ";

class NotificationsOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from here with m_engine still null, which is how TearDown knows there
        // is nothing to stop.
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        m_variables = testing::private_folders(m_folder.path());
        auto server = contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"notification-published-event"});
        // Built only once the application runs, since it takes a handle to the app and the tabs of
        // the installed services.
        m_web.emplace(m_app->app().downgrade(), services::installed()->tabs);
        m_app->on_main([&] { m_web->init_observer(); });
    }
    void TearDown() override {
        // gtest runs TearDown even after a skip or a fatal failure in SetUp, when m_app and
        // m_pages may still be empty and must not be dereferenced.
        if (!m_engine) return;
        // The observer's owner goes first, on the same main thread that registered it, while the
        // application can still run the call.
        m_app->on_main([&] { m_web.reset(); });
        plugins::notifications::kinds::cef::lifecycle::testing::reset(m_app->app());
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, k_wait);
        m_pages->stop();
    }

    Json invoke(const std::string& command, Json args) { return m_app->invoke(command, std::move(args)).value; }
    // A tab of context `context` on the page, loaded, with notifications set to `setting`.
    void open(const std::string& id, const std::string& context, const char* setting) {
        // Drops hits of earlier pages, so the wait below can only be met by a request made after
        // this point.
        m_pages->clear_hits();
        Json args = testing::tab_args(id, m_page, {{"contextId", context}});
        ASSERT_EQ(invoke("create_browser_tab", args), Json(true));
        ASSERT_TRUE(m_pages->wait_for_hit("permissions", k_wait));
        ASSERT_TRUE(invoke("list_site_permissions", {{"id", id}}).is_array());
        ASSERT_EQ(invoke("set_site_permission", {{"id", id}, {"key", "notifications"}, {"value", setting}}),
                  Json(true));
    }
    // What the tab's page reads of Notification.permission, once it is `want`.
    bool permission_is(const std::string& id, const std::string& want) {
        // The setting is changed after the page has loaded, so the value is polled. One read may
        // take up to 5 seconds; one that yields nothing compares unequal to `want` and is tried
        // again until k_wait runs out.
        return testing::wait_until(
            [&] {
                return testing::read_page(*m_pages, id, "permission", "Notification.permission",
                                          std::chrono::seconds(5)) == want;
            },
            k_wait);
    }
    // The envelopes recorded so far, in the recorder's order. A line `notification-published-event
    // {"envelope":{"id":"x"}}` gives `{"id":"x"}`; lines of other events are passed over.
    std::vector<Json> published() {
        std::vector<Json> out;
        for (const auto& e : m_events.seen()) {
            if (e.starts_with(k_published)) out.push_back(Json::parse(e.substr(k_published.size()))["envelope"]);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the folder outlives the variables and the
    // application declared after it.
    TempFolder m_folder;
    std::vector<std::unique_ptr<paths::testing::ScopedVariable>> m_variables;
    std::unique_ptr<contract::PageServer> m_pages;
    std::optional<platform::shell::testing::RunningApp> m_app;
    std::optional<notifications::WebNotifications> m_web;
    testing::TabEventRecorder m_events;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    // The URL that open() loads; each test sets it before calling open().
    std::string m_page;
};

TEST_F(NotificationsOnChromiumTest, AContextsPageNotificationReachesTheCentreRoutedToItsTab) {
    const std::string page = m_pages->url("/permissions", {{"names", "notifications"}});
    m_page = page;
    // Compared as a whole list: one registration line and nothing else under this target.
    const auto logs = m_app->take_log(notifications::log_target);
    EXPECT_EQ(logs, std::vector<std::string>{"INFO init_notification_observer: observer registered"});
    open("t1", "ctx-a", "allow");
    ASSERT_TRUE(permission_is("t1", "granted"));
    // The title is padded with spaces on purpose: the envelope is expected to carry it trimmed, as
    // "New mail".
    store::execute_script_in_tab(testing::test_tabs(), "t1", "new Notification('  New mail ', {body: 'From Ada'});",
                                 "");
    ASSERT_TRUE(testing::wait_until([&] { return !published().empty(); }, k_wait));
    const Json envelope = published().front();
    // Only the prefix is compared; what follows the origin and its colon is left open.
    EXPECT_TRUE(envelope["id"].get<std::string>().starts_with("cef:" + m_pages->origin() + ":")) << envelope.dump();
    EXPECT_EQ(envelope["audience"], (Json{{"type", "context"}, {"contextId", "ctx-a"}})) << envelope.dump();
    EXPECT_EQ(envelope["content"]["title"], "New mail") << envelope.dump();
    EXPECT_EQ(envelope["content"]["body"], "From Ada") << envelope.dump();
    EXPECT_EQ(envelope["route"]["contextId"], "ctx-a") << envelope.dump();
    EXPECT_EQ(envelope["route"]["target"]["tabId"], "t1") << envelope.dump();
    EXPECT_EQ(envelope["route"]["target"]["url"], page) << envelope.dump();
}

TEST_F(NotificationsOnChromiumTest, ABlockedSitesPageRaisesNothing) {
    m_page = m_pages->url("/permissions", {{"names", "notifications"}});
    open("t1", "ctx-a", "block");
    // Waiting for "denied" first ties the empty result below to the block having reached the page.
    ASSERT_TRUE(permission_is("t1", "denied"));
    store::execute_script_in_tab(testing::test_tabs(), "t1", "new Notification('no');", "");
    // An absence has no event to wait for, so a fixed pause gives a wrongly raised notification
    // time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace bc::plugins::browser
