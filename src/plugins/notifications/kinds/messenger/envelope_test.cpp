/*
 * Checks the messenger envelope from three sides: one complete envelope compared as JSON text, a
 * table of inputs compared by their visible texts and logged warnings, and the form a missing
 * avatar takes. The helpers fill in fixed ids, so each test states only the notification and chat
 * JSON it is about. No worker or database is driven here; to_envelope is called directly.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/system_text.hpp"
#include "plugins/notifications/templates.hpp"
#include "plugins/notifications/testing_app.hpp"
#include "util/json.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

// Exactly: the warnings belong to the texts' own target.
constexpr std::string_view system_text_target = system_text::log_target;

class MessengerEnvelope : public notifications::testing::NotificationsTest {};

// The key agrees with the other fields: account "1", peer "p", message 9.
types::MessengerNotificationInput input(types::MessengerNotificationKind kind, const std::string& notification) {
    return {"msg:1:p:9", "p", "1", kind, 9, Json::parse(notification)};
}

// The chat's database key is fixed here and is separate from any "dbKey" in the JSON. The route
// and the source use this one; the JSON is merely carried along.
target::NotificationTarget chat_target(const std::string& chat, std::optional<std::string> avatar = std::nullopt) {
    return {"ctx-1", "chat-db-1", std::move(avatar), Json::parse(chat)};
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(MessengerEnvelope, TheWholeEnvelopeOfAMessageInAGroup) {
    // Taken before the call and compared again after it, so the clock value inside the envelope is
    // bounded on both sides without a fixed time.
    const std::int64_t before = now_ms();
    auto out = to_envelope(texts(),
                           input(types::MessengerNotificationKind::Message,
                                 R"({"displayBody":{"text":"hi there"},"sender":"  Ann ","isAction":false})"),
                           chat_target(R"({"title":"  Team ","chatType":"group","dbKey":"chat-db-1"})",
                                       "file:///avatars/1.png"));
    ASSERT_TRUE(out.received_at.has_value());
    EXPECT_GE(*out.received_at, before);
    EXPECT_LE(*out.received_at, now_ms());
    // Zeroed after the range check, so the rest can be compared as one exact string, including the
    // order of members.
    out.received_at = 0;
    // Shows both treatments of the same input: "  Team " and "  Ann " are trimmed in the content
    // but keep their spaces in the payload.
    EXPECT_EQ(json::dump(envelope::write_json(out)),
              R"({"id":"msg:1:p:9","kind":"messenger","audience":{"type":"context","contextId":"ctx-1"},)"
              R"("receivedAt":0,"content":{"source":{"key":"chat-db-1","name":"Team"},"title":"Team",)"
              R"("body":"Ann: hi there","icon":"file:///avatars/1.png"},)"
              R"("payload":{"avatarUrl":"file:///avatars/1.png",)"
              R"("chat":{"title":"  Team ","chatType":"group","dbKey":"chat-db-1"},"kind":"message",)"
              R"("notification":{"displayBody":{"text":"hi there"},"sender":"  Ann ","isAction":false}},)"
              R"("route":{"contextId":"ctx-1","target":{"type":"chat","chatKey":"chat-db-1"}},)"
              R"("origin":"app","dedup":"once","deferral":"discard"})");
    // A well-formed notification and chat must not produce a single warning.
    EXPECT_EQ(take_logs(system_text_target), std::vector<std::string>{});
}

struct EnvelopeCase {
    const char* name;
    types::MessengerNotificationKind kind;
    std::string notification;
    std::string chat;
    // Without a value the templates stay unset, which is a different state from a set template and
    // brings the emoji fallback with its warning.
    std::optional<std::string> reaction_template;
    // "title|body|source name|icon" with "null" for none.
    std::string expected;
    // Compared as a whole, so the order and the number of warnings count as well as their words.
    std::vector<std::string> logs;
};

// The source name is not optional and is printed as it is. A chat without a usable title therefore
// gives "null|hi||null": no title, but an empty name.
std::string visible_texts(const envelope::NotificationEnvelope& e) {
    const auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("null"); };
    return text(e.content.title) + "|" + text(e.content.body) + "|" + e.content.source.name + "|" +
           text(e.content.icon);
}

TEST_F(MessengerEnvelope, TextsTitlesAndFallbacksOfEveryShape) {
    using K = types::MessengerNotificationKind;
    // Message text and sender are read from the notification separately, and each reading logs its
    // own failure. A null notification therefore warns once in a private chat and twice in a
    // group. With "isAction" null only the sender is lost: the body is still "hi", with one
    // warning.
    const std::string shape = "WARN [parse] unexpected payload shape: ";
    // A missing template does not lose the reaction: "🔥" alone becomes the body. With the template
    // "reacted" and the emoji " 👍 " the body is "reacted 👍", with the emoji trimmed.
    const std::string no_templates =
        "WARN [reaction_text] localized templates are not set yet; falling back to the emoji";
    // Groups and channels put the sender before the text, for messages and reactions alike, unless
    // the sender is blank or the message is an action.
    const std::string group = R"({"title":"Team","chatType":"group"})";
    const std::string channel = R"({"title":"News","chatType":"channel"})";
    // The sender is left out for this chat, so " hi " from Ann is just "hi".
    const std::string private_chat = R"({"title":"Bob","chatType":"private"})";
    // Malformed input must still give an envelope, with whatever could be read. In the array form
    // [["text"]] the outer element stands for displayBody and the inner one for its text, so the
    // body is "text" and nothing is logged. A repeated member makes the whole message unreadable,
    // leaving no body. A chat with the title 7 loses its type along with its title, so the sender
    // is not added even though "chatType" says group.
    const EnvelopeCase cases[] = {
        {"a group message with a padded sender",
         K::Message,
         R"({"displayBody":{"text":"word"},"sender":" Ann  "})",
         group,
         std::nullopt,
         "Team|Ann: word|Team|null",
         {}},
        {"an action in a group",
         K::Message,
         R"({"displayBody":{"text":"word"},"sender":"Ann","isAction":true})",
         group,
         std::nullopt,
         "Team|word|Team|null",
         {}},
        {"no text in a group with a sender",
         K::Message,
         R"({"displayBody":{},"sender":"Ann"})",
         group,
         std::nullopt,
         "Team|Ann:|Team|null",
         {}},
        {"white space only in a private chat",
         K::Message,
         R"({"displayBody":{"text":" \n\t "},"sender":"Ann"})",
         private_chat,
         std::nullopt,
         "Bob|null|Bob|null",
         {}},
        {"a private chat has no attribution",
         K::Message,
         R"({"displayBody":{"text":" hi "},"sender":"Ann"})",
         private_chat,
         std::nullopt,
         "Bob|hi|Bob|null",
         {}},
        {"chatType in other letter case",
         K::Message,
         R"({"displayBody":{"text":"hi"},"sender":"Ann"})",
         R"({"title":"Team","chatType":"Group"})",
         std::nullopt,
         "Team|hi|Team|null",
         {}},
        {"a blank sender",
         K::Message,
         R"({"displayBody":{"text":"hi"},"sender":"  "})",
         group,
         std::nullopt,
         "Team|hi|Team|null",
         {}},
        {"a blank title",
         K::Message,
         R"({"displayBody":{"text":"hi"}})",
         R"({"title":"   "})",
         std::nullopt,
         "null|hi||null",
         {}},
        {"a chat without title",
         K::Message,
         R"({"displayBody":{"text":"hi"}})",
         R"({"chatType":"private"})",
         std::nullopt,
         "null|hi||null",
         {}},
        {"a reaction with the template",
         K::Reaction,
         R"({"emoji":" 👍 ","sender":"Ann"})",
         private_chat,
         "reacted",
         "Bob|reacted 👍|Bob|null",
         {}},
        {"a reaction whose emoji is white space",
         K::Reaction,
         R"({"emoji":"  "})",
         private_chat,
         "reacted",
         "Bob|reacted|Bob|null",
         {}},
        {"a reaction without templates",
         K::Reaction,
         R"({"emoji":"🔥"})",
         private_chat,
         std::nullopt,
         "Bob|🔥|Bob|null",
         {no_templates}},
        {"a reaction in a channel with a sender",
         K::Reaction,
         R"({"emoji":"👍","sender":"Ann"})",
         channel,
         "reacted",
         "News|Ann: reacted 👍|News|null",
         {}},
        {"a null message notification in a private chat",
         K::Message,
         "null",
         private_chat,
         std::nullopt,
         "Bob|null|Bob|null",
         {shape + "invalid type: null, expected struct MessageNotification"}},
        {"a null message notification in a group",
         K::Message,
         "null",
         group,
         std::nullopt,
         "Team|null|Team|null",
         {shape + "invalid type: null, expected struct MessageNotification",
          shape + "invalid type: null, expected struct Attribution"}},
        {"a string notification",
         K::Reaction,
         R"("x")",
         private_chat,
         "reacted",
         "Bob|reacted|Bob|null",
         {shape + "invalid type: string \"x\", expected struct ReactionNotification"}},
        {"isAction null",
         K::Message,
         R"({"displayBody":{"text":"hi"},"sender":"Ann","isAction":null})",
         group,
         std::nullopt,
         "Team|hi|Team|null",
         {shape + "invalid type: null, expected a boolean"}},
        {"displayBody a number",
         K::Message,
         R"({"displayBody":5,"sender":"Ann"})",
         group,
         std::nullopt,
         "Team|Ann:|Team|null",
         {shape + "invalid type: integer `5`, expected struct DisplayBody"}},
        {"a member twice",
         K::Message,
         R"({"displayBody":{"text":"a"},"displayBody":{"text":"b"}})",
         private_chat,
         std::nullopt,
         "Bob|null|Bob|null",
         {shape + "duplicate field `displayBody`"}},
        {"the array form", K::Message, R"([["text"]])", private_chat, std::nullopt, "Bob|text|Bob|null", {}},
        {"a chat that does not read",
         K::Message,
         R"({"displayBody":{"text":"hi"},"sender":"Ann"})",
         R"({"title":7,"chatType":"group"})",
         std::nullopt,
         "null|hi||null",
         {shape + "invalid type: integer `7`, expected a string"}},
    };
    for (const auto& c : cases) {
        // Adds the case's name to any failure below, since the checks share the same lines for the
        // whole table.
        SCOPED_TRACE(c.name);
        // Each case starts without templates.
        templates::Templates case_texts;
        // Only the reaction template is filled in.
        if (c.reaction_template) {
            templates::NotificationTemplates set;
            set.messenger.reaction_generic = *c.reaction_template;
            case_texts.set(std::move(set));
        }
        // A parse that merged repeated members would hide the "a member twice" case, so duplicates
        // are kept up to to_envelope.
        auto parsed = json::parse_keep_duplicates(c.notification);
        ASSERT_TRUE(parsed);
        // The ids are placeholders and the message number is absent, because the visible texts do
        // not depend on them.
        types::MessengerNotificationInput in{"k", "p", "a", c.kind, std::nullopt, *parsed};
        const auto out = to_envelope(case_texts, in, chat_target(c.chat));
        EXPECT_EQ(visible_texts(out), c.expected);
        // Taken in every pass, including those that expect no warnings, so that a stray line is
        // reported under the case that caused it.
        EXPECT_EQ(take_logs(system_text_target), c.logs);
        // The payload is optional and is dereferenced next, so the test stops here if it is
        // missing.
        ASSERT_TRUE(out.payload);
        EXPECT_EQ(json::dump((*out.payload)["kind"]), c.kind == K::Message ? R"("message")" : R"("reaction")");
        // The payload must hold the notification exactly as parsed, even where its shape was
        // rejected for the texts.
        EXPECT_EQ(json::dump((*out.payload)["notification"]), json::dump(*parsed)) << "carried unchanged";
    }
}

TEST_F(MessengerEnvelope, NoAvatarIsNullInContentAndPayload) {
    const auto out =
        to_envelope(texts(), input(types::MessengerNotificationKind::Message, R"({"displayBody":{"text":"x"}})"),
                    chat_target(R"({"title":"T","dbKey":"chat-db-1"})"));
    // The same absence has two forms: an empty optional in the content, and an "avatarUrl" member
    // that is present and null in the payload.
    EXPECT_EQ(out.content.icon, std::nullopt);
    ASSERT_TRUE(out.payload);
    EXPECT_EQ(json::dump(*out.payload),
              R"({"avatarUrl":null,"chat":{"title":"T","dbKey":"chat-db-1"},"kind":"message",)"
              R"("notification":{"displayBody":{"text":"x"}}})");
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
