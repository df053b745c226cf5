/*
 * Writes the bridge's requests as JSON, reads the front end's answers back, and describes both
 * shapes for the type collection. A request carries its members beside the "type" key, while an
 * answer keeps them under "data", so only the answer's description has a content key. Both
 * directions use the same two tag names. The keys spelled out in the request writer and in the
 * event's description have to change together, since nothing ties them at compile time.
 */
#include "plugins/agent_bridge/types.hpp"

#include <array>

namespace bc::plugins::agent::bridge {

namespace {

// A present string, even an empty one, becomes a JSON string and an absent one null, so the key
// stays in the object either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The position carries meaning: index 0 goes with the approval and index 1 with the chat choice,
// in the reader and in both descriptions. Reordering would pair a tag with the wrong type.
constexpr std::array<std::string_view, 2> result_tags{"fsApproval", "telegramChatChoice"};

Result<AgentBridgeCommandResult> read_tagged(const Json& tag, const Json& data, const json::ReadOptions& options) {
    // The check comes before get_ref, which throws on a value that is not a string; here a bad tag
    // becomes an ordinary error result.
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    if (name == result_tags[0])
        return AgentBridgeCommandResult{BC_TRY(json::read<AgentFsApprovalResult>(data, options))};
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
    const auto& choice = std::get<TelegramChatChoiceRequest>(request);
    // Starts as an array so that a request with no chats is written with [] and not null.
    Json chats = Json::array();
    for (const auto& chat : choice.chats) chats.push_back(json::write(chat));
    return Json{{"type", "telegramChatChoice"},
                {"id", choice.id},
                {"query", choice.query},
                {"chats", std::move(chats)},
                {"sourceChatId", optional_text(choice.chat_id)}};
}

json::NamedDefinition describe_json(json::Tag<AgentBridgeCommandResult>, json::TypeCollection& types) {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Tagged;
    def.tag_key = "type";
    def.content_key = "data";
    def.variants.push_back({result_tags[0], json::describe<AgentFsApprovalResult>(types), {}});
    def.variants.push_back({result_tags[1], json::describe<AgentTelegramChatChoiceResult>(types), {}});
    return def;
}

json::NamedDefinition describe_json(json::Tag<AgentOperationRequestEvent>, json::TypeCollection& types) {
    using Text = std::optional<std::string>;
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Tagged;
    def.tag_key = "type";
    // With no content key set, the variant names no content type and lists its fields inline, in
    // the order write_json emits them.
    def.variants.push_back(
        {result_tags[0],
         std::nullopt,
         {json::field_of<std::string>("id", types), json::field_of<AgentFsOperation>("operation", types),
          json::field_of<std::string>("path", types), json::field_of<Text>("contextRelativePath", types),
          json::field_of<std::string>("reason", types), json::field_of<Text>("sourceChatId", types)}});
    def.variants.push_back({result_tags[1],
                            std::nullopt,
                            {json::field_of<std::string>("id", types), json::field_of<std::string>("query", types),
                             json::field_of<std::vector<AgentTelegramChatChoice>>("chats", types),
                             json::field_of<Text>("sourceChatId", types)}});
    return def;
}

Result<AgentBridgeCommandResult> read_json(json::Tag<AgentBridgeCommandResult>, const Json& value,
                                           const json::ReadOptions& options) {
    if (value.is_array()) {
        // The array form is positional: ["fsApproval", {"approved": true}] is read, while the same
        // two elements swapped fail on the tag.
        if (value.size() != 2) return std::unexpected(json::invalid_length(value.size(), "tuple of 2 elements"));
        return read_tagged(value[0], value[1], options);
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "adjacently tagged enum"));
    // Both point into value, so nothing is copied while the keys are sorted out in whatever order
    // they come. A "data" of null still fills its slot: {"type": "fsApproval", "data": null}
    // passes the missing check and is left to the record's reader.
    const Json* tag = nullptr;
    const Json* data = nullptr;
    for (const auto& [key, member] : value.items()) {
        const Json** slot = key == "type" ? &tag : key == "data" ? &data : nullptr;
        if (slot == nullptr) continue;
        if (*slot != nullptr) return std::unexpected(json::duplicate_field(key));
        *slot = &member;
    }
    if (tag == nullptr) return std::unexpected(json::missing_field("type"));
    if (data == nullptr) return std::unexpected(json::missing_field("data"));
    return read_tagged(*tag, *data, options);
}

// The last sample, for instance, is written as type "telegramChatChoice", id "r-4", query "Anna",
// chats [] and sourceChatId null.
std::vector<AgentOperationRequestEvent> json_samples(json::Tag<AgentOperationRequestEvent>) {
    const AgentTelegramChatChoice chat = json::sample<AgentTelegramChatChoice>(json::Fill::Set);
    return {
        {FsApprovalRequest{"r-1", AgentFsOperation::Copy, "/home/a.txt", "docs/a.txt", "to share it", "chat-1"}},
        {FsApprovalRequest{"r-2", AgentFsOperation::Delete, "/home/b.txt", std::nullopt, "clean up", std::nullopt}},
        {TelegramChatChoiceRequest{"r-3", "Anna", {chat}, "chat-1"}},
        {TelegramChatChoiceRequest{"r-4", "Anna", {}, std::nullopt}},
    };
}

}  // namespace bc::plugins::agent::bridge
