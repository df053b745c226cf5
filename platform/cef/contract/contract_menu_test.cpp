// The contract of a page's context menu and web notifications: a right-click
// gives the engine's own menu for what lies under the pointer, which the
// client's context-menu handler edits before it shows and whose commands it
// answers first; the notification manager's observers hear each
// notification a page raises, with the browser that raised it.

#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractMenu : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractMenu, ContractEngines, EngineNames);

class HeardNotifications final : public WebNotificationObserver {
public:
    void on_notification_received(const WebNotification* notification) override {
        // An engine may name a tagged notification "tag:" and its tag.
        std::string id = notification ? notification->id : "";
        if (id.starts_with("tag:")) id.erase(0, 4);
        heard.push_back(notification ? id + " " + std::to_string(notification->browser_id) : "none");
    }
    std::vector<std::string> heard;
};

TYPED_TEST(ContractMenu, TheContextMenuHandlerEditsTheMenuAndAnswersItsCommands) {
    BC_CONTRACT_REQUIRE(Capability::context_menu);
    namespace e = menu_entries;
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "some picked words"}}), context);
    // The page's entries, printing taken out by the handler; the engine runs
    // the command the handler leaves.
    auto mark = tab.mark();
    EXPECT_EQ(this->harness().open_context_menu(tab.browser, ""),
              (std::vector<int>{e::back, e::forward, e::reload, -1, e::save_page, -1, e::view_source, -1, e::inspect}));
    EXPECT_EQ(this->harness().choose_context_menu_command(tab.browser, 900), std::nullopt) << "not offered";
    EXPECT_EQ(this->harness().choose_context_menu_command(tab.browser, e::view_source), false)
        << "the engine runs its own";
    EXPECT_EQ(tab.since(mark), (Lines{"context_menu main 1 ", "menu_command 35002", "menu_dismissed"}));

    // Over selected text: the selection's entries and the handler's own,
    // which it runs itself; the menu then is closed.
    mark = tab.mark();
    EXPECT_EQ(this->harness().open_context_menu(tab.browser, "picked words"),
              (std::vector<int>{e::copy, -1, e::inspect, 900}));
    EXPECT_EQ(this->harness().choose_context_menu_command(tab.browser, 900), true);
    EXPECT_EQ(this->harness().choose_context_menu_command(tab.browser, e::copy), std::nullopt) << "the menu closed";
    EXPECT_EQ(tab.since(mark), (Lines{"context_menu main 17 picked words", "menu_command 900", "menu_dismissed"}));
    this->close(tab);
}

TYPED_TEST(ContractMenu, TheNotificationManagerTellsItsObserversOfAPagesNotifications) {
    if (this->harness().missing(Capability::web_notifications)) {
        EXPECT_FALSE(cef_notification_manager_get_global()) << "a manager whose observers never hear anything";
    }
    BC_CONTRACT_REQUIRE(Capability::web_notifications);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "notifications"}}), context);
    auto manager = cef_notification_manager_get_global();
    ASSERT_TRUE(manager);
    auto observer = make_ref<HeardNotifications>();
    auto registration = manager->add_observer(observer);
    ASSERT_TRUE(registration);
    WebNotification notification;
    notification.id = "n1";
    ASSERT_TRUE(this->harness().raise_notification(tab.browser, notification));
    EXPECT_EQ(observer->heard, std::vector<std::string>{"n1 " + std::to_string(tab.browser->identifier())});
    registration = nullptr;
    notification.id = "n2";
    ASSERT_TRUE(this->harness().raise_notification(tab.browser, notification));
    EXPECT_EQ(observer->heard.size(), 1u) << "a released registration hears nothing more";
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
