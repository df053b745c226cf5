/*
 * Translates the bridge's messages between C++ and JSON. A request is written as one flat object
 * whose "type" stands beside its own fields, while a result is read from a tag and a separate data
 * value. Results are accepted as an object or as a two-element array, and both forms end in
 * read_tagged, where the tag decides which struct the data is read as.
 */
#include "plugins/agent/bridge/types.hpp"

#include <array>

namespace bc::plugins::agent::bridge {

namespace {

// An absent text is written as null, so the member itself is present either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The order counts: read_tagged picks the struct by index, and an unknown tag is reported with
// this list.
constexpr std::array<std::string_view, 2> result_tags{"fsApproval", "telegramChatChoice"};

Result<AgentBridgeCommandResult> read_tagged(const Json& tag, const Json& data, const json::ReadOptions& options) {
    // Tested first because get_ref throws when the value is not a string.
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    if (name == result_tags[0]) return AgentBridgeCommandResult{BC_TRY(json::read<AgentFsApprovalResult>(data, options))};
    if (name == result_tags[1]) {
        return AgentBridgeCommandResult{BC_TRY(json::read<AgentTelegramChatChoiceResult>(data, options))};
    }
    return std::unexpected(json::unknown_variant(name, result_tags.data(), result_tags.size()));
}

}  // namespace

Json write_json(const AgentBridgeRequest& request) {
    if (const auto* approval = std::get_if<FsApprovalRequest>(&request)) {
        return Json{{"type", "fsApproval"},
                    {"id", approval->id},
                    {"operation", json::write(approval->operation)},
                    {"path", approval->path},
                    {"contextRelativePath", optional_text(approval->context_relative_path)},
                    {"reason", approval->reason},
                    {"sourceChatId", optional_text(approval->chat_id)}};
    }
    // Whatever is not an FsApprovalRequest is taken for a chat choice. std::get throws on another
    // alternative, so a new request type needs its own branch before this line.
    const auto& choice = std::get<TelegramChatChoiceRequest>(request);
    Json chats = Json::array();
    for (const auto& chat : choice.chats) chats.push_back(json::write(chat));
    return Json{{"type", "telegramChatChoice"},
                {"id", choice.id},
                {"query", choice.query},
                {"chats", std::move(chats)},
                {"sourceChatId", optional_text(choice.chat_id)}};
}

Result<AgentBridgeCommandResult> read_json(json::Tag<AgentBridgeCommandResult>, const Json& value,
                                           const json::ReadOptions& options) {
    // The array ["fsApproval", {...}] means the same as {"type": "fsApproval", "data": {...}}.
    if (value.is_array()) {
        if (value.size() != 2) return std::unexpected(json::invalid_length(value.size(), "tuple of 2 elements"));
        return read_tagged(value[0], value[1], options);
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "adjacently tagged enum"));
    const Json* tag = nullptr;
    const Json* data = nullptr;
    // Both members are found before either is read, since "data" may come ahead of "type". Other
    // keys are ignored, and a slot that is already filled means a repeated key. The pointers refer
    // into `value`, so nothing is copied.
    for (const auto& [key, member] : value.items()) {
        const Json** slot = key == "type" ? &tag : key == "data" ? &data : nullptr;
        if (slot == nullptr) continue;
        if (*slot != nullptr) return std::unexpected(json::duplicate_field(key));
        *slot = &member;
    }
    // An object with neither member reports "type" as the missing one.
    if (tag == nullptr) return std::unexpected(json::missing_field("type"));
    if (data == nullptr) return std::unexpected(json::missing_field("data"));
    return read_tagged(*tag, *data, options);
}

}  // namespace bc::plugins::agent::bridge
