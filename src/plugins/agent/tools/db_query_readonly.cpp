#include "plugins/agent/tools/db_query_readonly.hpp"

#include <array>
#include <utility>

#include "util/json_record.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools {

namespace {

constexpr std::string_view query_tool_name = "db_query_readonly";

constexpr std::array<std::string_view, 9> write_keywords{"insert", "update", "delete", "drop",  "alter",
                                                         "truncate", "create", "grant", "revoke"};

const nlohmann::json& query_parameters() {
    static const nlohmann::json schema{
        {"additionalProperties", false},
        {"properties",
         {{"sql", {{"description", "A single read-only SELECT or WITH SQL statement."}, {"type", "string"}}}}},
        {"required", {"sql"}},
        {"type", "object"}};
    return schema;
}

// "[( ]keyword " anywhere in the text.
bool has_keyword(std::string_view text, std::string_view keyword) {
    for (std::size_t at = text.find(keyword, 1); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        const char before = text[at - 1];
        const std::size_t end = at + keyword.size();
        if ((before == '(' || before == ' ') && end < text.size() && text[end] == ' ') return true;
    }
    return false;
}

}  // namespace

ToolResult<void> validate_readonly_sql(std::string_view sql) {
    const std::string_view trimmed = util::text::trim(sql);
    if (trimmed.empty()) return std::unexpected(AgentToolError{"SQL query is empty"});
    std::string normalised(trimmed);
    for (char& c : normalised) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '\n') c = ' ';
    }
    if (normalised.find(';') != std::string::npos) {
        return std::unexpected(AgentToolError{"Only a single SQL statement without semicolon is allowed"});
    }
    if (!normalised.starts_with("select ") && !normalised.starts_with("with ")) {
        return std::unexpected(AgentToolError{"Only SELECT or WITH read-only queries are allowed"});
    }
    for (const auto keyword : write_keywords) {
        if (has_keyword(normalised, keyword)) {
            return std::unexpected(AgentToolError{"Write or schema-changing SQL is not allowed"});
        }
    }
    return {};
}

std::string DbQueryReadonlyTool::name() const { return std::string(query_tool_name); }

llm::ToolDefinition DbQueryReadonlyTool::definition(std::string_view) const {
    return {std::string(query_tool_name),
            "Execute a read-only SQL query against the application database and return a result set. Only "
            "SELECT/WITH queries are accepted. Use LIMIT and return only columns needed for the answer.",
            query_parameters()};
}

Result<Json> DbQueryReadonlyTool::read_arguments(const Json& arguments) const {
    if (!arguments.is_object()) return std::unexpected(json::invalid_type(arguments, "struct DbQueryReadonlyArgs"));
    Json out = Json::object();
    for (const auto& [key, value] : arguments.items()) {
        if (key != "sql" && key != "params") continue;
        if (out.contains(key)) return std::unexpected(json::duplicate_field(key));
        if (key == "sql" && !value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
        if (key == "params" && !value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
        out[key] = value;
    }
    if (!out.contains("sql")) return std::unexpected(json::missing_field("sql"));
    if (!out.contains("params")) out["params"] = Json::array();
    return out;
}

ToolResult<Json> DbQueryReadonlyTool::call(const Json& arguments) const {
    std::string sql = arguments.at("sql").get<std::string>();
    if (auto valid = validate_readonly_sql(sql); !valid) return std::unexpected(std::move(valid).error());
    std::vector<Json> params(arguments.at("params").begin(), arguments.at("params").end());
    auto result = m_context.query(std::move(sql), std::move(params));
    if (!result) return std::unexpected(std::move(result).error());
    // The rows move into the answer: a result may hold 10,000 of them.
    std::vector<Json> rows = std::exchange(result->rows, {});
    Json out = to_json_value(*result);
    out["rows"].get_ref<Json::array_t&>() = std::move(rows);
    return out;
}

}  // namespace bc::plugins::agent::tools
