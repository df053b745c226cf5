/*
 * Checks the exact text that each emitter puts on the wire and the three ways a send can end:
 * delivered, refused with a warning, or aborted for want of a registration. The fixture's
 * application has the event types registered, and its helpers hand back sent events and log lines
 * as strings. The refusal and abort cases build a bare application of their own, whose registry
 * starts without these types.
 */
#include "plugins/notifications/events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/notifications/testing_app.hpp"

namespace bc::plugins::notifications::events {
namespace {

using envelope::Audience;
using envelope::SystemDelivery;

class EventsTest : public notifications::testing::NotificationsTest {};

// Six calls give five events, since the empty id list sends nothing; the order of the list is the
// order of the calls.
TEST_F(EventsTest, EachEventCarriesItsOwnPayloadForm) {
    auto envelope = notifications::testing::make_envelope("msg:1", Audience::context("ctx-a"));
    // A fixed time keeps the expected JSON constant.
    envelope.received_at = 1700000000000;
    // The emitters take the envelope by value, so this one object can be passed again below.
    emit_published(app(), envelope, SystemDelivery::Forwarded);
    emit_published(app(), envelope, SystemDelivery::AlreadyShown);
    emit_updated(app(), envelope);
    emit_removed(app(), {"a", "b"});
    emit_removed(app(), {});
    invalidate(app());
    const std::string written =
        R"({"id":"msg:1","kind":"messenger","audience":{"type":"context","contextId":"ctx-a"},)"
        R"("receivedAt":1700000000000,"content":{"source":{"key":"src","name":"Source"},"title":"t:msg:1",)"
        R"("body":null,"icon":null},"payload":null,"route":null,"origin":"app","dedup":"once","deferral":"discard"})";
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{
                  "notification-published-event {\"envelope\":" + written + ",\"systemDelivery\":\"forwarded\"}",
                  "notification-published-event {\"envelope\":" + written + ",\"systemDelivery\":\"alreadyShown\"}",
                  "notification-updated-event " + written,
                  R"(notification-removed-event ["a","b"])",
                  "notifications-invalidated-event null",
              }));
    EXPECT_TRUE(take_logs(log_target).empty());
}

// The types are registered here, so the lookup succeeds and the process goes on; it is the spaces
// in the names that make emit fail. Five calls leave four warnings, because the empty id list
// returns before it sends.
TEST_F(EventsTest, ARefusedNameCostsOneWarningWithTheOperationsTag) {
    // A registry whose names the shell refuses: each send fails its check.
    platform::shell::Builder builder;
    auto built = builder.build({});
    ASSERT_TRUE(built);
    const auto& refusing = built->handle();
    for (auto type : {published_type, updated_type, removed_type, invalidated_type}) {
        ASSERT_TRUE(refusing.event_registry().insert(std::string(type), "bad name " + std::string(type)));
    }
    const auto envelope = notifications::testing::make_envelope("x", Audience::everyone());
    emit_published(refusing, envelope, SystemDelivery::Withheld);
    emit_updated(refusing, envelope);
    emit_removed(refusing, {"x"});
    emit_removed(refusing, {});
    invalidate(refusing);
    const std::string rule = "only letters, digits, '-', '/', ':' and '_' are allowed";
    EXPECT_EQ(
        take_logs(log_target),
        (std::vector<std::string>{
            "WARN [emit_published] failed to emit: illegal event name `bad name NotificationPublishedEvent`: " + rule,
            "WARN [emit_updated] failed to emit: illegal event name `bad name NotificationUpdatedEvent`: " + rule,
            "WARN [emit_removed] failed to emit: illegal event name `bad name NotificationRemovedEvent`: " + rule,
            "WARN [invalidate] failed to emit: illegal event name `bad name NotificationsInvalidatedEvent`: " + rule,
        }));
    // The next event on a good shell goes out as ever.
    invalidate(app());
    EXPECT_EQ(take_events(), (std::vector<std::string>{"notifications-invalidated-event null"}));
}

// The list is compared right after the call, so this also relies on listeners running before
// invalidate returns.
TEST_F(EventsTest, InvalidateTellsEveryWindowToReadTheJournalAgain) {
    std::vector<std::string> heard;
    app().listen("notifications-invalidated-event", [&heard](const platform::shell::EventDelivery& delivery) {
        heard.push_back(std::string(delivery.name) + (delivery.target ? " to " + *delivery.target : " to all") + " " +
                        delivery.payload.dump());
    });
    invalidate(app());
    EXPECT_EQ(heard, (std::vector<std::string>{"notifications-invalidated-event to all null"}));
}

TEST(EventsDeathTest, AnUnregisteredTypeStopsTheProcessWithTheRegistrysMessage) {
    // The threadsafe style runs the test binary anew for the child instead of continuing in a
    // forked copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message is matched against the child's stderr, which is where send writes it before
    // aborting. Should the build fail, the child would end normally and the test would fail.
    EXPECT_DEATH(
        {
            platform::shell::Builder builder;
            auto built = builder.build({});
            if (built) invalidate(built->handle());
        },
        "event type NotificationsInvalidatedEvent is not registered");
}

}  // namespace
}  // namespace bc::plugins::notifications::events
