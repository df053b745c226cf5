/*
 * Feeds the readers JSON text parsed the way the page handler does it and compares the outcome as
 * text. Accepted inputs are flattened into one line and refused ones give their error, so a table
 * row needs a single expected string. For the two list records the tables only tell "OK" from an
 * error, and separate checks after each table compare the values read.
 */
#include "plugins/notifications/kinds/messenger/types.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::notifications::kinds::messenger::types {
namespace {

// The page message's data as the handler parses it: repeated keys kept.
Json page_data(const std::string& text) {
    auto parsed = json::parse_keep_duplicates(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // After a failed parse the reader still gets a null value, so the case goes on to fail with a
    // text instead of reading an empty result.
    return parsed ? *parsed : Json();
}

// A message id that was null and one that was left out both print as "absent", since both leave
// the optional empty.
std::string input_text(const MessengerNotificationInput& in) {
    return in.key + "|" + in.peer_id + "|" + in.auth_id + "|" +
           (in.kind == MessengerNotificationKind::Message ? "message" : "reaction") + "|" +
           (in.message_id ? std::to_string(*in.message_id) : "absent") + "|" + json::dump(in.notification);
}

// Takes the reader as an argument, so the same code serves both list records, whose readers return
// different types.
template <class Read>
std::string outcome(Read read, const std::string& text) {
    auto r = read(page_data(text));
    return r ? "OK" : r.error().to_string();
}

struct ReaderCase {
    const char* name;
    std::string data;
    // The flattened record or "OK" when the data is accepted, otherwise the exact error text.
    std::string expected;
};

TEST(MessengerReaders, NotificationInputsAreReadOrRefusedWithTheReadersText) {
    // One byte over the bound; the case with 1024 bytes covers the largest id accepted.
    const std::string long_id(1025, 'k');
    const std::string big_text(32768 - 2, 'x');  // with its quotes: 32768 bytes
    // In the array form values go by the record's field order: key, peerId, authId, kind,
    // messageId, notification, so -7 is the message id and five values leave notification out.
    // messageId may be left out because it is optional; notification may be null but must be
    // present. The integer 9223372036854775807 is the largest i64 and one more is refused. In the
    // last case the brackets add 2 bytes to 32768, giving 32770, while the four blanks inside them
    // are not counted.
    const ReaderCase cases[] = {
        {"a message", R"({"key":"msg:1:2:3","peerId":"2","authId":"1","kind":"message","messageId":3,
                          "notification":{"displayBody":{"text":"hi"}},"extra":[1]})",
         R"(msg:1:2:3|2|1|message|3|{"displayBody":{"text":"hi"}})"},
        {"messageId null", R"({"key":"k","peerId":"p","authId":"a","kind":"reaction","messageId":null,
                               "notification":null})",
         "k|p|a|reaction|absent|null"},
        {"messageId missing", R"({"key":"k","peerId":"p","authId":"a","kind":"message","notification":"s"})",
         R"(k|p|a|message|absent|"s")"},
        {"the array form", R"(["k","p","a","reaction",-7,{"emoji":"x"}])", R"(k|p|a|reaction|-7|{"emoji":"x"})"},
        {"the largest i64", R"({"key":"k","peerId":"p","authId":"a","kind":"message",
                                "messageId":9223372036854775807,"notification":1})",
         "k|p|a|message|9223372036854775807|1"},
        {"1024-byte ids", R"({"key":")" + std::string(1024, 'k') + R"(","peerId":"p","authId":"a","kind":"message",
                              "notification":1})",
         std::string(1024, 'k') + "|p|a|message|absent|1"},
        {"a kind in other letter case", R"({"key":"k","peerId":"p","authId":"a","kind":"Message","notification":1})",
         "unknown variant `Message`, expected `message` or `reaction`"},
        {"messageId 1.5", R"({"key":"k","peerId":"p","authId":"a","kind":"message","messageId":1.5,
                              "notification":1})",
         "invalid type: floating point `1.5`, expected i64"},
        {"messageId 2^63", R"({"key":"k","peerId":"p","authId":"a","kind":"message",
                               "messageId":9223372036854775808,"notification":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"notification missing", R"({"key":"k","peerId":"p","authId":"a","kind":"message"})",
         "missing field `notification`"},
        {"a key twice", R"({"key":"k","peerId":"p","authId":"a","key":"k2","kind":"message","notification":1})",
         "duplicate field `key`"},
        {"a string for an id", R"({"key":5,"peerId":"p","authId":"a","kind":"message","notification":1})",
         "invalid type: integer `5`, expected a string"},
        {"no object", R"("k")", "invalid type: string \"k\", expected struct MessengerNotificationInput"},
        {"a short array", R"(["k","p","a","message",1])",
         "invalid length 5, expected struct MessengerNotificationInput with 6 elements"},
        {"a key over 1024 bytes",
         R"({"key":")" + long_id + R"(","peerId":"p","authId":"a","kind":"message","notification":1})",
         "`key` has 1025 bytes, at most 1024"},
        {"a peer id over 1024 bytes",
         R"({"key":"k","peerId":")" + long_id + R"(","authId":"a","kind":"message","notification":1})",
         "`peerId` has 1025 bytes, at most 1024"},
        {"an auth id over 1024 bytes",
         R"({"key":"k","peerId":"p","authId":")" + long_id + R"(","kind":"message","notification":1})",
         "`authId` has 1025 bytes, at most 1024"},
        {"a notification of 32768 bytes",
         R"({"key":"k","peerId":"p","authId":"a","kind":"message","notification":")" + big_text + R"("})",
         "k|p|a|message|absent|\"" + big_text + "\""},
        {"a notification over 32768 bytes as compact JSON",
         R"({"key":"k","peerId":"p","authId":"a","kind":"message","notification":[  ")" + big_text + R"("  ]})",
         "`notification` has 32770 bytes, at most 32768"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_input(page_data(c.data));
        // Both outcomes share one comparison, so a record accepted by mistake shows its values in
        // the failure message.
        EXPECT_EQ(r ? input_text(*r) : r.error().to_string(), c.expected);
    }
}

TEST(MessengerReaders, DeletionsAndUnreadReactionsAreReadOrRefusedWithTheReadersText) {
    std::string many_ids = "[";
    std::string many_keys = "[";
    // Runs from 0 to 10000, which makes 10001 entries, one over the bound. The keys are all the
    // same text, so the bound counts entries, not distinct ones.
    for (int i = 0; i < 10001; ++i) {
        many_ids += (i ? "," : "") + std::to_string(i);
        // The std::string is needed here because both operands would otherwise be character
        // pointers, which cannot be added; above, to_string already gives a string.
        many_keys += std::string(i ? "," : "") + "\"k\"";
    }
    many_ids += "]";
    many_keys += "]";
    // Here the array form starts with peerId and then authId. An empty list is accepted, and so is
    // an unknown member such as "x".
    const ReaderCase deleted[] = {
        {"object", R"({"peerId":"p","authId":"a","messageIds":[5,-1,5],"x":null})", "OK"},
        {"array form", R"(["p","a",[]])", "OK"},
        {"an id that is no integer", R"({"peerId":"p","authId":"a","messageIds":[1.5]})",
         "invalid type: floating point `1.5`, expected i64"},
        {"messageIds missing", R"({"peerId":"p","authId":"a"})", "missing field `messageIds`"},
        {"a key twice", R"({"peerId":"p","authId":"a","peerId":"q","messageIds":[]})", "duplicate field `peerId`"},
        {"over 10000 ids", R"({"peerId":"p","authId":"a","messageIds":)" + many_ids + "}",
         "`messageIds` has 10001 entries, at most 10000"},
    };
    for (const auto& c : deleted) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(read_deleted, c.data), c.expected);
    }
    auto read = read_deleted(page_data(R"({"peerId":"p","authId":"a","messageIds":[5,-1,5]})"));
    // Stops the test before the dereference below if the record was refused.
    ASSERT_TRUE(read);
    // Order, repeats and negative ids are kept: 5, -1, 5 comes back as three entries.
    EXPECT_EQ(*read, (MessengerNotificationsDeleted{"p", "a", {5, -1, 5}}));

    // This record's array form starts with authId, the reverse of the deletions above. Its
    // messageId is a plain integer rather than an optional one, so null is refused here though a
    // notification input accepts it.
    const ReaderCase unread[] = {
        {"empty keys", R"({"authId":"a","peerId":"p","messageId":3,"notificationKeys":[]})", "OK"},
        {"array form", R"(["a","p",3,["rx:1"]])", "OK"},
        {"messageId required", R"({"authId":"a","peerId":"p","messageId":null,"notificationKeys":[]})",
         "invalid type: null, expected i64"},
        {"keys missing", R"({"authId":"a","peerId":"p","messageId":3})", "missing field `notificationKeys`"},
        {"a key that is no string", R"({"authId":"a","peerId":"p","messageId":3,"notificationKeys":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"over 10000 keys", R"({"authId":"a","peerId":"p","messageId":3,"notificationKeys":)" + many_keys + "}",
         "`notificationKeys` has 10001 entries, at most 10000"},
        {"a key over 1024 bytes",
         R"({"authId":"a","peerId":"p","messageId":3,"notificationKeys":[")" + std::string(1025, 'r') + R"("]})",
         "a key of `notificationKeys` has 1025 bytes, at most 1024"},
    };
    for (const auto& c : unread) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(read_unread_reactions, c.data), c.expected);
    }
    auto reactions = read_unread_reactions(page_data(R"(["a","p",3,["rx:1"]])"));
    ASSERT_TRUE(reactions);
    // Different values for the two ids show that "a" went to auth_id and "p" to peer_id; swapped
    // fields would still have read as "OK" in the table.
    EXPECT_EQ(*reactions, (MessengerUnreadReactions{"a", "p", 3, {"rx:1"}}));
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::types
