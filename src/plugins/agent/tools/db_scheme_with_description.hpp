#pragma once

// The model's view of the database: every table of `public` that the
// read-only login may read, with its columns and the descriptions of the
// tables and columns that matter most.

#include <optional>
#include <string_view>

#include "plugins/agent/tools/tool.hpp"

namespace bc::plugins::agent::tools {

// The text under `key` of one result row; "Schema row is missing string
// field: {key}" when absent or not a string.
ToolResult<std::string> get_string(const Json& row, std::string_view key);
// The built-in descriptions; names compared byte for byte.
std::optional<std::string_view> table_description(std::string_view table);
std::optional<std::string_view> column_description(std::string_view table, std::string_view column);

class DbSchemeWithDescriptionTool final : public AgentTool {
public:
    explicit DbSchemeWithDescriptionTool(AgentToolContext context) : m_context(std::move(context)) {}
    std::string name() const override;
    llm::ToolDefinition definition(std::string_view prompt) const override;
    Result<Json> read_arguments(const Json& arguments) const override;
    // An array of {"name","description","columns"} in byte order of the
    // table names, the columns as the database ordered them.
    ToolResult<Json> call(const Json& arguments) const override;

private:
    AgentToolContext m_context;
};

}  // namespace bc::plugins::agent::tools
