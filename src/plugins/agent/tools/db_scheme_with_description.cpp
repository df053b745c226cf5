/*
 * Builds the model's description of the database: a JSON array of tables, each with its columns
 * and, where one is built in, a human description. call runs one fixed catalogue query, takes the
 * text fields out of each row with get_string, and groups the columns by table in a sorted map
 * before writing the array. Descriptions come from two constant tables searched by exact name, and
 * a name without an entry gets a JSON null. A row that lacks a table name, column name or data
 * type fails the whole call.
 */
#include "plugins/agent/tools/db_scheme_with_description.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "util/failure.hpp"

namespace bc::plugins::agent::tools {

namespace {

constexpr std::string_view scheme_tool_name = "db_scheme_with_description";

// information_schema.columns lists the columns the current login owns or has some privilege on, so
// the login decides which tables appear. ordinal_position is selected but not read by call;
// ordering by it puts each table's columns in their declared order.
constexpr std::string_view schema_sql =
    "\n"
    "                SELECT\n"
    "                    table_name,\n"
    "                    column_name,\n"
    "                    data_type,\n"
    "                    is_nullable,\n"
    "                    ordinal_position\n"
    "                FROM information_schema.columns\n"
    "                WHERE table_schema = 'public'\n"
    "                ORDER BY table_name, ordinal_position\n";

struct TableText {
    std::string_view table;
    std::string_view text;
};
struct ColumnText {
    std::string_view table;
    std::string_view column;
    std::string_view text;
};

// The size is part of the type: an entry too many does not compile, but one too few leaves an
// empty entry at the end, so change the number with the list. The search is linear, so the order
// of entries is free.
constexpr std::array<TableText, 9> table_texts{{
    {"app_state", "Singleton application state, including the active context/workspace."},
    {"canvas_app",
     "Application/window placed on the canvas. Rows may represent web pages, file webviews or app surfaces."},
    {"canvas_split", "Split-screen relation between two canvas apps inside a context."},
    {"context",
     "User workspace/context. This is the top-level entity for canvas, files, chats and onboarding context."},
    {"context_runtime", "Runtime view state for a context, such as active canvas app or active split."},
    {"messenger_added_chat", "Relation that attaches a messenger chat to an application context."},
    {"messenger_chat", "Messenger chat metadata and stored chat payload."},
    {"messenger_message", "Stored messenger messages for a messenger chat."},
    {"stage", "Per-context stage/layout state."},
}};

// Keyed by table and column together, because a column name can recur with different texts: "id"
// is described one way under "context" and another under "context_runtime".
constexpr std::array<ColumnText, 25> column_texts{{
    {"app_state", "active_context_id", "Currently selected/open context id."},
    {"canvas_app", "context_id", "Owning context/workspace id."},
    {"canvas_app", "deleted", "Soft-delete marker."},
    {"canvas_app", "file_path", "Path of a file opened on the canvas."},
    {"canvas_app", "file_source", "Where file_path should be resolved from: context, os or absolute."},
    {"canvas_app", "name", "Visible app/window title."},
    {"canvas_app", "url", "URL for webview/browser-backed canvas apps."},
    {"canvas_app", "visible_on_canvas", "Whether the app is visible on the canvas."},
    {"canvas_split", "context_id", "Owning context/workspace id."},
    {"canvas_split", "left_app_id", "Left member canvas app id."},
    {"canvas_split", "right_app_id", "Right member canvas app id."},
    {"context", "archived", "Whether the context is archived."},
    {"context", "color", "Context color in hex format."},
    {"context", "deleted", "Soft-delete marker."},
    {"context", "description", "Optional context description."},
    {"context", "id", "Context id."},
    {"context", "last_visit_at", "Last time the context was visited."},
    {"context", "title", "Human-visible context title."},
    {"context_runtime", "active_solo_app_id", "Active single canvas app id."},
    {"context_runtime", "active_split_id", "Active canvas split id."},
    {"context_runtime", "id", "Context id; also primary key."},
    {"messenger_added_chat", "chat_ref", "Referenced messenger_chat id."},
    {"messenger_added_chat", "context_id", "Context/workspace id that includes this chat."},
    {"messenger_chat", "data", "JSON payload with chat metadata/content snapshot."},
    {"messenger_message", "data", "JSON payload with message content and metadata."},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Compares lengths as well, so "yes" equals "YES" and "YES " does not. The lambda touches A-Z
    // alone and does not depend on the locale.
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

Json optional_text(std::optional<std::string_view> text) { return text ? Json(std::string(*text)) : Json(nullptr); }

const nlohmann::json& scheme_parameters() {
    static const nlohmann::json schema{{"additionalProperties", false},
                                       {"properties", nlohmann::json::object()},
                                       {"required", nlohmann::json::array()},
                                       {"type", "object"}};
    return schema;
}

}  // namespace

ToolResult<std::string> get_string(const Json& row, std::string_view key) {
    // An absent key, a JSON null, a number and a row that is not an object all end in the one
    // error below.
    if (row.is_object()) {
        const auto found = row.find(key);
        if (found != row.end() && found->is_string()) return found->get<std::string>();
    }
    return std::unexpected(AgentToolError{fmt::format("Schema row is missing string field: {}", key)});
}

std::optional<std::string_view> table_description(std::string_view table) {
    for (const auto& entry : table_texts) {
        if (entry.table == table) return entry.text;
    }
    return std::nullopt;
}

std::optional<std::string_view> column_description(std::string_view table, std::string_view column) {
    for (const auto& entry : column_texts) {
        if (entry.table == table && entry.column == column) return entry.text;
    }
    return std::nullopt;
}

std::string DbSchemeWithDescriptionTool::name() const { return std::string(scheme_tool_name); }

llm::ToolDefinition DbSchemeWithDescriptionTool::definition(std::string_view) const {
    return {std::string(scheme_tool_name),
            "Return the application database schema with human descriptions for important tables and columns. Use "
            "this before db_query_readonly when you need application context.",
            scheme_parameters()};
}

Result<Json> DbSchemeWithDescriptionTool::read_arguments(const Json& arguments) const {
    return read_schema_record(arguments, scheme_parameters(), "DbSchemeWithDescriptionArgs");
}

ToolResult<Json> DbSchemeWithDescriptionTool::call(const Json&) const {
    auto result = BC_TRY(m_context.query(std::string(schema_sql), {}));
    // std::string's ordering is byte order, whatever the database's collation.
    std::map<std::string, Json, std::less<>> tables;
    for (const auto& row : result.rows) {
        auto table = BC_TRY(get_string(row, "table_name"));
        auto column = BC_TRY(get_string(row, "column_name"));
        auto data_type = BC_TRY(get_string(row, "data_type"));
        // Not wrapped in BC_TRY, unlike the three above: a row without this field counts as not
        // nullable instead of failing the call.
        const auto is_nullable = get_string(row, "is_nullable");
        const bool nullable = is_nullable && equals_ignoring_ascii_case(*is_nullable, "YES");
        // column is copied, not moved, because column_description still reads it later in the same
        // list; for the same reason table is not moved until try_emplace below.
        Json entry{{"name", column},
                   {"dataType", std::move(data_type)},
                   {"nullable", nullable},
                   {"description", optional_text(column_description(table, column))}};
        // The first row of a table creates its empty array, and later rows find that array and
        // append, so columns keep the query's order while the map orders the tables.
        auto [at, inserted] = tables.try_emplace(std::move(table), Json::array());
        (void)inserted;
        at->second.push_back(std::move(entry));
    }
    Json out = Json::array();
    // Tables exist here through their column rows, so one without columns is left out and an empty
    // result gives []. The column arrays are moved out, as the map is not used again.
    for (auto& [table, columns] : tables) {
        out.push_back(Json{{"name", table},
                           {"description", optional_text(table_description(table))},
                           {"columns", std::move(columns)}});
    }
    return out;
}

}  // namespace bc::plugins::agent::tools
