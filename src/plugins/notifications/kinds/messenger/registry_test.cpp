/*
 * Runs the registry through tables of small scripts and compares each outcome as text. A step is a
 * closure that performs one operation and renders its result as a string; the steps of a case
 * share one registry, so a step's expected text depends on those before it, while each case starts
 * from an empty registry. Two further tests cover the comparison of payloads, through their
 * digests, and the reading of the actor field from a reaction key.
 */
#include "plugins/notifications/kinds/messenger/registry.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace bc::plugins::notifications::kinds::messenger::registry {
namespace {

using types::MessengerNotificationInput;
using types::MessengerNotificationKind;
using types::MessengerNotificationsDeleted;
using types::MessengerUnreadReactions;

// The initializer takes the key, then the chat, then the account, so a call ending in "b:c", "a"
// means chat "b:c" of account "a". The defaults place a message in chat "p" of account "a" with an
// empty object as payload.
MessengerNotificationInput message(std::string key, std::optional<std::int64_t> id, const char* payload = "{}",
                                   std::string peer = "p", std::string auth = "a") {
    return {std::move(key),      std::move(peer), std::move(auth), MessengerNotificationKind::Message, id,
            Json::parse(payload)};
}
// The account is fixed to "a" and the payload to an empty object, since the cases tell reactions
// apart by key, message id and chat alone.
MessengerNotificationInput reaction(std::string key, std::optional<std::int64_t> id, std::string peer = "p") {
    return {std::move(key), std::move(peer), "a", MessengerNotificationKind::Reaction, id, Json::parse("{}")};
}
// Repeated, unknown and unordered ids are passed on untouched, which the cases rely on to check
// how removal treats them.
MessengerNotificationsDeleted ids(std::vector<std::int64_t> list, std::string peer = "p") {
    return {std::move(peer), "a", std::move(list)};
}

// Keeps the order of the keys, so a wrong order fails a step as a missing key does. No keys give
// "[]", two give "[a,b]".
std::string joined(const std::vector<envelope::NotificationId>& keys) {
    std::string out = "[";
    // The opening bracket already counts as one character, so a size above 1 means a key has been
    // written and a comma is due.
    for (const auto& k : keys) out += (out.size() > 1 ? "," : "") + k;
    return out + "]";
}

using Op = std::function<std::string(NotificationRegistry&)>;

// Registering returns nothing, so the step answers a fixed "-"; its effect shows only in later
// steps. The input is captured by value because the closure runs after this function has returned.
Op reg(MessengerNotificationInput in) {
    return [in](NotificationRegistry& r) {
        r.register_input(in);
        return std::string("-");
    };
}
// The text tells whether the journal entry would need an update: "false" covers an equal payload
// as well as a message that is not registered under that key.
Op edit(MessengerNotificationInput in) {
    return [in](NotificationRegistry& r) { return std::string(r.edit(in) ? "true" : "false"); };
}
Op take(MessengerNotificationsDeleted d) {
    return [d](NotificationRegistry& r) { return joined(r.take_messages(d)); };
}
Op del(MessengerNotificationsDeleted d) {
    return [d](NotificationRegistry& r) { return joined(r.delete_messages(d)); };
}
// The keys are the reactions still unread on message id in chat "p" of account "a". The result
// lists the registered ones that were dropped, not those that remain.
Op unread(std::int64_t id, std::vector<std::string> keys) {
    return [id, keys](NotificationRegistry& r) { return joined(r.reconcile_reactions({"a", "p", id, keys})); };
}
// "peers/entries".
Op size() {
    // Showing the chats beside the entries also checks that an emptied chat is removed: after its
    // last entry goes the text is "0/0", not "1/0".
    return [](NotificationRegistry& r) {
        return std::to_string(r.peers().size()) + "/" + std::to_string(r.entry_count());
    };
}
// Both bounds are included, so 1 to 129 registers 129 times. The single results are discarded and
// the whole run counts as one step.
Op repeat(int from, int to, std::function<Op(int)> make) {
    return [=](NotificationRegistry& r) {
        for (int i = from; i <= to; ++i) (void)make(i)(r);
        return std::string("-");
    };
}

// The result of op must equal expected character for character, including brackets and commas.
struct Step {
    Op op;
    std::string expected;
};
struct RegistryCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(MessengerRegistry, EveryEdgeCaseOfTheRegistry) {
    const auto msg_key = [](int i) { return "msg:a:p:" + std::to_string(i); };
    // The fifth field is the actor, so "rx:a:p:1:u2:x:0" belongs to "u2" and every generated
    // reaction comes from a different user on the same message.
    const auto rx_key = [](int i) { return "rx:a:p:1:u" + std::to_string(i) + ":x:0"; };
    // In the first case 129 messages meet a bound of 128, so id 1 is evicted: its edit answers
    // "false" and deleting ids 1 and 2 returns the key of id 2 alone.
    const RegistryCase cases[] = {
        {"the 129th message drops the smallest id",
         {{repeat(1, 129, [&](int i) { return reg(message(msg_key(i), i)); }), "-"},
          {size(), "1/128"},
          {edit(message(msg_key(1), 1, R"({"v":2})")), "false"},
          {del(ids({1, 2})), "[msg:a:p:2]"}}},
        {"the 65th reaction drops the oldest",
         {{repeat(1, 65, [&](int i) { return reg(reaction(rx_key(i), 1)); }), "-"},
          {size(), "1/64"},
          {del(ids({1})), "[" +
                              [&] {
                                  std::string all;
                                  // With 65 reactions and a bound of 64 the first one is gone, so
                                  // the expected list runs from 2 to 65. It must follow the format
                                  // of joined, with no comma before the first key.
                                  for (int i = 2; i <= 65; ++i) all += (i > 2 ? "," : "") + rx_key(i);
                                  return all;
                              }() +
                              "]"}}},
        {"a reaction without message id is kept under 0",
         {{reg(reaction("rx:0", std::nullopt)), "-"},
          {del(ids({1})), "[]"},
          {del(ids({0})), "[rx:0]"},
          {size(), "0/0"}}},
        {"a message without message id is not recorded",
         {{reg(message("msg:none", std::nullopt)), "-"},
          {size(), "0/0"},
          {edit(message("msg:none", std::nullopt, R"({"v":1})")), "false"}}},
        {"a second message under the same id replaces the first",
         {{reg(message("first", 5)), "-"}, {reg(message("second", 5)), "-"}, {del(ids({5})), "[second]"}}},
        {"edits: equal, different, the same again, another key, a reaction, unknown",
         {{reg(message("k", 5, R"({"a":1,"b":[1,2]})")), "-"},
          {edit(message("k", 5, R"({"b":[1,2],"a":1})")), "false"},
          {edit(message("k", 5, R"({"b":[2,1],"a":1})")), "true"},
          {edit(message("k", 5, R"({"b":[2,1],"a":1})")), "false"},
          {edit(message("other", 5, R"({"c":1})")), "false"},
          {edit(reaction("k", 5)), "false"},
          {edit(message("k", 6, R"({"c":1})")), "false"},
          {edit(message("k", 5, R"({"c":1})", "p", "A")), "false"},
          {edit(message("k", 5, R"({"c":1})", "P")), "false"},
          {size(), "1/1"}}},
        {"take_messages with repeated and unknown ids",
         {{reg(message("m5", 5)), "-"},
          {reg(message("m7", 7)), "-"},
          {reg(reaction("r5", 5)), "-"},
          {take(ids({5, 5, 9, 7})), "[m5,m7]"},
          {size(), "1/1"},
          {take(ids({5})), "[]"}}},
        {"delete: messages first, then their reactions, also of unregistered messages",
         {{reg(reaction("r1", 1)), "-"},
          {reg(message("m2", 2)), "-"},
          {reg(reaction("r3", 3)), "-"},
          {reg(reaction("r1b", 1)), "-"},
          {reg(message("m1", 1)), "-"},
          {del(ids({3, 1})), "[m1,r1,r3,r1b]"},
          {size(), "1/1"},
          {del(ids({2})), "[m2]"},
          {size(), "0/0"}}},
        {"no unread reaction left: every reaction of that message goes, none of others",
         {{reg(reaction("rx:a:p:1:x:1:0", 1)), "-"},
          {reg(reaction("rx:a:p:2:x:1:0", 2)), "-"},
          {reg(reaction("rx:a:p:1:y:2:0", 1)), "-"},
          {unread(1, {}), "[rx:a:p:1:x:1:0,rx:a:p:1:y:2:0]"},
          {size(), "1/1"}}},
        {"a newer unread reaction of the same user supersedes the old one",
         {{reg(reaction("rx:a:p:1:x:old:0", 1)), "-"},
          {reg(reaction("rx:a:p:1:y:old:0", 1)), "-"},
          {reg(reaction("rx:a:p:1:z:kept:0", 1)), "-"},
          {reg(reaction("rx:a:p:2:x:other:0", 2)), "-"},
          {unread(1, {"rx:a:p:1:x:new:0", "rx:a:p:1:z:kept:0", "nocolons"}), "[rx:a:p:1:x:old:0]"},
          {size(), "1/3"}}},
        {"actors: none with four fields, empty after a fourth ':'",
         {{reg(reaction("rx:a:p:1", 1)), "-"},
          {reg(reaction("rx:a:p:1:", 1)), "-"},
          {reg(reaction("rx:a:p:1::b", 1)), "-"},
          {unread(1, {"rx:a:p:1:"}), "[rx:a:p:1::b]"},
          {size(), "1/2"}}},
        {"peers are compared byte for byte",
         {{reg(message("m", 1, "{}", "b:c", "a")), "-"},
          {reg(message("n", 1, "{}", "c", "a:b")), "-"},
          {size(), "2/2"},
          {del(ids({1}, "B:C")), "[]"},
          {del(ids({1}, "b:c")), "[m]"},
          {size(), "1/1"}}},
        {"removals for an unknown chat return nothing and change nothing",
         {{reg(message("m", 1)), "-"},
          {take(ids({1}, "q")), "[]"},
          {del(ids({1}, "q")), "[]"},
          {[](NotificationRegistry& r) {
               // Calls the registry directly because the unread helper is tied to chat "p", and
               // this step needs a chat that was never registered.
               return joined(r.reconcile_reactions({"a", "q", 1, {}}));
           },
           "[]"},
          {size(), "1/1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationRegistry registry;
        // The index is traced as well as the case name, so a failure names its step, counted from
        // 0.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // A mismatch does not stop the case. The later steps still run on the same registry,
            // so the first failing step is the one to read.
            EXPECT_EQ(c.steps[i].op(registry), c.steps[i].expected);
        }
    }
}

// Each pair is checked in both directions: equal values must share a digest, and different ones
// must not.
TEST(MessengerRegistry, EditsComparePayloadsByValueButNeverAnIntegerWithAFloat) {
    struct Case {
        Json a;
        Json b;
        bool equal;
    };
    // Several pairs hold the same characters split differently, such as {"a":"bc"} and {"ab":"c"},
    // or [[],[]] and [[[]]], so a digest must also reflect where strings and containers end.
    // 18446744073709551615 and -1 share the same 64 bits and differ only in sign. 0.1 and
    // 0.10000000000000001 parse to the same double, whereas 0.1000000000000001 does not.
    const Case cases[] = {
        {Json::parse(R"({"a":1,"b":{"c":[1,"x",null,true]}})"), Json::parse(R"({"b":{"c":[1,"x",null,true]},"a":1})"),
         true},
        {Json::parse("1"), Json::parse("1.0"), false},
        {Json::parse("1.0"), Json::parse("1.0"), true},
        {Json::parse("-0.0"), Json::parse("0.0"), true},
        {Json::parse("5"), Json(std::int64_t{5}), true},
        {Json::parse("-5"), Json(std::uint64_t{5}), false},
        {Json::parse("18446744073709551615"), Json::parse("-1"), false},
        {Json::parse("[1,2]"), Json::parse("[2,1]"), false},
        {Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})"), false},
        {Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})"), false},
        {Json::parse(R"("é")"), Json::parse(R"("e\u0301")"), false},
        {Json::parse("null"), Json::parse("false"), false},
        {Json::parse("true"), Json::parse("true"), true},
        {Json::parse(R"(["ab"])"), Json::parse(R"(["a","b"])"), false},
        {Json::parse(R"({"a":"bc"})"), Json::parse(R"({"ab":"c"})"), false},
        {Json::parse("[[],[]]"), Json::parse("[[[]]]"), false},
        {Json::parse(R"({"a":{"b":1}})"), Json::parse(R"({"a":{},"b":1})"), false},
        {Json::parse("0.1"), Json::parse("0.10000000000000001"), true},
        {Json::parse("0.1"), Json::parse("0.1000000000000001"), false},
        {Json::parse(R"("1")"), Json::parse("1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.a) + " vs " + json::dump(c.b));
        // Comparing the equality of the digests with the flag lets one line serve both the equal
        // and the unequal pairs.
        EXPECT_EQ(payload_digest(c.a) == payload_digest(c.b), c.equal);
    }
    // Deeply nested payloads are read without deep recursion.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    // One level more than the other text, so only the depth tells the two apart.
    const std::string deeper = std::string(20001, '[') + std::string(20001, ']');
    // Each side is parsed on its own, so the match comes from the content and not from a shared
    // object.
    EXPECT_EQ(payload_digest(Json::parse(deep)), payload_digest(Json::parse(deep)));
    EXPECT_NE(payload_digest(Json::parse(deep)), payload_digest(Json::parse(deeper)));
}

// An absent field and an empty one are different answers: three ':' give none, while a fourth with
// nothing after it gives an empty actor. Text after the fifth ':' is not part of the actor.
TEST(MessengerRegistry, TheActorIsTheFifthField) {
    EXPECT_EQ(reaction_actor_id("rx:a:b:c"), std::nullopt);
    EXPECT_EQ(reaction_actor_id("rx:a:b:c:"), std::optional<std::string_view>(""));
    EXPECT_EQ(reaction_actor_id("rx:a:b:c:d"), std::optional<std::string_view>("d"));
    EXPECT_EQ(reaction_actor_id("rx:a:b:c:d:e:f"), std::optional<std::string_view>("d"));
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::registry
