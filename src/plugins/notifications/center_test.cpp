/*
 * Drives the notification centre through its public functions and compares return values,
 * front-end events, toasts and log lines. A table runs most behaviour as small scripts of steps on
 * a fresh fixture; separate tests cover toast contents, the race between a publication and a
 * context switch, large dismissals and updates in place. The fixture's recorded events are
 * shortened by short_events, which also empties the record, so each check sees what happened since
 * the last one. Toasts run as pool jobs, so their checks wait and ignore order.
 */
#include "plugins/notifications/center.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/system_toast.hpp"
#include "plugins/notifications/testing_app.hpp"

namespace bc::plugins::notifications::center {
namespace {

using db::active_context::Context;
using db::active_context::None;
using db::active_context::Unknown;
using envelope::Audience;
using envelope::Dedup;
using envelope::Deferral;
using envelope::Origin;
using notifications::testing::make_envelope;

constexpr const char* ctx_a = "ctx-a";
constexpr const char* ctx_b = "ctx-b";

class CenterTest : public notifications::testing::NotificationsTest {
public:
    // The events as "published <id> <systemDelivery>", "updated <id>" or
    // "removed <ids>"; the payload forms themselves are checked in full in
    // events_test.
    std::vector<std::string> short_events() {
        std::vector<std::string> out;
        for (const auto& line : take_events()) {
            // A recorded line is the event name, a space and the JSON payload, as in:
            // notification-removed-event ["n1"]. Names hold no space, so cutting at the first one
            // is enough even when the payload has more.
            const auto space = line.find(' ');
            const std::string name = line.substr(0, space);
            const Json payload = Json::parse(line.substr(space + 1));
            if (name == "notification-published-event") {
                out.push_back("published " + payload["envelope"]["id"].get<std::string>() + " " +
                              payload["systemDelivery"].get<std::string>());
            } else if (name == "notification-updated-event") {
                out.push_back("updated " + payload["id"].get<std::string>());
            } else if (name == "notification-removed-event") {
                out.push_back("removed " + payload.dump());
            } else {
                // An event of another name is kept whole, so that an unexpected one fails the
                // comparison instead of vanishing.
                out.push_back(line);
            }
        }
        return out;
    }
    // Titles of the shown toasts, sorted (each is its own pool job, so they
    // land in any order; the events give the order), once `count` arrived;
    // then a moment more to catch a toast that should not be there.
    std::vector<std::string> toast_titles(std::size_t count) {
        shown(count);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<std::string> out;
        for (const auto& toast : toasts->calls().shown) out.push_back(toast.title);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The ids as list returns them, newest first and joined by commas: publishing p1 and then s1
    // gives "s1,p1". No visible entry gives an empty string, seen as "list " in the results.
    std::string listed() {
        std::string out;
        for (const auto& envelope : list(app())) out += (out.empty() ? "" : ",") + envelope.id;
        return out;
    }
};

std::string outcome_text(PublishOutcome outcome) { return std::string(debug_name(outcome)); }

struct Step {
    std::function<std::string(CenterTest&)> run;
};

TEST_F(CenterTest, EdgeCasesOfPublishingListingDismissingAndDeferring) {
    auto publish_one = [](envelope::NotificationEnvelope envelope) {
        // The envelope is held by value and copied again for the call, since publish consumes its
        // argument and the step itself is const.
        return [envelope](CenterTest& t) { return outcome_text(publish(t.app(), envelope)); };
    };
    auto switch_context = [](std::string id) {
        return [id](CenterTest& t) {
            // The context is set before the delivery because deliver_deferred reads the active
            // context itself; the other way round it would serve the context being left.
            t.set_context(Context{id});
            deliver_deferred(t.app());
            return "switched " + id;
        };
    };
    auto dismiss_ids = [](std::vector<std::string> ids) {
        return [ids](CenterTest& t) { return "dismissed " + std::to_string(dismiss(t.app(), ids)); };
    };
    auto list_ids = [](CenterTest& t) { return "list " + t.listed(); };

    // One script with what it must leave behind. Each step returns a text, and results holds these
    // texts one for one. The events and log lines are those of the whole script in order, while
    // the toasts are sorted titles because their jobs may finish in any order.
    struct Case {
        std::string name;
        // Sets the starting state on the fresh fixture. Unlike a step it yields no text, but an
        // event or log line it caused would still count.
        std::function<void(CenterTest&)> before;
        std::vector<std::function<std::string(CenterTest&)>> steps;
        std::vector<std::string> results;
        std::vector<std::string> events;
        std::vector<std::string> toasts;
        std::vector<std::string> logs;
    };
    const auto ctx = [](const char* id) { return Audience::context(id); };
    // The case of six waiting notifications shows the queue's limit: d1 to d6 are queued for
    // ctx-a, the sixth pushes out d1, and d3 is dismissed while waiting, so the switch pops up d2,
    // d4, d5 and d6. The second switch to ctx-a finds the queue empty. In the cases where nothing
    // is toasted, the empty toast list matters as much as the events: it proves that no job was
    // started.
    const std::vector<Case> cases = {
        {"while the context is unknown a context's notification is addressed",
         [](CenterTest&) {},
         {publish_one(make_envelope("n1", ctx(ctx_a))), list_ids},
         {"Published", "list n1"},
         {"published n1 forwarded"},
         {"t:n1"},
         {"DEBUG [publish] n1 -> Published delivery=ActiveContext system=Forwarded"}},
        {"with no context a context's notification waits for it, then pops up once",
         [](CenterTest& t) { t.set_context(None{}); },
         {publish_one(make_envelope("n1", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)), list_ids,
          switch_context(ctx_a), list_ids, switch_context(ctx_b), switch_context(ctx_a)},
         {"Published", "list ", "switched ctx-a", "list n1", "switched ctx-b", "switched ctx-a"},
         {"published n1 forwarded"},
         {"t:n1"},
         {"DEBUG [publish] n1 -> Published delivery=ForeignContext system=NotAddressed"}},
        {"a repeated once id is a duplicate, also after its dismissal",
         [](CenterTest& t) { t.set_context(Context{ctx_a}); },
         {publish_one(make_envelope("n1", ctx(ctx_a))), publish_one(make_envelope("n1", ctx(ctx_a))),
          dismiss_ids({"n1"}), publish_one(make_envelope("n1", ctx(ctx_a))), list_ids},
         {"Published", "Duplicate", "dismissed 1", "Duplicate", "list "},
         {"published n1 forwarded", "removed [\"n1\"]"},
         {"t:n1"},
         {"DEBUG [publish] n1 -> Published delivery=ActiveContext system=Forwarded",
          "DEBUG [publish] n1 is a duplicate", "DEBUG [publish] n1 is a duplicate"}},
        {"replacing a live entry updates and toasts again; a dismissed one is published anew",
         [](CenterTest& t) { t.set_context(Context{ctx_a}); },
         {publish_one(make_envelope("r", ctx(ctx_a), Dedup::Replace)),
          publish_one(make_envelope("r", ctx(ctx_a), Dedup::Replace)), dismiss_ids({"r"}),
          publish_one(make_envelope("r", ctx(ctx_a), Dedup::Replace)), list_ids},
         {"Published", "Updated", "dismissed 1", "Published", "list r"},
         {"published r forwarded", "updated r", "removed [\"r\"]", "published r forwarded"},
         {"t:r", "t:r", "t:r"},
         {"DEBUG [publish] r -> Published delivery=ActiveContext system=Forwarded",
          "DEBUG [publish] r -> Updated delivery=ActiveContext system=Forwarded",
          "DEBUG [publish] r -> Published delivery=ActiveContext system=Forwarded"}},
        {"a system notification is never toasted, even to everyone",
         [](CenterTest&) {},
         {publish_one(make_envelope("s", Audience::everyone(), Dedup::Once, Deferral::Discard, Origin::System))},
         {"Published"},
         {"published s alreadyShown"},
         {},
         {"DEBUG [publish] s -> Published delivery=Everyone system=AlreadyShown"}},
        {"an unaddressed notification is listed in every context and never toasted",
         [](CenterTest& t) { t.set_context(Context{ctx_a}); },
         {publish_one(make_envelope("u", Audience::unaddressed())), list_ids, switch_context(ctx_b), list_ids},
         {"Published", "list u", "switched ctx-b", "list u"},
         {"published u notAddressed"},
         {},
         {"DEBUG [publish] u -> Published delivery=Unaddressed system=NotAddressed"}},
        {"full screen withholds the toast; folded full screen does not",
         [](CenterTest& t) { t.set_display(true, false); },
         {publish_one(make_envelope("f1", Audience::everyone())),
          [](CenterTest& t) {
              // The mode is still full screen, but folded now, so the display no longer counts as
              // full screen. The toast for f2 goes out where the one for f1 was withheld.
              t.set_display(true, true);
              return outcome_text(publish(t.app(), make_envelope("f2", Audience::everyone())));
          }},
         {"Published", "Published"},
         {"published f1 withheld", "published f2 forwarded"},
         {"t:f2"},
         {"DEBUG [publish] f1 -> Published delivery=Everyone system=Withheld",
          "DEBUG [publish] f2 -> Published delivery=Everyone system=Forwarded"}},
        {"six waiting notifications: the last five pop up oldest first",
         [](CenterTest& t) { t.set_context(Context{ctx_b}); },
         {publish_one(make_envelope("d1", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)),
          publish_one(make_envelope("d2", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)),
          publish_one(make_envelope("d3", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)),
          publish_one(make_envelope("d4", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)),
          publish_one(make_envelope("d5", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)),
          publish_one(make_envelope("d6", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)), dismiss_ids({"d3"}),
          switch_context(ctx_a), switch_context(ctx_b), switch_context(ctx_a)},
         {"Published", "Published", "Published", "Published", "Published", "Published", "dismissed 1", "switched ctx-a",
          "switched ctx-b", "switched ctx-a"},
         {"removed [\"d3\"]", "published d2 forwarded", "published d4 forwarded", "published d5 forwarded",
          "published d6 forwarded"},
         {"t:d2", "t:d4", "t:d5", "t:d6"},
         {"DEBUG [publish] d1 -> Published delivery=ForeignContext system=NotAddressed",
          "DEBUG [publish] d2 -> Published delivery=ForeignContext system=NotAddressed",
          "DEBUG [publish] d3 -> Published delivery=ForeignContext system=NotAddressed",
          "DEBUG [publish] d4 -> Published delivery=ForeignContext system=NotAddressed",
          "DEBUG [publish] d5 -> Published delivery=ForeignContext system=NotAddressed",
          "DEBUG [publish] d6 -> Published delivery=ForeignContext system=NotAddressed"}},
        {"a discarded notification of another context stays only in the journal",
         [](CenterTest& t) { t.set_context(Context{ctx_b}); },
         {publish_one(make_envelope("x", ctx(ctx_a))), switch_context(ctx_a), list_ids},
         {"Published", "switched ctx-a", "list x"},
         {},
         {},
         {"DEBUG [publish] x -> Published delivery=ForeignContext system=NotAddressed"}},
        {"dismissing known, unknown and repeated ids counts only the newly dismissed",
         [](CenterTest&) {},
         {publish_one(make_envelope("a", Audience::everyone())),
          publish_one(make_envelope("b", Audience::unaddressed())), dismiss_ids({"zz", "b", "a", "b"}),
          dismiss_ids({"a", "b", "zz"}), dismiss_ids({})},
         {"Published", "Published", "dismissed 2", "dismissed 0", "dismissed 0"},
         {"published a forwarded", "published b notAddressed", "removed [\"b\",\"a\"]"},
         {"t:a"},
         {"DEBUG [publish] a -> Published delivery=Everyone system=Forwarded",
          "DEBUG [publish] b -> Published delivery=Unaddressed system=NotAddressed"}},
        {"ids differing in case are two notifications",
         [](CenterTest&) {},
         {publish_one(make_envelope("Msg:1", Audience::everyone())),
          publish_one(make_envelope("msg:1", Audience::everyone())), list_ids},
         {"Published", "Published", "list msg:1,Msg:1"},
         {"published Msg:1 forwarded", "published msg:1 forwarded"},
         {"t:Msg:1", "t:msg:1"},
         {"DEBUG [publish] Msg:1 -> Published delivery=Everyone system=Forwarded",
          "DEBUG [publish] msg:1 -> Published delivery=Everyone system=Forwarded"}},
        {"another user drops the previous user's app notifications, system ones stay",
         [](CenterTest& t) { t.set_user("user-1"); },
         {publish_one(make_envelope("p1", Audience::everyone())),
          publish_one(make_envelope("p2", Audience::unaddressed())),
          publish_one(make_envelope("s1", Audience::unaddressed(), Dedup::Once, Deferral::Discard, Origin::System)),
          dismiss_ids({"p2"}),
          [](CenterTest& t) {
              // Signing out drops nothing: p1 is still listed, and p2 is missing because the step
              // before dismissed it.
              t.set_user(std::nullopt);
              return "signed out, list " + t.listed();
          },
          [](CenterTest& t) {
              // Listing is what notices the new user: the claim inside list drops p1 and sends its
              // removal before the entries are read. s1 stays because its origin is the system. p2
              // was already dismissed, so the log counts one dropped entry and the event names p1
              // alone.
              t.set_user("user-2");
              return "user-2, list " + t.listed();
          },
          [](CenterTest& t) {
              // The same user again must be no change: s1 is still listed, and neither a second
              // removal event nor a second log line appears.
              t.set_user("user-2");
              return "again, list " + t.listed();
          }},
         {"Published", "Published", "Published", "dismissed 1", "signed out, list s1,p1", "user-2, list s1",
          "again, list s1"},
         {"published p1 forwarded", "published p2 notAddressed", "published s1 alreadyShown", "removed [\"p2\"]",
          "removed [\"p1\"]"},
         {"t:p1"},
         {"DEBUG [publish] p1 -> Published delivery=Everyone system=Forwarded",
          "DEBUG [publish] p2 -> Published delivery=Unaddressed system=NotAddressed",
          "DEBUG [publish] s1 -> Published delivery=Unaddressed system=AlreadyShown",
          "DEBUG [claim_for_current_user] dropped 1 of the previous user"}},
        {"without a notification server the toast is withheld and no job is queued",
         [](CenterTest& t) { t.toasts->set_available(false); },
         {publish_one(make_envelope("w1", Audience::everyone())),
          publish_one(make_envelope("w2", ctx(ctx_a), Dedup::Once, Deferral::UntilContext)),
          [](CenterTest& t) {
              // With the context now known to be none, w3 is foreign and is queued, while w2 was
              // published under an unknown context and went out at once. The switch that follows
              // delivers w3 as "withheld". The log still says NotAddressed for it, because that
              // line is written at publication and a later delivery logs nothing.
              t.set_context(None{});
              return outcome_text(
                  publish(t.app(), make_envelope("w3", Audience::context(ctx_a), Dedup::Once, Deferral::UntilContext)));
          },
          switch_context(ctx_a)},
         {"Published", "Published", "Published", "switched ctx-a"},
         {"published w1 withheld", "published w2 withheld", "published w3 withheld"},
         {},
         {"DEBUG [publish] w1 -> Published delivery=Everyone system=Withheld",
          "DEBUG [publish] w2 -> Published delivery=ActiveContext system=Withheld",
          "DEBUG [publish] w3 -> Published delivery=ForeignContext system=NotAddressed"}},
        {"with no backend installed at all every toast is withheld",
         [](CenterTest&) { platform::os::notifications::install(nullptr); },
         {publish_one(make_envelope("o1", Audience::everyone()))},
         {"Published"},
         {"published o1 withheld"},
         {},
         {"DEBUG [publish] o1 -> Published delivery=Everyone system=Withheld"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the fixture for each row, so journal, context, display, user and toast backend
        // start afresh. The first round discards the one the framework has just set up.
        TearDown();
        SetUp();
        c.before(*this);
        std::vector<std::string> results;
        for (const auto& step : c.steps) {
            results.push_back(step(*this));
            // Each toast reaches the backend before the next step: a dismissal
            // would drop a show still in its job (tested with the toasts).
            wait_for([this] { return system_toast::testing::shows_in_jobs(app()) == 0; });
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(short_events(), c.events);
        // Comes before the log check on purpose: toast_titles waits a little, which gives a stray
        // toast job time to write the line that take_logs would then reveal.
        EXPECT_EQ(toast_titles(c.toasts.size()), c.toasts);
        // All of this folder's lines: a toast job that should not exist would log.
        EXPECT_EQ(take_logs(), c.logs);
    }
}

// Follows two toasts from publication to withdrawal: what text and keys they carry, and which of
// them a dismissal closes.
TEST_F(CenterTest, ToastsCarryTheirKeysAndClampedTexts) {
    set_context(Context{ctx_a});
    auto envelope = make_envelope("msg:1", Audience::context(ctx_a));
    // One character more than fits: 91 letters become the first 87 and three dots, 90 characters
    // in all. The body is removed below to show that a missing one is passed on as an empty text.
    envelope.content.title = std::string(91, 'a');
    envelope.content.body.reset();
    ASSERT_EQ(publish(app(), envelope), PublishOutcome::Published);
    ASSERT_EQ(publish(app(), make_envelope("all", Audience::everyone())), PublishOutcome::Published);
    auto toasts_shown = shown(2);
    ASSERT_EQ(toasts_shown.size(), 2u);
    // The two jobs may finish in either order. The clamped title has 90 characters and the other
    // is short, so sorting by length puts msg:1 first.
    std::sort(toasts_shown.begin(), toasts_shown.end(),
              [](const auto& a, const auto& b) { return a.title.size() > b.title.size(); });
    EXPECT_EQ(toasts_shown[0].title, std::string(87, 'a') + "...");
    EXPECT_EQ(toasts_shown[0].body, "");
    // The identifier comes from the notification's id and the group from its context. A toast for
    // everyone has no context, so its group is the plain word "everyone".
    EXPECT_EQ(toasts_shown[0].identifier, system_toast::toast_key("msg:1"));
    EXPECT_EQ(toasts_shown[0].group, system_toast::toast_key(ctx_a));
    EXPECT_EQ(toasts_shown[1].identifier, system_toast::toast_key("all"));
    EXPECT_EQ(toasts_shown[1].group, "everyone");

    // Dismissal closes the toasts it can find; an unaddressed entry has none.
    ASSERT_EQ(publish(app(), make_envelope("quiet", Audience::unaddressed())), PublishOutcome::Published);
    const std::vector<std::string> ids = {"quiet", "msg:1", "all"};
    // Three entries are dismissed but two keys are closed, because "quiet" was unaddressed and
    // never had a toast. Both keys go in a single call, in the order of the ids.
    EXPECT_EQ(dismiss(app(), ids), 3u);
    EXPECT_EQ(closed(1), (std::vector<std::vector<std::string>>{
                             {system_toast::toast_key("msg:1"), system_toast::toast_key("all")}}));
    ASSERT_EQ(publish(app(), make_envelope("quiet2", Audience::unaddressed())), PublishOutcome::Published);
    EXPECT_EQ(dismiss(app(), std::vector<std::string>{"quiet2"}), 1u);
    // Nothing can be waited for when no call is expected, so the test pauses briefly. The count of
    // close calls then still stands at the one from before.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(toasts->calls().closed.size(), 1u);
}

// Fixes the unlucky order that the next test leaves to chance: the switch to ctx-a and its
// delivery both happen after publish judged the notification foreign and before it is queued.
TEST_F(CenterTest, ASwitchBetweenClassificationAndDeferralStillPopsTheNotificationUpOnce) {
    set_context(Context{ctx_b});
    // The database thread switches to ctx-a and delivers while publish is
    // between its classification and its deferral.
    std::atomic<int> switches{0};
    testing::set_after_classify_hook(app(), [this, &switches] {
        // The first call sees 0 and goes on; a further call would see 1 or more and return, so the
        // switch happens once.
        if (switches.fetch_add(1) > 0) return;
        std::thread database([this] {
            set_context(Context{ctx_a});
            deliver_deferred(app());
        });
        // Joining inside the hook makes the whole delivery finish while the queue is still empty,
        // so it finds nothing to pop up. It also shows that publish holds no lock at this point
        // that the delivery needs, as the join would then never return.
        database.join();
    });
    const auto outcome =
        publish(app(), make_envelope("late", Audience::context(ctx_a), Dedup::Once, Deferral::UntilContext));
    // The hook refers to the local counter, so it must be gone before the test ends.
    testing::set_after_classify_hook(app(), {});
    EXPECT_EQ(outcome, PublishOutcome::Published);
    // The event comes from publish itself: after queueing it reads the context again, finds ctx-a
    // and delivers. Without that second look the list would be empty here.
    EXPECT_EQ(short_events(), (std::vector<std::string>{"published late forwarded"}));
    EXPECT_EQ(toast_titles(1), (std::vector<std::string>{"t:late"}));
    // A later delivery for the context finds nothing left.
    deliver_deferred(app());
    // The queue was emptied by the first delivery, so the same notification can't pop up twice.
    EXPECT_TRUE(short_events().empty());
}

// Whichever thread is ahead, one event must result. If the switch comes before the classification,
// the notification is addressed directly; if it comes later, the queue is emptied by the switching
// thread or by publish.
TEST_F(CenterTest, TheRaceFromBothSidesAtOnceGivesOnePopUp) {
    // Many rounds of a publication for ctx-a racing the switch to ctx-a.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Each round starts from ctx-b again, since the round before ended in ctx-a and there
        // would be nothing left to race.
        set_context(Context{ctx_b});
        const std::string id = "race-" + std::to_string(round);
        std::thread database([this] {
            set_context(Context{ctx_a});
            deliver_deferred(app());
        });
        (void)publish(app(), make_envelope(id, Audience::context(ctx_a), Dedup::Once, Deferral::UntilContext));
        // The event may be sent by either thread, so both must be done before the events are
        // counted.
        database.join();
        int published = 0;
        // The space after the id makes the match exact: the text for race-1 does not fit race-10.
        for (const auto& line : short_events()) published += line.starts_with("published " + id + " ") ? 1 : 0;
        ASSERT_EQ(published, 1);
    }
}

TEST_F(CenterTest, DismissingTenThousandIdsSendsOnlyTheNewOnesOnce) {
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(publish(app(), make_envelope("k" + std::to_string(i), Audience::unaddressed())),
                  PublishOutcome::Published);
    }
    // Clears the 50 publication events, so that the record below holds what the dismissal sent and
    // nothing else.
    take_events();
    std::vector<std::string> ids;
    for (int i = 0; i < 10000; ++i) ids.push_back("k" + std::to_string(i % 100));  // repeats, 50 unknown
    // The ids run through k0 to k99 a hundred times. k0 to k49 exist and count once each, at their
    // first appearance; the other 9,950 are repeats or unknown.
    EXPECT_EQ(dismiss(app(), ids), 50u);
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    Json expected = Json::array();
    // The removal event keeps the order in which the ids were first asked for, here k0 to k49, not
    // the newest-first order of list.
    for (int i = 0; i < 50; ++i) expected.push_back("k" + std::to_string(i));
    EXPECT_EQ(events[0], "notification-removed-event " + expected.dump());
    // Dismissing the same ids again finds nothing new: the count is 0, and no event is sent rather
    // than an empty one.
    EXPECT_EQ(dismiss(app(), ids), 0u);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(list(app()).size(), 0u);
}

// Separates an update from a publication: the entry keeps its position in the list, no toast is
// shown, and an id that is not in the journal is not added.
TEST_F(CenterTest, UpdateInPlaceKeepsThePlaceAndEmitsOnlyWhenVisible) {
    set_context(Context{ctx_a});
    ASSERT_EQ(publish(app(), make_envelope("first", Audience::context(ctx_a))), PublishOutcome::Published);
    ASSERT_EQ(publish(app(), make_envelope("second", Audience::context(ctx_a))), PublishOutcome::Published);
    take_events();
    auto changed = make_envelope("first", Audience::context(ctx_a));
    changed.content.title = "edited";
    update(app(), changed);
    // Addressed to ctx-b while ctx-a is active, so the front end hears nothing of it.
    update(app(), make_envelope("elsewhere", Audience::context(ctx_b)));
    // This id was never published. It is visible, so the event goes out, yet is_known below stays
    // false and the list keeps two entries.
    update(app(), make_envelope("unknown", Audience::everyone()));
    EXPECT_EQ(short_events(), (std::vector<std::string>{"updated first", "updated unknown"}));
    const auto envelopes = list(app());
    ASSERT_EQ(envelopes.size(), 2u);
    // The newest comes first, so "second" still leads: editing "first" did not move it to the
    // front.
    EXPECT_EQ(envelopes[0].id, "second");
    EXPECT_EQ(envelopes[1].content.title, "edited");
    EXPECT_FALSE(is_known(app(), "unknown"));
    EXPECT_TRUE(is_known(app(), "first"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The two toasts belong to the two publications; the three updates added none, even after a
    // pause for late jobs.
    EXPECT_EQ(toasts->calls().shown.size(), 2u);
}

}  // namespace
}  // namespace bc::plugins::notifications::center
