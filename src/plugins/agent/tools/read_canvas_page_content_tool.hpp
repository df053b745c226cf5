#pragma once

// The tool read_canvas_page_content: loads the active canvas's apps, narrows
// them by the model's ids or by a topic the request's model matches, reads at
// most ten pages and answers which were attached (as HTML files of the next
// request), which could not be read and which were left out.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/llm/client.hpp"
#include "plugins/agent/tools/read_canvas_page_content/app.hpp"
#include "plugins/agent/tools/tool.hpp"
#include "plugins/browser/tabs/agent_read.hpp"

namespace bc::plugins::agent::tools {

inline constexpr std::string_view read_canvas_log_target =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content";
inline constexpr std::string_view read_canvas_app_log_target =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content::app";
// Pages read in one call; the rest are listed as limit_tabs.
inline constexpr std::size_t max_pages_per_call = 10;

// The active canvas's apps, most recently updated first; errors are the
// messages of 507 and 500.
ToolResult<std::vector<read_canvas_page_content::CanvasApp>> load_canvas_apps(const AgentToolContext& context);

class ReadCanvasPageContentTool final : public AgentTool {
public:
    ReadCanvasPageContentTool(AgentToolContext context, llm::ProviderClient client, std::string model,
                              std::shared_ptr<const artifacts::ArtifactSession> artifact_session,
                              std::shared_ptr<browser::agent_read::AgentReadSession> read_session,
                              llm::ToolDefinition definition, std::string record)
        : m_context(std::move(context)), m_client(std::move(client)), m_model(std::move(model)),
          m_artifacts(std::move(artifact_session)), m_read_session(std::move(read_session)),
          m_definition(std::move(definition)), m_record(std::move(record)) {}

    std::string name() const override { return m_definition.name; }
    llm::ToolDefinition definition(std::string_view) const override { return m_definition; }
    Result<Json> read_arguments(const Json& arguments) const override {
        return read_schema_record(arguments, m_definition.parameters, m_record);
    }
    ToolResult<Json> call(const Json& arguments) const override;

private:
    AgentToolContext m_context;
    llm::ProviderClient m_client;
    std::string m_model;
    std::shared_ptr<const artifacts::ArtifactSession> m_artifacts;
    std::shared_ptr<browser::agent_read::AgentReadSession> m_read_session;
    llm::ToolDefinition m_definition;
    std::string m_record;
};

}  // namespace bc::plugins::agent::tools
