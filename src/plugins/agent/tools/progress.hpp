#pragma once

// The chat turn's tools announce each call to the front end:
// "agent-tool-progress-event" {"chatId","toolName","status"} with "started"
// just before the wrapped tool runs and "finished" just after it returns,
// failed or not. A call whose arguments cannot be read sends nothing (the
// reading comes first, in ToolEntry).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/agent/tools/tool.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::agent::tools {

enum class AgentToolProgressStatus { Started, Finished };

constexpr auto json_enum(json::Tag<AgentToolProgressStatus>) {
    return json::enumeration<AgentToolProgressStatus>("AgentToolProgressStatus",
                                                      {{AgentToolProgressStatus::Started, "started"},
                                                       {AgentToolProgressStatus::Finished, "finished"}});
}

// The payload of "agent-tool-progress-event".
struct AgentToolProgressEvent {
    // The tool context's chat: null for one-off requests that keep no chat
    // history (as the bridge's requests are), never for a chat turn.
    std::optional<std::string> chat_id;
    // The wrapped tool's name, e.g. "fs_read_file".
    std::string tool_name;
    AgentToolProgressStatus status = AgentToolProgressStatus::Started;
};

constexpr auto json_record(json::Tag<AgentToolProgressEvent>) {
    using namespace bc::json;
    using R = AgentToolProgressEvent;
    return record<R>("AgentToolProgressEvent", Unknown::Ignore, field("chatId", &R::chat_id),
                     field("toolName", &R::tool_name), field("status", &R::status));
}

inline constexpr std::string_view progress_log_target = "brindlecourt_lib::plugins::agent::tools::progress";

// Sends one event to every window; a failed emit is logged as the warning
// "[agent::tools::progress] failed to emit tool progress: {}", nothing more.
void emit_progress(const AgentToolContext& context, std::string_view tool_name, AgentToolProgressStatus status);

// The wrapped tool as the model sees it (same name, definition, arguments
// and result), with the events around its calls.
class ProgressReportingTool final : public AgentTool {
public:
    ProgressReportingTool(std::shared_ptr<const AgentTool> tool, AgentToolContext context)
        : m_tool(std::move(tool)), m_context(std::move(context)) {}
    std::string name() const override { return m_tool->name(); }
    llm::ToolDefinition definition(std::string_view prompt) const override { return m_tool->definition(prompt); }
    Result<Json> read_arguments(const Json& arguments) const override { return m_tool->read_arguments(arguments); }
    ToolResult<Json> call(const Json& arguments) const override;

private:
    std::shared_ptr<const AgentTool> m_tool;
    AgentToolContext m_context;
};

}  // namespace bc::plugins::agent::tools
