#pragma once

// The agent's two questions: a chat turn for a stored agent (its provider,
// model and key, the chat's earlier messages, progress events, a reply
// notification) and the one-shot prompt to the provider the environment
// configures. Both give the model the fixed preamble and the fourteen tools
// and allow 12 tool-calling turns.
//
// Threads: a runtime task, blocking on the provider, the database and the
// keychain; any number run at once and no lock spans one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/agent/llm/agent.hpp"
#include "plugins/agent/runtime/provider.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::agent {

// The role and text of one message of the chat history passed from the
// front end. Only the exact role "assistant" marks the model's messages.
struct AgentChatHistoryMessage {
    std::string role;
    std::string content;
};

constexpr auto json_record(json::Tag<AgentChatHistoryMessage>) {
    using namespace bc::json;
    using R = AgentChatHistoryMessage;
    return record<R>("AgentChatHistoryMessage", Unknown::Ignore, field("role", &R::role),
                     field("content", &R::content));
}

inline constexpr int agent_turn_limit = 12;

// Whether new work is refused (the exit under way, an update installing).
using BlocksNewWork = bool (*)();

struct ChatTurn {
    std::string agent_id;
    std::string chat_id;
    std::string prompt;
    std::vector<AgentChatHistoryMessage> history;
    std::vector<std::filesystem::path> attachments;
};

// The request frame of a chat turn: in_flight raised first and lowered once
// on every road; 4628 "Application is shutting down" while new work is
// refused; after a successful turn the reply notification is published.
AgentResult<std::string> ask_for_agent(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                                       const db::state::DbState& db, const AgentBridge& bridge, ChatTurn turn,
                                       BlocksNewWork blocks_new_work);

// The turn proper: 4602 "Prompt is empty", the provider's 4615 to 4619, 4616
// "Agent has no model configured", 4614 "OpenAI request failed: {}".
AgentResult<std::string> run_turn(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                                  const db::state::DbState& db, const AgentBridge& bridge, const ChatTurn& turn);

// The one-shot prompt: 4628, 4602, 4601 (no default client), 4603 "OpenAI
// request failed: {}". No history, no chat id, no progress events.
AgentResult<std::string> ask(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                             const AgentBridge& bridge, const db::state::DbState& db, const std::string& prompt,
                             BlocksNewWork blocks_new_work);

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

namespace testing {
// Sees the documents each request took from its queue after the chat, with
// the request's chat id (none for the one-shot prompt).
using DocumentsObserver =
    std::function<void(const std::optional<std::string>& chat_id, const std::vector<std::filesystem::path>&)>;
void set_documents_observer(DocumentsObserver observer);
}  // namespace testing

}  // namespace bc::plugins::agent
