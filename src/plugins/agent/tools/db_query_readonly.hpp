#pragma once

// One statement of the model's own against the database: checked here, then
// run by the read-only login in a read-only transaction (DbState's
// readonly_query), which refuses whatever the check lets through.

#include <string>
#include <string_view>

#include "plugins/agent/tools/tool.hpp"
#include "plugins/db/connection/executor.hpp"

namespace bc::plugins::agent::tools {

// Refuses, in this order: an empty or blank text, a semicolon anywhere, a
// text not starting "select " or "with ", and " insert "-like write or schema
// keywords after a "(" or a space. Letters A-Z are lower-cased and line feeds
// count as spaces; nothing else is normalised.
ToolResult<void> validate_readonly_sql(std::string_view sql);

// The tool's answer for a fetched result, as the model reads it: the bytes
// of result_text(to_json_value(AgentDbQueryResult::from_rows(rows))) for the
// JSON rows of the same result, written without them.
std::string query_result_text(const db::connection::ResultCells& cells);

class DbQueryReadonlyTool final : public AgentTool {
public:
    explicit DbQueryReadonlyTool(AgentToolContext context) : m_context(std::move(context)) {}
    std::string name() const override;
    llm::ToolDefinition definition(std::string_view prompt) const override;
    // {"sql": text, "params": array, empty when absent}; "params" is not in
    // the schema the model sees.
    Result<Json> read_arguments(const Json& arguments) const override;
    ToolResult<Json> call(const Json& arguments) const override;

private:
    AgentToolContext m_context;
};

}  // namespace bc::plugins::agent::tools
