/*
 * Drives the update and password-import notifications through the application fixture and compares
 * the events, list and log lines they leave behind. A test that expects a publication sets the
 * templates first, because without them both kinds only warn. Taking events also removes them from
 * the fixture, so a check sees just what happened since the previous one, and the order of the
 * checks matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/center.hpp"
#include "plugins/notifications/passwords_import.hpp"
#include "plugins/notifications/templates.hpp"
#include "plugins/notifications/testing_app.hpp"
#include "plugins/notifications/update.hpp"

namespace bc::plugins::notifications::kinds {
namespace {

class KindsTest : public testing::NotificationsTest {
protected:
    void set_templates() {
        templates::NotificationTemplates set;
        // With {version} twice in the body, 1.2.3 must give "Version 1.2.3 is here (1.2.3)";
        // replacing only the first occurrence would fail the test.
        set.update = {"Update ready", "Version {version} is here ({version})"};
        // In order: the title when nothing was refused, the title when some were, the failure
        // title, and the body shared by all outcomes.
        set.passwords_import = {"{imported} saved", "{imported} saved, {failed} refused", "Import failed", "Passwords"};
        texts().set(set);
    }
    std::vector<Json> published_envelopes() {
        std::vector<Json> out;
        for (const auto& line : take_events()) {
            // A line is the event's name, a space and its JSON. Cutting at the first space leaves
            // spaces inside the JSON alone. Events of other names are taken as well, but dropped.
            const auto space = line.find(' ');
            if (line.substr(0, space) == "notification-published-event") {
                out.push_back(Json::parse(line.substr(space + 1)));
            }
        }
        return out;
    }
};

TEST_F(KindsTest, WithoutTemplatesNeitherKindPublishesAndEachWarns) {
    update::publish_available(app(), "1.2.3");
    passwords_import::publish(app(), passwords_import::ImportCounts{3, 0});
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(center::list(app()).empty());
    EXPECT_EQ(take_logs(), (std::vector<std::string>{"WARN [update_templates] localized templates are not set yet",
                                                     "WARN [publish] localized templates are not set yet"}));
}

TEST_F(KindsTest, AnUpdateIsAnnouncedOncePerVersionToEveryone) {
    set_templates();
    // A context is active here, yet the envelope below must have a null contextId and the audience
    // "everyone": the announcement does not belong to the context in which it was made.
    set_context(db::active_context::Context{"ctx-a"});
    update::publish_available(app(), "1.2.3");
    // The repeated call must add no event, as the id is made from the version and the envelope's
    // dedup is "once".
    update::publish_available(app(), "1.2.3");
    const auto events = published_envelopes();
    ASSERT_EQ(events.size(), 1u);
    Json envelope = events[0]["envelope"];
    EXPECT_EQ(events[0]["systemDelivery"], "forwarded");
    ASSERT_TRUE(envelope["receivedAt"].is_number_integer());
    // The time of receipt differs from run to run, so only its type is checked; zeroing it lets
    // the rest of the envelope be compared as one text.
    envelope["receivedAt"] = 0;
    EXPECT_EQ(envelope.dump(),
              R"({"id":"update:available:1.2.3","kind":"appUpdate","audience":{"type":"everyone"},"receivedAt":0,)"
              R"("content":{"source":{"key":"com.brindlecourt.desktop.core","name":"Brindlecourt"},)"
              R"j("title":"Update ready","body":"Version 1.2.3 is here (1.2.3)","icon":null},"payload":null,)j"
              R"("route":{"contextId":null,"target":{"type":"appUpdate"}},"origin":"app","dedup":"once",)"
              R"("deferral":"discard"})");
    EXPECT_EQ(shown(1).size(), 1u);
    // Listed in any context; dismissed, the same version stays quiet.
    set_context(db::active_context::Context{"ctx-b"});
    EXPECT_EQ(center::list(app()).size(), 1u);
    EXPECT_EQ(update::dismiss_available(app(), "1.2.3"), 1u);
    // The result counts the dismissed entries: 1 the first time, then 0 for the repeat and 0 for a
    // version that was never announced. The single removal event below belongs to the first call.
    EXPECT_EQ(update::dismiss_available(app(), "1.2.3"), 0u);
    EXPECT_EQ(update::dismiss_available(app(), "9.9.9"), 0u);
    EXPECT_EQ(take_events(), (std::vector<std::string>{R"(notification-removed-event ["update:available:1.2.3"])"}));
    update::publish_available(app(), "1.2.3");
    EXPECT_TRUE(take_events().empty());
}

TEST_F(KindsTest, APasswordImportsTitleFollowsItsOutcome) {
    set_templates();
    struct Case {
        std::string name;
        passwords_import::PasswordsImportOutcome outcome;
        std::string title;
    };
    // The counts choose the title: 12 and 0 give the plain text, 10 and 2 the one naming refusals,
    // while 0 and 3 read as a failure although the import did report counts.
    const Case cases[] = {
        {"all saved", passwords_import::ImportCounts{12, 0}, "12 saved"},
        {"some refused", passwords_import::ImportCounts{10, 2}, "10 saved, 2 refused"},
        {"nothing saved", passwords_import::ImportCounts{0, 3}, "Import failed"},
        {"failed as a whole", passwords_import::ImportFailed{}, "Import failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passwords_import::publish(app(), c.outcome);
        const auto events = published_envelopes();
        ASSERT_EQ(events.size(), 1u);
        const Json& envelope = events[0]["envelope"];
        EXPECT_EQ(envelope["content"]["title"], c.title);
        EXPECT_EQ(envelope["content"]["body"], "Passwords");
        // The number in the id must equal receivedAt, so both have to come from one reading of the
        // clock; two readings could fall in different milliseconds.
        EXPECT_EQ(envelope["id"].get<std::string>(),
                  "passwords:import:" + std::to_string(envelope["receivedAt"].get<std::int64_t>()));
        EXPECT_EQ(envelope["route"].dump(), R"({"contextId":null,"target":{"type":"passwordsList"}})");
        EXPECT_EQ(envelope["audience"].dump(), R"({"type":"everyone"})");
        EXPECT_EQ(envelope["kind"], "passwordsImport");
        // A new id per import (milliseconds apart).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds
