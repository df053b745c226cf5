#include "plugins/agent/tools/progress.hpp"

#include "util/log.hpp"

namespace bc::plugins::agent::tools {

void emit_progress(const AgentToolContext& context, std::string_view tool_name, AgentToolProgressStatus status) {
    const Json payload{{"chatId", context.chat_id() ? Json(*context.chat_id()) : Json(nullptr)},
                       {"toolName", tool_name},
                       {"status", status == AgentToolProgressStatus::Started ? "started" : "finished"}};
    if (auto emitted = context.app().emit_type("AgentToolProgressEvent", payload); !emitted) {
        log::warn(progress_log_target, "[agent::tools::progress] failed to emit tool progress: {}",
                  emitted.error().to_string());
    }
}

ToolResult<Json> ProgressReportingTool::call(const Json& arguments) const {
    const std::string tool_name = m_tool->name();
    emit_progress(m_context, tool_name, AgentToolProgressStatus::Started);
    auto result = m_tool->call(arguments);
    emit_progress(m_context, tool_name, AgentToolProgressStatus::Finished);
    return result;
}

}  // namespace bc::plugins::agent::tools
