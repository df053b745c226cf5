#pragma once

// telegram_get_chat_messages: one chat's messages over a period. The model
// passes candidate chat ids and the user's words; the request's own model
// may widen the candidates among the added chats, the user chooses when more
// than one remains, and then the page reads the period.
//
// Threads: a call blocks its caller for the matcher, the user's choice (at
// most the bridge's 600 s) and the page (at most 30 s).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/agent/tools/telegram/telegram.hpp"
#include "util/rfc3339.hpp"

namespace bc::plugins::agent::tools::telegram {

extern const std::string_view matcher_preamble;

struct ChatModel {
    llm::ProviderClient client;
    std::string model;
};

// The added chats' ids the model proposes for the user's words, in its order.
ToolResult<std::vector<std::string>> semantic_chat_candidates(const ChatModel& model,
                                                              const std::vector<AgentTelegramChatRef>& chats,
                                                              std::string_view query);

// The start of the period in Unix seconds: `days` rolling days back from
// `now` (winning over `since`), else `since` (an offset required), else one day.
ToolResult<std::int64_t> parse_since(std::optional<std::uint32_t> days, const std::optional<std::string>& since,
                                     util::rfc3339::Instant now);

class TelegramGetChatMessagesTool final : public AgentTool {
public:
    using Clock = std::function<util::rfc3339::Instant()>;
    TelegramGetChatMessagesTool(AgentToolContext context, ChatModel model, StartRequest start = {}, Clock now = {});

    std::string name() const override;
    llm::ToolDefinition definition(std::string_view prompt) const override;
    Result<Json> read_arguments(const Json& arguments) const override;
    ToolResult<Json> call(const Json& arguments) const override;

    // The one chat the candidates settle on; the user chooses among several.
    ToolResult<AgentTelegramChatRef> resolve_chat(const std::vector<std::string>& candidates,
                                                  const std::vector<AgentTelegramChatRef>& chats,
                                                  const std::string& query) const;

private:
    AgentToolContext m_context;
    ChatModel m_model;
    StartRequest m_start;
    Clock m_now;
};

}  // namespace bc::plugins::agent::tools::telegram
