/*
 * Describes the JSON form of the workspace mutations' arguments, one plain struct with one
 * json_record overload at a time. What a missing key means is chosen per field. A plain field must
 * be present, or_default() falls back to the member's initial value, and omittable() keeps
 * "absent" as a state the handler can see. A std::optional field reads a missing key as null
 * unless require() insists on the key. Element records and enumerations come before the records
 * that hold them, and keys outside a record's list are refused.
 */
#pragma once

// Argument records of the workspace mutations: contexts, browser profiles,
// the image cache, search history, tutorial and consent state, messenger
// chats, LLM providers, agents and agent chats.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/db/types/mutation/field_kinds.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// ---- contexts and browser profiles -------------------------------------------

struct ContextCreateArgs {
    std::string id;
    std::string title;
    std::string color;
    std::string description;
    // Here false is also what JSON gets when the key is missing, because the field is marked
    // or_default().
    bool archived = false;
    // Absent: the owner's default profile.
    Omittable<std::string> cef_profile_id;

    friend bool operator==(const ContextCreateArgs&, const ContextCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextCreateArgs>) {
    using namespace bc::json;
    using A = ContextCreateArgs;
    // The shortest object is {"id":"c1","title":"Work","color":"red"}. It leaves description and
    // archived at their initial values and cef_profile_id absent. The profile is omittable and not
    // defaulted, because the default depends on the owner, which this record does not know.
    return record<A>("ContextCreateArgs", Unknown::Deny, field("id", &A::id), field("title", &A::title),
                     field("color", &A::color), field("description", &A::description).or_default(),
                     field("archived", &A::archived).or_default(), omittable("cefProfileId", &A::cef_profile_id));
}

// A patch: an absent key leaves the column unchanged.
struct ContextUpdateArgs {
    std::string id;
    // Absent and empty are different here: a title given as an empty string is present, so it
    // counts as a change and not as "leave it alone".
    Omittable<std::string> title;
    Omittable<std::string> description;
    Omittable<std::string> color;

    friend bool operator==(const ContextUpdateArgs&, const ContextUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextUpdateArgs>) {
    using namespace bc::json;
    using A = ContextUpdateArgs;
    // {"id":"c1","color":"blue"} touches only the color. {"id":"c1"} also parses and asks for no
    // change at all, so a handler has to cope with a patch that has no columns to set.
    return record<A>("ContextUpdateArgs", Unknown::Deny, field("id", &A::id), omittable("title", &A::title),
                     omittable("description", &A::description), omittable("color", &A::color));
}

struct ContextSwitchActiveArgs {
    std::string from_context_id;
    std::string to_context_id;

    friend bool operator==(const ContextSwitchActiveArgs&, const ContextSwitchActiveArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextSwitchActiveArgs>) {
    using namespace bc::json;
    using A = ContextSwitchActiveArgs;
    // Both ids are strings, so only the order tells them apart in the array form: ["c1","c2"] goes
    // from c1 to c2. Equal ids are not refused here.
    return record<A>("ContextSwitchActiveArgs", Unknown::Deny, field("fromContextId", &A::from_context_id),
                     field("toContextId", &A::to_context_id));
}

struct CefProfileCreateArgs {
    std::string id;
    std::string name;

    friend bool operator==(const CefProfileCreateArgs&, const CefProfileCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CefProfileCreateArgs>) {
    using namespace bc::json;
    return record<CefProfileCreateArgs>("CefProfileCreateArgs", Unknown::Deny, field("id", &CefProfileCreateArgs::id),
                                        field("name", &CefProfileCreateArgs::name));
}

// Not a patch like ContextUpdateArgs: the name is required, so there is no way to send an id
// alone.
struct CefProfileUpdateArgs {
    std::string id;
    std::string name;

    friend bool operator==(const CefProfileUpdateArgs&, const CefProfileUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CefProfileUpdateArgs>) {
    using namespace bc::json;
    return record<CefProfileUpdateArgs>("CefProfileUpdateArgs", Unknown::Deny, field("id", &CefProfileUpdateArgs::id),
                                        field("name", &CefProfileUpdateArgs::name));
}

// ---- image cache and search history ----------------------------------------

// The label of the only value of IMAGE_CACHE_KIND.
enum class ImageCacheKind { MessengerAvatar };

// A new kind needs an enumerator, a label here and the same label in IMAGE_CACHE_KIND.
constexpr auto json_enum(bc::json::Tag<ImageCacheKind>) {
    return bc::json::enumeration<ImageCacheKind>("ImageCacheKind",
                                                 {{ImageCacheKind::MessengerAvatar, "messenger-avatar"}});
}

struct ImageCacheUpsertArgs {
    std::string id;
    // Although there is only one kind, JSON still has to name it; the initial value serves records
    // built in C++.
    ImageCacheKind kind = ImageCacheKind::MessengerAvatar;
    // Key "ref": the messenger chat id for an avatar.
    std::string reference;
    std::string url;

    friend bool operator==(const ImageCacheUpsertArgs&, const ImageCacheUpsertArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ImageCacheUpsertArgs>) {
    using namespace bc::json;
    using A = ImageCacheUpsertArgs;
    // The member is called reference but its key is "ref". The key strings are what callers depend
    // on; a member can be renamed without changing the JSON, a key cannot.
    return record<A>("ImageCacheUpsertArgs", Unknown::Deny, field("id", &A::id), field("kind", &A::kind),
                     field("ref", &A::reference), field("url", &A::url));
}

struct SearchQueryHistoryRecordArgs {
    std::string id;
    std::string context_id;
    // Taken as it comes: this record neither trims the text nor limits its length, and an empty
    // query parses.
    std::string query;

    friend bool operator==(const SearchQueryHistoryRecordArgs&, const SearchQueryHistoryRecordArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<SearchQueryHistoryRecordArgs>) {
    using namespace bc::json;
    using A = SearchQueryHistoryRecordArgs;
    return record<A>("SearchQueryHistoryRecordArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("query", &A::query));
}

// ---- tutorial and statistics consent ---------------------------------------
//
// "expectedOwnerId" must be present; null names the anonymous owner, a string
// is taken as it is (not checked for UUID form).

struct TutorialStepCompletionArgs {
    std::string step_key;
    // Signed 32-bit, so zero and negative revisions fit the type; a handler that wants only
    // positive ones has to test for that.
    std::int32_t revision = 0;

    friend bool operator==(const TutorialStepCompletionArgs&, const TutorialStepCompletionArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<TutorialStepCompletionArgs>) {
    using namespace bc::json;
    return record<TutorialStepCompletionArgs>("TutorialStepCompletionArgs", Unknown::Deny,
                                              field("stepKey", &TutorialStepCompletionArgs::step_key),
                                              field("revision", &TutorialStepCompletionArgs::revision));
}

// One expected owner covers the whole list. The steps keep their order and their duplicates, so
// the same step_key may occur twice, even with different revisions.
struct TutorialCompleteStepsArgs {
    std::optional<std::string> expected_owner_id;
    std::vector<TutorialStepCompletionArgs> steps;

    friend bool operator==(const TutorialCompleteStepsArgs&, const TutorialCompleteStepsArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<TutorialCompleteStepsArgs>) {
    using namespace bc::json;
    using A = TutorialCompleteStepsArgs;
    // Without require() a forgotten "expectedOwnerId" would read as null and so pass for the
    // anonymous owner. With it, {"steps":[]} is refused, while {"expectedOwnerId":null,"steps":[]}
    // is read and names that owner on purpose.
    return record<A>("TutorialCompleteStepsArgs", Unknown::Deny,
                     field("expectedOwnerId", &A::expected_owner_id).require(), field("steps", &A::steps));
}

struct TutorialSetEnabledArgs {
    std::optional<std::string> expected_owner_id;
    // Leaving "enabled" out is an error and does not turn the tutorial off.
    bool enabled = false;

    friend bool operator==(const TutorialSetEnabledArgs&, const TutorialSetEnabledArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<TutorialSetEnabledArgs>) {
    using namespace bc::json;
    using A = TutorialSetEnabledArgs;
    return record<A>("TutorialSetEnabledArgs", Unknown::Deny, field("expectedOwnerId", &A::expected_owner_id).require(),
                     field("enabled", &A::enabled));
}

// The owner is the only argument, and it still has to be spelled out: {} is refused,
// {"expectedOwnerId":null} is not.
struct TutorialResetArgs {
    std::optional<std::string> expected_owner_id;

    friend bool operator==(const TutorialResetArgs&, const TutorialResetArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<TutorialResetArgs>) {
    using namespace bc::json;
    return record<TutorialResetArgs>("TutorialResetArgs", Unknown::Deny,
                                     field("expectedOwnerId", &TutorialResetArgs::expected_owner_id).require());
}

struct StatisticsConsentSetArgs {
    std::optional<std::string> expected_owner_id;
    // Consent has to be stated either way. A record without "granted" is refused, so a missing key
    // is never taken as an answer.
    bool granted = false;

    friend bool operator==(const StatisticsConsentSetArgs&, const StatisticsConsentSetArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<StatisticsConsentSetArgs>) {
    using namespace bc::json;
    using A = StatisticsConsentSetArgs;
    return record<A>("StatisticsConsentSetArgs", Unknown::Deny,
                     field("expectedOwnerId", &A::expected_owner_id).require(), field("granted", &A::granted));
}

// ---- messenger chats -------------------------------------------------------

// The messenger of a chat; the labels of MESSENGER_VARIANT.
enum class MessengerVariant { External, Telegram };

// These labels are capitalised, unlike those of ImageCacheKind and AiChatMessageRole. They have to
// stay so to equal the labels of MESSENGER_VARIANT.
constexpr auto json_enum(bc::json::Tag<MessengerVariant>) {
    return bc::json::enumeration<MessengerVariant>("MessengerVariant", {{MessengerVariant::External, "External"},
                                                                        {MessengerVariant::Telegram, "Telegram"}});
}

// One cached chat. "data" is the front end's descriptor, any JSON value; the
// handler refuses null.
struct MessengerChatArgs {
    std::string id;
    MessengerVariant messenger = MessengerVariant::External;
    std::string auth_id;
    // The messenger's own id of the chat, as opposed to `id` above. The same name means something
    // else in MessengerRemoveExternalChatArgs, so do not copy one into the other.
    std::string chat_id;
    // Since null is refused only in the handler, a record with null data still parses; code that
    // takes this record by another path has to deal with null itself.
    Json data;

    friend bool operator==(const MessengerChatArgs&, const MessengerChatArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerChatArgs>) {
    using namespace bc::json;
    using A = MessengerChatArgs;
    return record<A>("MessengerChatArgs", Unknown::Deny, field("id", &A::id), field("messenger", &A::messenger),
                     field("authId", &A::auth_id), field("chatId", &A::chat_id), field("data", &A::data));
}

// The list is wrapped in an object, {"chats":[]}, and the key is required even when there is
// nothing in it. One unreadable chat makes the whole record unreadable.
struct MessengerChatsArgs {
    std::vector<MessengerChatArgs> chats;
    friend bool operator==(const MessengerChatsArgs&, const MessengerChatsArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerChatsArgs>) {
    using namespace bc::json;
    return record<MessengerChatsArgs>("MessengerChatsArgs", Unknown::Deny, field("chats", &MessengerChatsArgs::chats));
}

struct MessengerRemoveChatsArgs {
    // A plain list: repeated ids are kept, so the number of ids is not necessarily the number of
    // chats.
    std::vector<std::string> ids;
    friend bool operator==(const MessengerRemoveChatsArgs&, const MessengerRemoveChatsArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerRemoveChatsArgs>) {
    using namespace bc::json;
    return record<MessengerRemoveChatsArgs>("MessengerRemoveChatsArgs", Unknown::Deny,
                                            field("ids", &MessengerRemoveChatsArgs::ids));
}

// The messenger and auth_id appear twice, here and in each chat. The record does not compare them:
// an outer "Telegram" with a chat marked "External" parses, so agreement has to be checked by
// whoever uses the list.
struct MessengerReplaceChatsArgs {
    MessengerVariant messenger = MessengerVariant::External;
    std::string auth_id;
    // An empty list is valid input and differs from a missing key, which is refused. For a
    // replacement, that is the way to say that no chats are left.
    std::vector<MessengerChatArgs> chats;

    friend bool operator==(const MessengerReplaceChatsArgs&, const MessengerReplaceChatsArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerReplaceChatsArgs>) {
    using namespace bc::json;
    using A = MessengerReplaceChatsArgs;
    return record<A>("MessengerReplaceChatsArgs", Unknown::Deny, field("messenger", &A::messenger),
                     field("authId", &A::auth_id), field("chats", &A::chats));
}

// Unlike MessengerChatArgs this names a context and a chat reference but carries no messenger,
// account or descriptor.
struct MessengerAddedChatArgs {
    std::string id;
    std::string context_id;
    std::string chat_ref;

    friend bool operator==(const MessengerAddedChatArgs&, const MessengerAddedChatArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerAddedChatArgs>) {
    using namespace bc::json;
    using A = MessengerAddedChatArgs;
    return record<A>("MessengerAddedChatArgs", Unknown::Deny, field("id", &A::id), field("contextId", &A::context_id),
                     field("chatRef", &A::chat_ref));
}

// Each entry has its own context_id, so one batch may add chats to several contexts.
struct MessengerAddedChatsArgs {
    std::vector<MessengerAddedChatArgs> chats;
    friend bool operator==(const MessengerAddedChatsArgs&, const MessengerAddedChatsArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerAddedChatsArgs>) {
    using namespace bc::json;
    return record<MessengerAddedChatsArgs>("MessengerAddedChatsArgs", Unknown::Deny,
                                           field("chats", &MessengerAddedChatsArgs::chats));
}

// "contextId" may be left out or null: then the chat may be in any context.
struct MessengerRemoveChatFromContextArgs {
    std::string id;
    std::optional<std::string> context_id;

    friend bool operator==(const MessengerRemoveChatFromContextArgs&,
                           const MessengerRemoveChatFromContextArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerRemoveChatFromContextArgs>) {
    using namespace bc::json;
    using A = MessengerRemoveChatFromContextArgs;
    // There is no require() on "contextId", the opposite of "expectedOwnerId" above: {"id":"m1"}
    // and {"id":"m1","contextId":null} are meant to read the same. Adding it would refuse callers
    // that leave the key out.
    return record<A>("MessengerRemoveChatFromContextArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id));
}

// A single context_id goes with the whole list, so chats of two named contexts need two records.
// It may be left out or null, as in the record for one chat.
struct MessengerRemoveChatsFromContextArgs {
    std::vector<std::string> ids;
    std::optional<std::string> context_id;

    friend bool operator==(const MessengerRemoveChatsFromContextArgs&,
                           const MessengerRemoveChatsFromContextArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerRemoveChatsFromContextArgs>) {
    using namespace bc::json;
    using A = MessengerRemoveChatsFromContextArgs;
    return record<A>("MessengerRemoveChatsFromContextArgs", Unknown::Deny, field("ids", &A::ids),
                     field("contextId", &A::context_id));
}

// `chat_id` names the chat's cache row, not the messenger's own chat id.
struct MessengerRemoveExternalChatArgs {
    std::string chat_id;
    std::string added_chat_id;

    friend bool operator==(const MessengerRemoveExternalChatArgs&, const MessengerRemoveExternalChatArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<MessengerRemoveExternalChatArgs>) {
    using namespace bc::json;
    using A = MessengerRemoveExternalChatArgs;
    // Both ids are required strings that look alike, so in the array form a swapped pair parses
    // without complaint; the cache row comes first, the added chat second.
    return record<A>("MessengerRemoveExternalChatArgs", Unknown::Deny, field("chatId", &A::chat_id),
                     field("addedChatId", &A::added_chat_id));
}

// ---- LLM providers, agents and agent chats ---------------------------------

struct LlmProviderConnectArgs {
    std::string id;
    std::string name;
    std::string endpoint;
    // Omittable keeps a key that was left out apart from one given as an empty string, and
    // likewise for the model below.
    Omittable<std::string> api_key_ref;
    std::string agent_id;
    Omittable<std::string> model;

    friend bool operator==(const LlmProviderConnectArgs&, const LlmProviderConnectArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<LlmProviderConnectArgs>) {
    using namespace bc::json;
    using A = LlmProviderConnectArgs;
    // "apiKeyRef" stands before the required "agentId", so an array cannot skip its position,
    // whereas an object may drop the key. "model" comes last, with nothing required after it.
    return record<A>("LlmProviderConnectArgs", Unknown::Deny, field("id", &A::id), field("name", &A::name),
                     field("endpoint", &A::endpoint), omittable("apiKeyRef", &A::api_key_ref),
                     field("agentId", &A::agent_id), omittable("model", &A::model));
}

// A full replacement of name and endpoint: both are required, even if only one changes.
// "apiKeyRef" is not among the fields, so sending it here is refused and not ignored.
struct LlmProviderUpdateArgs {
    std::string id;
    std::string name;
    std::string endpoint;

    friend bool operator==(const LlmProviderUpdateArgs&, const LlmProviderUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<LlmProviderUpdateArgs>) {
    using namespace bc::json;
    using A = LlmProviderUpdateArgs;
    return record<A>("LlmProviderUpdateArgs", Unknown::Deny, field("id", &A::id), field("name", &A::name),
                     field("endpoint", &A::endpoint));
}

struct AiAgentSetModelArgs {
    std::string id;
    // Required here, while LlmProviderConnectArgs may leave its model out.
    std::string model;

    friend bool operator==(const AiAgentSetModelArgs&, const AiAgentSetModelArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<AiAgentSetModelArgs>) {
    using namespace bc::json;
    return record<AiAgentSetModelArgs>("AiAgentSetModelArgs", Unknown::Deny, field("id", &AiAgentSetModelArgs::id),
                                       field("model", &AiAgentSetModelArgs::model));
}

// Who wrote a stored message; the labels of ai_chat_message_role.
enum class AiChatMessageRole { User, Assistant };

// Only these two words are listed; a role such as "system" has no value here. A new role needs an
// enumerator, a label here and the same label in ai_chat_message_role.
constexpr auto json_enum(bc::json::Tag<AiChatMessageRole>) {
    return bc::json::enumeration<AiChatMessageRole>("AiChatMessageRole", {{AiChatMessageRole::User, "user"},
                                                                          {AiChatMessageRole::Assistant, "assistant"}});
}

struct AiChatCreateArgs {
    std::string id;
    std::string context_id;
    std::string agent_id;
    // Has to be present, but may be empty as far as this record is concerned.
    std::string title;

    friend bool operator==(const AiChatCreateArgs&, const AiChatCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<AiChatCreateArgs>) {
    using namespace bc::json;
    using A = AiChatCreateArgs;
    return record<A>("AiChatCreateArgs", Unknown::Deny, field("id", &A::id), field("contextId", &A::context_id),
                     field("agentId", &A::agent_id), field("title", &A::title));
}

struct AiChatMessageCreateArgs {
    std::string id;
    std::string chat_id;
    // The initial value does not reach JSON input: a message without "role" is refused and not
    // credited to the user.
    AiChatMessageRole role = AiChatMessageRole::User;
    std::string content;

    friend bool operator==(const AiChatMessageCreateArgs&, const AiChatMessageCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<AiChatMessageCreateArgs>) {
    using namespace bc::json;
    using A = AiChatMessageCreateArgs;
    // The message names its chat but no context, so a handler that needs the context has to look
    // it up through chatId.
    return record<A>("AiChatMessageCreateArgs", Unknown::Deny, field("id", &A::id), field("chatId", &A::chat_id),
                     field("role", &A::role), field("content", &A::content));
}

}  // namespace bc::plugins::db::types::mutation
