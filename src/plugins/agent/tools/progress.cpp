/*
 * Sends the events around a wrapped tool's call. Emitting cannot change the outcome: an emit error
 * ends in the log, and the wrapped tool's result goes back as it came, error or not.
 */
#include "plugins/agent/tools/progress.hpp"

#include "platform/shell/typed_event.hpp"
#include "util/log.hpp"

namespace bc::plugins::agent::tools {

void emit_progress(const AgentToolContext& context, std::string_view tool_name, AgentToolProgressStatus status) {
    const AgentToolProgressEvent event{context.chat_id(), std::string(tool_name), status};
    if (auto emitted = platform::shell::emit_record(context.app(), event); !emitted) {
        log::warn(progress_log_target, "[agent::tools::progress] failed to emit tool progress: {}",
                  emitted.error().to_string());
    }
}

ToolResult<Json> ProgressReportingTool::call(const Json& arguments) const {
    // Read once, so both events carry the same name.
    const std::string tool_name = m_tool->name();
    emit_progress(m_context, tool_name, AgentToolProgressStatus::Started);
    auto result = m_tool->call(arguments);
    emit_progress(m_context, tool_name, AgentToolProgressStatus::Finished);
    return result;
}

}  // namespace bc::plugins::agent::tools
