/*
 * Answers one SQL statement sent by the model with a JSON text of columns, row count and rows.
 * read_arguments turns the raw arguments into a record that holds both keys, and call takes that
 * record, checks the statement's text and passes it on with query_result_text as the function that
 * writes the answer. The check works on a lower-cased copy, so the statement goes on as the model
 * wrote it. The tool keeps no state between calls beyond its context.
 */
#include "plugins/agent/tools/db_query_readonly.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools {

namespace {

constexpr std::string_view query_tool_name = "db_query_readonly";

constexpr std::array<std::string_view, 9> write_keywords{"insert",   "update", "delete", "drop",  "alter",
                                                         "truncate", "create", "grant",  "revoke"};

const nlohmann::json& query_parameters() {
    // Built on the first call and shared by reference afterwards. The braces round the lone "sql"
    // under `required` make a one-element JSON array, not a string.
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
    // The search starts at 1 so that text[at - 1] exists; a keyword at the very start is therefore
    // not found. It steps on by one after a miss: in "select insert_at, (insert x" the first
    // "insert" is followed by '_' and the second one matches.
    for (std::size_t at = text.find(keyword, 1); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        const char before = text[at - 1];
        const std::size_t end = at + keyword.size();
        if ((before == '(' || before == ' ') && end < text.size() && text[end] == ' ') return true;
    }
    return false;
}

}  // namespace

std::string query_result_text(const db::connection::ResultCells& cells) {
    const std::size_t row_count = cells.row_count();
    // A JSON row holds its columns by name in byte order, the last of equal
    // names winning; the columns list is those names once there is a row.
    std::vector<std::size_t> order(cells.column_count());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cells.column_name(a) < cells.column_name(b); });
    std::vector<std::size_t> kept;
    // Skips a name whose right neighbour is equal, which leaves the last of each run. The stable
    // sort keeps equal names in select order: for columns b, a, a the order is 1, 2, 0 and kept
    // becomes 2, 0.
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && cells.column_name(order[k + 1]) == cells.column_name(order[k])) continue;
        kept.push_back(order[k]);
    }
    std::vector<std::string> keys;
    keys.reserve(kept.size());
    for (const std::size_t column : kept) {
        // Each name is escaped once here, colon included, and reused for every row; the columns
        // list below cuts the colon off again.
        std::string key;
        SortedJsonWriter(key).write_string(cells.column_name(column));
        keys.push_back(std::move(key) + ":");
    }

    std::string out;
    SortedJsonWriter writer(out);
    writer.raw(R"({"columns":[)");
    for (std::size_t k = 0; row_count > 0 && k < kept.size(); ++k) {
        writer.raw(k == 0 ? R"({"name":)" : R"(,{"name":)");
        writer.raw(std::string_view(keys[k]).substr(0, keys[k].size() - 1));
        writer.raw(R"(,"typeName":null})");
    }
    writer.raw(R"(],"rowCount":)");
    writer.write_integer(static_cast<std::int64_t>(row_count));
    writer.raw(R"(,"rows":[)");
    const std::size_t begin_rows = out.size();
    using Kind = db::connection::ResultCells::Kind;
    std::vector<Kind> kinds;
    for (const std::size_t column : kept) kinds.push_back(cells.column_kind(column));
    for (std::size_t row = 0; row < row_count; ++row) {
        writer.raw(row == 0 ? "{" : ",{");
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const std::size_t column = kept[k];
            if (k > 0) writer.raw(",");
            writer.raw(keys[k]);
            if (cells.is_null(row, column)) {
                writer.raw("null");
                continue;
            }
            switch (kinds[k]) {
                case Kind::String: writer.write_string(cells.string_value(row, column)); break;
                case Kind::Bool: writer.raw(cells.bool_value(row, column) ? "true" : "false"); break;
                case Kind::Integer: writer.write_integer(cells.integer_value(row, column)); break;
                case Kind::Float:
                    if (const auto number = cells.float_value(row, column)) {
                        writer.write_number(*number);
                    } else {
                        writer.write(cells.value(row, column));
                    }
                    break;
                case Kind::Other: writer.write(cells.value(row, column)); break;
            }
        }
        writer.raw("}");
        if (row == 0 && row_count > 1) {
            // Rows of one result are mostly alike: room for them at once
            // instead of growing the text by doubling.
            const std::size_t first = out.size() - begin_rows;
            // With a first row of 40 bytes and 101 rows this asks for 50 * 100 + 2 more bytes, the
            // 2 being the closing "]}". It is an estimate: longer rows still grow the string.
            out.reserve(out.size() + (first + first / 4) * (row_count - 1) + 2);
        }
    }
    writer.raw("]}");
    return out;
}

ToolResult<void> validate_readonly_sql(std::string_view sql) {
    const std::string_view trimmed = util::text::trim(sql);
    if (trimmed.empty()) return std::unexpected(AgentToolError{"SQL query is empty"});
    std::string normalised(trimmed);
    // Changes the copy. Bytes other than A-Z and the line feed stay, so a tab or carriage return
    // is still there for the tests below: "SELECT\nx" passes the prefix test and "SELECT\tx" does
    // not.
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
    // Looks at plain text, not at SQL structure: a keyword inside a string literal or comment
    // counts too, as in "SELECT 'a insert b' AS x".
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
        // Unknown keys are dropped without an error, though the schema given to the model allows
        // none.
        if (key != "sql" && key != "params") continue;
        // Tested before the type, so a repeated key is reported as a duplicate whatever its second
        // value is.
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
    // at() throws on an absent key, so the record must come from read_arguments, which requires
    // "sql" and fills in "params".
    std::string sql = arguments.at("sql").get<std::string>();
    BC_TRY(validate_readonly_sql(sql));
    std::vector<Json> params(arguments.at("params").begin(), arguments.at("params").end());
    // Written on the reader thread from the fetched result: a result may
    // hold 10,000 rows, and the model reads only their text.
    auto text = m_context.db().readonly_query_text(std::move(sql), std::move(params), &query_result_text);
    if (!text) return std::unexpected(AgentToolError{text.error().to_string()});
    // A JSON string is the model's text as it is.
    return Json(std::move(*text));
}

}  // namespace bc::plugins::agent::tools
