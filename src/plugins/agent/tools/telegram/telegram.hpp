#pragma once

// The messenger tools that list the Telegram chats added to the active
// context, those with anything unread, and their unread messages. They never
// talk to Telegram: each call sends one read request to our page script in
// the messenger tab through the agent bridge and passes its data on.
//
// Threads: a call blocks its caller (the agent's chat thread) for at most
// the bridge's messenger limit (30 s).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "plugins/agent/tools/tool.hpp"

namespace bc::plugins::agent::tools::telegram {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::agent::tools::telegram";

using browser::scripts::telegram::AgentTelegramProbeRequest;

// Starts one read request in the messenger tab without waiting for it; the
// failure's text. Empty: execute_telegram_agent_request.
using StartRequest = std::function<std::expected<void, std::string>(AgentTelegramProbeRequest request)>;

// One request through the bridge: the page's data, or the bridge's text.
ToolResult<Json> request_telegram(const AgentToolContext& context, const StartRequest& start,
                                  const std::function<AgentTelegramProbeRequest(const std::string& id)>& build);

enum class ChatsRead : std::uint8_t {
    ListChats,        // telegram_list_chats: "agentListChats"
    ListUnreadChats,  // telegram_list_unread_chats: "agentListUnreadChats"
    UnreadMessages,   // telegram_get_unread_messages: "agentUnreadMessages", with the cursor
};

// The three tools that read over every added chat.
class TelegramChatsTool final : public AgentTool {
public:
    TelegramChatsTool(ChatsRead read, AgentToolContext context, StartRequest start = {});

    std::string name() const override;
    llm::ToolDefinition definition(std::string_view prompt) const override;
    Result<Json> read_arguments(const Json& arguments) const override;
    ToolResult<Json> call(const Json& arguments) const override;

private:
    ChatsRead m_read;
    AgentToolContext m_context;
    StartRequest m_start;
};

}  // namespace bc::plugins::agent::tools::telegram
