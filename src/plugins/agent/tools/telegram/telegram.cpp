#include "plugins/agent/tools/telegram/telegram.hpp"

#include <utility>

#include "plugins/browser/script_requests.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"

namespace bc::plugins::agent::tools::telegram {
namespace {

namespace probe = browser::scripts::telegram::agent_probe;
using NJson = nlohmann::json;

struct ChatsToolText {
    std::string_view name;
    std::string_view record;
    std::string_view description;
};

const ChatsToolText& text_of(ChatsRead read) {
    static const ChatsToolText texts[] = {
        {"telegram_list_chats", "EmptyArgs",
         "List all Telegram chats added to the active application context for the current Telegram account. Use this "
         "before reading a chat named by the user. Compare the user's wording with the returned titles semantically, "
         "including transliteration and keyboard layout differences. Pass every plausible chatId to "
         "telegram_get_chat_messages; that tool asks the user to choose when there is more than one."},
        {"telegram_list_unread_chats", "EmptyArgs",
         "List Telegram chats with unread messages, mentions, or reactions. Only Telegram chats added to the active "
         "application context and belonging to the current Telegram account are visible. This operation does not "
         "mark anything as read."},
        {"telegram_get_unread_messages", "GetUnreadMessagesArgs",
         "Read only unread Telegram messages across all unread chats added to the active application context. Returns "
         "at most 200 messages grouped by chat. It also reports unread chats that only have reactions. Continue with "
         "nextCursor until hasMore is false when the user asks for all unread messages. This operation does not mark "
         "anything as read."},
    };
    return texts[static_cast<std::size_t>(read)];
}

const NJson& parameters_of(ChatsRead read) {
    static const NJson empty{{"additionalProperties", false}, {"properties", NJson::object()}, {"type", "object"}};
    static const NJson cursor{
        {"additionalProperties", false},
        {"properties",
         {{"cursor", {{"description", "Opaque nextCursor from the preceding call."}, {"type", "string"}}}}},
        {"type", "object"}};
    return read == ChatsRead::UnreadMessages ? cursor : empty;
}

std::expected<void, std::string> start_in_messenger_tab(AgentTelegramProbeRequest request) {
    auto started = browser::scripts::execute_telegram_agent_request(std::move(request));
    if (!started) return std::unexpected(std::move(started.error().message));
    return {};
}

}  // namespace

ToolResult<Json> request_telegram(const AgentToolContext& context, const StartRequest& start,
                                  const std::function<AgentTelegramProbeRequest(const std::string& id)>& build) {
    const StartRequest& run = start ? start : StartRequest(start_in_messenger_tab);
    auto answer = context.bridge().request_telegram([&](const std::string& id) { return run(build(id)); });
    if (!answer) return std::unexpected(AgentToolError{std::move(answer.error().message)});
    return std::move(*answer);
}

TelegramChatsTool::TelegramChatsTool(ChatsRead read, AgentToolContext context, StartRequest start)
    : m_read(read), m_context(std::move(context)), m_start(std::move(start)) {}

std::string TelegramChatsTool::name() const { return std::string(text_of(m_read).name); }

llm::ToolDefinition TelegramChatsTool::definition(std::string_view) const {
    const auto& text = text_of(m_read);
    return {std::string(text.name), std::string(text.description), parameters_of(m_read)};
}

Result<Json> TelegramChatsTool::read_arguments(const Json& arguments) const {
    return read_schema_record(arguments, parameters_of(m_read), text_of(m_read).record);
}

ToolResult<Json> TelegramChatsTool::call(const Json& arguments) const {
    std::optional<std::string> cursor;
    if (const auto found = arguments.find("cursor"); found != arguments.end() && found->is_string()) {
        cursor = found->get<std::string>();
    }
    if (m_read == ChatsRead::UnreadMessages) {
        log::info(log_target, "[agent::telegram_get_unread_messages] call cursor={}", cursor.has_value());
    } else {
        log::info(log_target, "[agent::{}] call", text_of(m_read).name);
    }
    auto chats = BC_TRY(m_context.telegram_added_chats());
    return request_telegram(m_context, m_start, [&](const std::string& id) -> AgentTelegramProbeRequest {
        switch (m_read) {
            case ChatsRead::ListChats: return probe::ListChats{id, chats};
            case ChatsRead::ListUnreadChats: return probe::ListUnreadChats{id, chats};
            case ChatsRead::UnreadMessages: break;
        }
        return probe::UnreadMessages{id, chats, cursor};
    });
}

}  // namespace bc::plugins::agent::tools::telegram
