// Web notifications of pages on the model engine: the observer's
// registration, and which context, tab or messenger tab each notification is
// found to belong to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/web_notifications/notifications.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "plugins/notifications/store.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using platform::shell::testing::RunningApp;

constexpr std::string_view notifications_log = "brindlecourt_lib::plugins::browser::notifications";

struct TabSpec {
    const char* id;
    const char* url;
    const char* profile;
    const char* context;  // null: none
};

// The workspace every owner case is resolved against.
const TabSpec workspace[] = {
    {"mail", "https://mail.example.org/inbox", "p1", "ctx-a"},
    {"shared-b", "https://shared.example.org/b", "p1", "ctx-b"},
    {"shared-c", "https://shared.example.org/c", "p1", "ctx-c"},
    {"telegram", "https://web.telegram.org/k/", "messenger-user", nullptr},
    {"chat-1", "https://chat.example.org/one", "messenger-user", nullptr},
    {"chat-2", "https://chat.example.org/two", "messenger-user", nullptr},
    {"bank", "https://bank.com/account", "p1", "ctx-a"},
    {"apple", "https://apps.example.org/apple", "p1", "ctx-b"},
    {"query", "https://apps.example.org/app?view=1", "p1", "ctx-c"},
    {"plain", "https://plain.example.org/", "p1", nullptr},
};

class WebNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        db::active_context::testing::reset();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events,
                                                 {"notification-published-event", "notification-removed-event"});
        m_web.emplace(m_app->app().downgrade(), services::installed()->tabs);
    }
    void TearDown() override {
        m_app->on_main([&] { m_web.reset(); });
        plugins::notifications::kinds::cef::lifecycle::testing::reset(m_app->app());
        testing::finish_model_tab_core(m_app, *m_engine);
        db::active_context::testing::reset();
    }

    Json invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome.value;
    }
    std::int32_t open_tab(const TabSpec& tab) {
        Json extra = {{"profileId", tab.profile}};
        if (tab.context) extra["contextId"] = tab.context;
        EXPECT_EQ(invoke("create_browser_tab", testing::tab_args(tab.id, tab.url, extra)), Json(true));
        EXPECT_EQ(invoke("open_browser_tab", {{"id", tab.id}}), Json(nullptr));
        return m_engine->browser_ids().back();
    }
    void init() {
        m_app->on_main([&] { m_web->init_observer(); });
    }
    void raise(const cef::WebNotification& notification) {
        m_app->on_main([&] { m_engine->raise_notification(notification); });
    }
    std::vector<std::string> take_log() { return m_app->take_log(notifications_log); }

    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
    std::optional<notifications::WebNotifications> m_web;
};

TEST_F(WebNotificationTest, EachNotificationFindsTheContextTabOrMessengerTabItBelongsTo) {
    std::map<std::string, std::int32_t> browsers;
    for (const auto& tab : workspace) browsers[tab.id] = open_tab(tab);
    const auto before = m_engine->browser_ids().size();
    m_app->on_main([&] {
        (void)m_engine->open_popup(browsers["mail"], "https://pop.test/", cef::WindowOpenDisposition::new_popup);
    });
    testing::settle_tab_work(*m_app);
    ASSERT_EQ(m_engine->browser_ids().size(), before + 1);
    browsers["mail's pop-up"] = m_engine->browser_ids().back();
    init();
    EXPECT_EQ(take_log(), std::vector<std::string>{"INFO init_notification_observer: observer registered"});

    struct Row {
        const char* name;
        const char* from;  // a tab's browser, or null: a service worker
        const char* origin;
        const char* scope;
        const char* active;    // null: no active context
        const char* expected;  // "scope=... tab=... ctx=..."
    };
    const Row rows[] = {
        {"a context's tab", "mail", "https://mail.example.org", "", nullptr,
         "scope=https://mail.example.org tab=mail ctx=ctx-a"},
        {"a pop-up of a context's tab", "mail's pop-up", "https://pop.test", "", nullptr,
         "scope=https://pop.test tab=mail ctx=ctx-a"},
        {"the messenger tab", "telegram", "https://web.telegram.org", "", "ctx-a",
         "scope=https://web.telegram.org tab=telegram ctx=none"},
        {"a tab of no context that is not the messenger", "plain", "https://plain.example.org", "", "ctx-a",
         "scope=https://plain.example.org tab=none ctx=none"},
        {"a worker whose scope matches one context's tab", nullptr, "https://mail.example.org",
         "https://mail.example.org/", nullptr, "scope=https://mail.example.org/ tab=none ctx=ctx-a"},
        {"a worker over two contexts, one of them active", nullptr, "https://shared.example.org",
         "https://shared.example.org/", "ctx-c", "scope=https://shared.example.org/ tab=none ctx=ctx-c"},
        {"a worker over two contexts, another active", nullptr, "https://shared.example.org",
         "https://shared.example.org/", "ctx-a", "scope=https://shared.example.org/ tab=none ctx=none"},
        {"a worker over two contexts, none active", nullptr, "https://shared.example.org",
         "https://shared.example.org/", nullptr, "scope=https://shared.example.org/ tab=none ctx=none"},
        {"a white-space scope matches by the origin", nullptr, "https://mail.example.org", " \t\n ", nullptr,
         "scope=https://mail.example.org tab=none ctx=ctx-a"},
        {"a scope with white space around", nullptr, "https://other.example.org", "  https://mail.example.org/ ",
         nullptr, "scope=https://mail.example.org/ tab=none ctx=ctx-a"},
        {"a worker matching only the messenger tab", nullptr, "https://web.telegram.org", "https://web.telegram.org/k/",
         "ctx-a", "scope=https://web.telegram.org/k/ tab=telegram ctx=none"},
        {"a worker matching two messenger tabs", nullptr, "https://chat.example.org", "https://chat.example.org/",
         nullptr, "scope=https://chat.example.org/ tab=none ctx=none"},
        {"an origin that is a prefix of another site", nullptr, "https://bank.co", "", nullptr,
         "scope=https://bank.co tab=none ctx=none"},
        {"a path that is a prefix of another segment", nullptr, "https://apps.example.org",
         "https://apps.example.org/app", nullptr, "scope=https://apps.example.org/app tab=none ctx=ctx-c"},
        {"a scope of another scheme", nullptr, "http://mail.example.org", "http://mail.example.org/", nullptr,
         "scope=http://mail.example.org/ tab=none ctx=none"},
        {"no scope and no origin", nullptr, "", "", "ctx-a", "scope= tab=none ctx=none"},
        {"a scope that is no URL", nullptr, "", "not a url", "ctx-a", "scope=not a url tab=none ctx=none"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        (void)db::active_context::replace(
            row.active ? db::active_context::ActiveContext(db::active_context::Context{row.active})
                       : db::active_context::ActiveContext(db::active_context::None{}));
        cef::WebNotification notification;
        notification.id = "n" + std::to_string(++n);
        notification.origin = row.origin;
        notification.service_worker_scope = row.scope;
        notification.title = "Title";
        notification.body = "Body";
        notification.browser_id = row.from ? browsers.at(row.from) : 0;
        notification.source_type = row.from ? 0 : 1;
        raise(notification);
        EXPECT_EQ(take_log(),
                  std::vector<std::string>{fmt::format("DEBUG [publish_cef_notification] {} source={} "
                                                       "renotify=false {}",
                                                       notification.id, notification.source_type, row.expected)});
    }
}

TEST_F(WebNotificationTest, ANotificationReachesTheNotificationCentreWithItsTextsAndTime) {
    const auto browser = open_tab(workspace[9]);
    init();
    cef::WebNotification notification;
    notification.id = "n7";
    notification.origin = "https://plain.example.org";
    notification.document_url = "https://plain.example.org/inbox";
    notification.title = "New mail";
    notification.body = "From Ada";
    notification.browser_id = browser;
    notification.timestamp = 1700000000123.9;
    raise(notification);
    testing::settle_tab_work(*m_app);
    const auto events = m_events.take();
    ASSERT_EQ(events.size(), 1u);
    const std::string prefix = "notification-published-event ";
    ASSERT_TRUE(events[0].starts_with(prefix)) << events[0];
    const Json envelope = Json::parse(events[0].substr(prefix.size()))["envelope"];
    EXPECT_EQ(envelope["id"], "cef:https://plain.example.org:n7") << envelope.dump();
    EXPECT_EQ(envelope["receivedAt"], 1700000000123) << envelope.dump();
    EXPECT_NE(envelope.dump().find("New mail"), std::string::npos) << envelope.dump();
    EXPECT_NE(envelope.dump().find("From Ada"), std::string::npos) << envelope.dump();
}

TEST_F(WebNotificationTest, APersonsClickOrCloseReachesTheEngineAndThePagesCloseLeavesTheCentre) {
    const auto browser = open_tab(workspace[9]);
    init();
    const auto raised = [&](const char* id) {
        cef::WebNotification n;
        n.id = id;
        n.origin = "https://plain.example.org";
        n.title = id;
        n.browser_id = browser;
        raise(n);
        return n;
    };
    using Action = cef::NotificationAction;
    struct Case {
        const char* name;
        Json activated;  // null: left out
        Action action;
    };
    const Case cases[] = {{"opened", true, Action::Click},
                          {"closed", false, Action::Close},
                          {"closed, no flag", nullptr, Action::Close}};
    std::vector<cef::model::ModelNotificationAction> expected;
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("n{}", i++);
        raised(id.c_str());
        Json args{{"ids", Json::array({"cef:https://plain.example.org:" + id})}};
        if (!c.activated.is_null()) args["activated"] = c.activated;
        EXPECT_EQ(invoke("dismiss_notifications", args), Json(nullptr));
        expected.push_back({"https://plain.example.org", id, c.action});
        EXPECT_EQ(m_engine->notification_actions(), expected);
        // Dismissed once: a second dismissal tells the engine nothing more.
        EXPECT_EQ(invoke("dismiss_notifications", args), Json(nullptr));
        EXPECT_EQ(m_engine->notification_actions().size(), expected.size());
    }
    m_events.take();
    // The page closes one: the centre lets it go, and does not tell it back.
    const auto n = raised("mine");
    m_app->on_main([&] { m_engine->close_notification(n); });
    testing::settle_tab_work(*m_app);
    const auto events = m_events.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"(notification-removed-event ["cef:https://plain.example.org:mine"])");
    EXPECT_EQ(m_engine->notification_actions().size(), expected.size());
    EXPECT_EQ(invoke("list_notifications", Json::object()), Json::array());
}

TEST_F(WebNotificationTest, ASuspendedTabIsNeverTheOwnerOfAWorkersNotification) {
    open_tab(workspace[0]);
    init();
    (void)take_log();
    store::hide_tab(testing::test_tabs(), "mail");
    testing::settle_tab_work(*m_app);
    store::suspend_tab(testing::test_tabs(), "mail", 2, 1);
    testing::settle_tab_work(*m_app);
    cef::WebNotification notification;
    notification.id = "n1";
    notification.origin = "https://mail.example.org";
    raise(notification);
    EXPECT_EQ(take_log(), std::vector<std::string>{"DEBUG [publish_cef_notification] n1 source=0 renotify=false "
                                                   "scope=https://mail.example.org tab=none ctx=none"});
}

TEST_F(WebNotificationTest, TheObserverIsRegisteredOnceAndMissingPiecesAreLogged) {
    init();
    init();
    EXPECT_EQ(take_log(), (std::vector<std::string>{"INFO init_notification_observer: observer registered",
                                                    "INFO init_notification_observer: observer registered"}));
    cef::WebNotification notification;
    notification.id = "once";
    notification.origin = "https://nowhere.test";
    notification.is_renotify = true;
    raise(notification);
    EXPECT_EQ(take_log(), std::vector<std::string>{"DEBUG [publish_cef_notification] once source=0 renotify=true "
                                                   "scope=https://nowhere.test tab=none ctx=none"})
        << "the second registration was released at once";

    m_app->on_main([&] { m_engine->raise_absent_notification(); });
    EXPECT_EQ(take_log(), std::vector<std::string>{
                              "ERROR WebNotificationObserver::on_notification_received: notification is None"});

    // One made for an application that is gone says so and goes no further.
    m_app->on_main([&] {
        notifications::WebNotifications orphan{platform::shell::WeakAppHandle{}, services::installed()->tabs};
        orphan.on_received(&notification);
    });
    EXPECT_EQ(take_log(), std::vector<std::string>{
                              "WARN WebNotificationObserver::on_notification_received: the application is gone"});

    m_app->on_main([&] {
        m_web.reset();
        m_web.emplace(m_app->app().downgrade(), services::installed()->tabs);
    });
    m_engine->fail(cef::model::Fault::manager_observer);
    init();
    m_engine->fail(cef::model::Fault::manager_observer, false);
    m_engine->set_manager_absent(cef::model::Manager::notification);
    init();
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "ERROR init_notification_observer: add_observer returned None",
                              "WARN init_notification_observer: notification_manager_get_global returned None"}));
    raise(notification);
    EXPECT_EQ(take_log(), std::vector<std::string>{}) << "no observer for the run";
}

}  // namespace
}  // namespace bc::plugins::browser
