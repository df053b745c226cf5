#include "plugins/notifications/kinds/messenger/lifecycle.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/center.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "plugins/notifications/kinds/messenger/testing_worker.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

using Events = std::vector<std::string>;

using MessengerWorker = messenger::testing::MessengerWorkerTest;

TEST_F(MessengerWorker, ARepeatedKeyIsSkippedWithoutAQueryAlsoAfterADismissal) {
    send(Notification{message("msg:1:peer-1:5", 5, "hello")});
    settle();
    EXPECT_EQ(short_events(), (Events{"published msg:1:peer-1:5 hello"}));
    EXPECT_EQ(pg.queries(), 1);
    const auto toasts = shown(1);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Team");
    EXPECT_EQ(toasts[0].body, "hello");
    EXPECT_EQ(toasts[0].group, system_toast::toast_key(messenger::testing::worker_ctx));

    send(Notification{message("msg:1:peer-1:5", 5, "hello again")});
    settle();
    const envelope::NotificationId id = "msg:1:peer-1:5";
    EXPECT_EQ(center::dismiss(app(), std::span<const envelope::NotificationId>(&id, 1)), 1u);
    send(Notification{message("msg:1:peer-1:5", 5, "and again")});
    settle();
    EXPECT_EQ(short_events(), (Events{R"(removed ["msg:1:peer-1:5"])"}));
    EXPECT_EQ(pg.queries(), 1) << "a known key costs no query";
    EXPECT_EQ(kind_logs(), Events{});
}

TEST_F(MessengerWorker, EditsApplyInPlaceOnlyWhenThePayloadChangedAndNeverToast) {
    send(Notification{message("m5", 5, "first")});
    // Right behind its message: applied after the message's registration.
    send(NotificationEdited{message("m5", 5, "second")});
    settle();
    EXPECT_EQ(short_events(), (Events{"published m5 first", "updated m5 second"}));
    send(NotificationEdited{message("m5", 5, "second")});
    send(NotificationEdited{message("other-key", 5, "third")});
    send(NotificationEdited{message("m6", 6, "never published")});
    send(NotificationEdited{reaction("m5", 5, "x")});
    settle();
    EXPECT_EQ(short_events(), Events{}) << "equal, another key, unknown message, a reaction";
    EXPECT_EQ(pg.queries(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shown(1).size(), 1u) << "an update shows no toast";
    const auto listed = center::list(app());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].content.body, "second");
    EXPECT_EQ(kind_logs(), Events{});
}

TEST_F(MessengerWorker, AChatInNoContextPublishesNothingAndItsEditChangesNothing) {
    add_chat("c0000000-0000-4000-8000-00000000000b", messenger::testing::worker_auth, "peer-2", R"({"title":"Alone"})");
    send(Notification{message("m1", 1, "lost", "peer-2")});
    send(NotificationEdited{message("m1", 1, "still lost", "peer-2")});
    send(NotificationsDeleted{{"peer-2", messenger::testing::worker_auth, {1}}});
    settle();
    EXPECT_EQ(short_events(), Events{});
    EXPECT_EQ(pg.queries(), 1) << "the edit of an unregistered message asks nothing";
    EXPECT_TRUE(center::list(app()).empty());
}

TEST_F(MessengerWorker, AnEditAfterTheChatLeftItsContextIsRecordedButNotApplied) {
    send(Notification{message("m5", 5, "first")});
    settle();
    pg.exec("UPDATE messenger_added_chat SET deleted = true");
    send(NotificationEdited{message("m5", 5, "second")});
    settle();
    pg.exec("UPDATE messenger_added_chat SET deleted = false");
    send(NotificationEdited{message("m5", 5, "second")});
    settle();
    EXPECT_EQ(short_events(), (Events{"published m5 first"}));
    EXPECT_EQ(pg.queries(), 2) << "the same edit again matches the recorded payload";
    ASSERT_EQ(center::list(app()).size(), 1u);
    EXPECT_EQ(center::list(app())[0].content.body, "first");
}

TEST_F(MessengerWorker, CancelledLeavesTheReactionsDeletedTakesThemAndNothingIsDismissedForUnknownMessages) {
    send(Notification{message("m5", 5, "text")});
    send(Notification{reaction("rx:1:peer-1:5:u:a:0", 5, "👍")});
    send(Notification{message("m6", 6, "text 6")});
    send(Notification{reaction("rx:1:peer-1:6:u:a:0", 6, "🔥")});
    settle();
    (void)short_events();
    send(NotificationsCancelled{messages({5, 99})});
    send(NotificationsDeleted{messages({6})});
    send(NotificationsCancelled{messages({5, 99})});
    send(NotificationsDeleted{messages({98})});
    send(UnreadReactions{{messenger::testing::worker_auth, messenger::testing::worker_peer, 97, {}}});
    settle();
    EXPECT_EQ(short_events(), (Events{R"(removed ["m5"])", R"(removed ["m6","rx:1:peer-1:6:u:a:0"])"}));
    send(UnreadReactions{
        {messenger::testing::worker_auth, messenger::testing::worker_peer, 5, {"rx:1:peer-1:5:u:b:1"}}});
    settle();
    EXPECT_EQ(short_events(), (Events{R"(removed ["rx:1:peer-1:5:u:a:0"])"})) << "superseded by the same user";
    EXPECT_EQ(kind_logs(), Events{});
}

TEST_F(MessengerWorker, AMessageWithoutIdIsPublishedButCannotBeEditedOrDeleted) {
    send(Notification{message("m-none", std::nullopt, "text")});
    send(NotificationEdited{message("m-none", std::nullopt, "edited")});
    send(NotificationsDeleted{messages({0})});
    settle();
    EXPECT_EQ(short_events(), (Events{"published m-none text"}));
}

TEST_F(MessengerWorker, TheObserverSeesEachAcceptedEventInOrder) {
    std::vector<std::string> seen;
    testing::observe(app(), [&seen](const NotificationEvent& event) { seen.push_back(std::to_string(event.index())); });
    send(Notification{message("m1", 1, "a")});
    send(NotificationsDeleted{messages({1})});
    send(UnreadReactions{{messenger::testing::worker_auth, messenger::testing::worker_peer, 1, {}}});
    send(NotificationEdited{message("m1", 1, "b")});
    send(NotificationsCancelled{messages({1})});
    settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "4", "2", "1", "3"}));
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
