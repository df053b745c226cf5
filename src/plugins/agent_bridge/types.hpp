#pragma once

// The records the bridge exchanges with the front end, the messenger page
// and its own waiters. Writers emit every key in the order listed, an absent
// value as null; readers skip unknown keys and refuse a repeated known one
// (when read from text) and a value of another type.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::agent::bridge {

// Numbered 0 to 5 in this order (the notification kind).
enum class AgentFsOperation : std::uint8_t { Search, Read, Write, Copy, Move, Delete };

constexpr auto json_enum(json::Tag<AgentFsOperation>) {
    using O = AgentFsOperation;
    return json::enumeration<O>("AgentFsOperation", {{O::Search, "search"},
                                                     {O::Read, "read"},
                                                     {O::Write, "write"},
                                                     {O::Copy, "copy"},
                                                     {O::Move, "move"},
                                                     {O::Delete, "delete"}});
}

// A messenger chat offered to the user.
struct AgentTelegramChatChoice {
    std::string chat_id;
    std::string title;
    friend bool operator==(const AgentTelegramChatChoice&, const AgentTelegramChatChoice&) = default;
};

constexpr auto json_record(json::Tag<AgentTelegramChatChoice>) {
    using namespace bc::json;
    using R = AgentTelegramChatChoice;
    return record<R>("AgentTelegramChatChoice", Unknown::Ignore, field("chatId", &R::chat_id),
                     field("title", &R::title));
}

struct FsApprovalRequest {
    std::string id;
    AgentFsOperation operation = AgentFsOperation::Read;
    std::string path;
    std::optional<std::string> context_relative_path;
    std::string reason;
    std::optional<std::string> chat_id;  // "sourceChatId": the agent chat asking
};

struct TelegramChatChoiceRequest {
    std::string id;
    std::string query;
    std::vector<AgentTelegramChatChoice> chats;
    std::optional<std::string> chat_id;  // "sourceChatId"
};

// A question to the user: {"type": "fsApproval" | "telegramChatChoice", ...}.
using AgentBridgeRequest = std::variant<FsApprovalRequest, TelegramChatChoiceRequest>;
Json write_json(const AgentBridgeRequest& request);

struct AgentFsApprovalResult {
    bool approved = false;
    friend bool operator==(const AgentFsApprovalResult&, const AgentFsApprovalResult&) = default;
};

constexpr auto json_record(json::Tag<AgentFsApprovalResult>) {
    using namespace bc::json;
    using R = AgentFsApprovalResult;
    return record<R>("AgentFsApprovalResult", Unknown::Ignore, field("approved", &R::approved));
}

struct AgentTelegramChatChoiceResult {
    std::optional<std::string> chat_id;  // none chosen
    friend bool operator==(const AgentTelegramChatChoiceResult&, const AgentTelegramChatChoiceResult&) = default;
};

constexpr auto json_record(json::Tag<AgentTelegramChatChoiceResult>) {
    using namespace bc::json;
    using R = AgentTelegramChatChoiceResult;
    return record<R>("AgentTelegramChatChoiceResult", Unknown::Ignore, field("chatId", &R::chat_id));
}

// The front end's answer: {"type", "data"} in either order, or [type, data].
struct AgentBridgeCommandResult {
    std::variant<AgentFsApprovalResult, AgentTelegramChatChoiceResult> value;
};
Result<AgentBridgeCommandResult> read_json(json::Tag<AgentBridgeCommandResult>, const Json& value,
                                           const json::ReadOptions& options);
constexpr std::string_view json_type_name(json::Tag<AgentBridgeCommandResult>) { return "AgentBridgeCommandResult"; }
json::NamedDefinition describe_json(json::Tag<AgentBridgeCommandResult>, json::TypeCollection& types);

// What a waiter receives: an approval, the page's data, or a chat choice.
struct TelegramResponse {
    Json data;
    friend bool operator==(const TelegramResponse&, const TelegramResponse&) = default;
};
using AgentBridgeResult = std::variant<AgentFsApprovalResult, TelegramResponse, AgentTelegramChatChoiceResult>;

// The messenger page's reply to an agent read request.
struct TelegramAgentResponse {
    std::string request_id;
    std::string status;
    Json data;  // null when absent
    std::optional<std::string> error;
};

constexpr auto json_record(json::Tag<TelegramAgentResponse>) {
    using namespace bc::json;
    using R = TelegramAgentResponse;
    return record<R>("TelegramAgentResponse", Unknown::Ignore, field("requestId", &R::request_id),
                     field("status", &R::status), field("data", &R::data).or_default(), field("error", &R::error));
}

// The request event's payload is the request itself.
struct AgentOperationRequestEvent {
    AgentBridgeRequest request;
};
inline Json write_json(const AgentOperationRequestEvent& event) { return write_json(event.request); }
// The request's form: {"type", then the request's members}.
constexpr std::string_view json_type_name(json::Tag<AgentOperationRequestEvent>) {
    return "AgentOperationRequestEvent";
}
json::NamedDefinition describe_json(json::Tag<AgentOperationRequestEvent>, json::TypeCollection& types);
// Both questions, with their optional members set and unset.
std::vector<AgentOperationRequestEvent> json_samples(json::Tag<AgentOperationRequestEvent>);

struct AgentOperationTimeoutEvent {
    std::string request_id;
};

constexpr auto json_record(json::Tag<AgentOperationTimeoutEvent>) {
    using namespace bc::json;
    using R = AgentOperationTimeoutEvent;
    return record<R>("AgentOperationTimeoutEvent", Unknown::Ignore, field("requestId", &R::request_id));
}

}  // namespace bc::plugins::agent::bridge
