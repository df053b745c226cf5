#pragma once

// The calls of the agent's file tools (their definitions are the registry's):
// fs_read_file, fs_write_file, fs_delete_file, fs_copy_file, fs_move_file and
// fs_search_files. Each takes the record its schema read and gives the result
// object or the text for the model; fs_utils.hpp says where each may act.

#include "plugins/agent/tools/context.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::agent::tools::fs_tools {

// "maxBytes" must be a non-negative integer (or null) besides the schema's
// "number".
Result<Json> read_read_file_arguments(Json record);

ToolResult<Json> read_file(const AgentToolContext& context, const Json& args);
ToolResult<Json> write_file(const AgentToolContext& context, const Json& args);
ToolResult<Json> delete_file(const AgentToolContext& context, const Json& args);
ToolResult<Json> copy_file(const AgentToolContext& context, const Json& args);
ToolResult<Json> move_file(const AgentToolContext& context, const Json& args);
ToolResult<Json> search_files(const AgentToolContext& context, const Json& args);

}  // namespace bc::plugins::agent::tools::fs_tools
