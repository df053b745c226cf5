#include "plugins/agent/tools/context.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "plugins/agent/tools/page_extraction/artifact_name.hpp"
#include "plugins/db/queries/reads/reads.hpp"
#include "util/log.hpp"

namespace bc::plugins::agent::tools {

namespace reads = plugins::db::queries::reads;

namespace {

constexpr std::string_view context_log_target = "brindlecourt_lib::plugins::agent::tools";

}  // namespace

struct AgentToolContext::Queue {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
};

AgentDbQueryResult AgentDbQueryResult::from_rows(std::vector<Json> rows) {
    AgentDbQueryResult result;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        std::size_t at = 0;
        for (const auto& [name, value] : row.get_ref<const Json::object_t&>()) {
            (void)value;
            // Rows of one result mostly repeat the first one's names in its order.
            const bool known = (at < result.columns.size() && result.columns[at].name == name) ||
                               std::any_of(result.columns.begin(), result.columns.end(),
                                           [&](const AgentDbColumn& column) { return column.name == name; });
            if (!known) result.columns.push_back({name});
            ++at;
        }
    }
    result.row_count = rows.size();
    result.rows = std::move(rows);
    return result;
}

Json to_json_value(const AgentDbQueryResult& result) {
    Json columns = Json::array();
    for (const auto& column : result.columns) columns.push_back(Json{{"name", column.name}, {"typeName", nullptr}});
    Json rows = Json::array();
    for (const auto& row : result.rows) rows.push_back(row);
    return Json{{"columns", std::move(columns)}, {"rows", std::move(rows)}, {"rowCount", result.row_count}};
}

AgentToolContext::AgentToolContext(platform::shell::AppHandle app, AgentBridge bridge, db::state::DbState db,
                                   std::optional<std::string> chat_id)
    : m_app(std::move(app)), m_bridge(std::move(bridge)), m_db(std::move(db)), m_chat_id(std::move(chat_id)),
      m_queue(std::make_shared<Queue>()) {}

ToolResult<void> AgentToolContext::request_document(const std::filesystem::path& path) const {
    std::lock_guard lock(m_queue->mutex);
    if (std::find(m_queue->paths.begin(), m_queue->paths.end(), path) == m_queue->paths.end()) {
        m_queue->paths.push_back(path);
    }
    return {};
}

std::expected<std::string, types::error::Error> AgentToolContext::attach_document(
    const std::filesystem::path& path) const {
    std::string name = page_extraction::artifact_name(path);
    if (auto queued = request_document(path); !queued) {
        log::warn(context_log_target, "[attach_document] failed to queue page attachment: {}", queued.error().message);
        return std::unexpected(types::error::Error{506, "The page could not be attached to the request"});
    }
    return name;
}

ToolResult<std::vector<std::filesystem::path>> AgentToolContext::take_requested_documents() const {
    std::lock_guard lock(m_queue->mutex);
    return std::exchange(m_queue->paths, {});
}

ToolResult<AgentDbQueryResult> AgentToolContext::query(std::string sql, std::vector<Json> params) const {
    auto rows = m_db.readonly_query(std::move(sql), std::move(params));
    if (!rows) return std::unexpected(AgentToolError{rows.error().to_string()});
    return AgentDbQueryResult::from_rows(std::move(*rows));
}

ToolResult<std::optional<std::string>> AgentToolContext::active_context_id() const {
    auto id = m_db.active_context_id();
    if (!id) return std::unexpected(AgentToolError{id.error().to_string()});
    return std::move(*id);
}

ToolResult<std::vector<AgentTelegramChatRef>> AgentToolContext::telegram_added_chats() const {
    auto rows = m_db.readonly_query(std::string(reads::added_chats_sql), {});
    if (!rows)
        return std::unexpected(AgentToolError{"Failed to load added Telegram chats: " + rows.error().to_string()});
    std::vector<AgentTelegramChatRef> chats;
    for (const auto& row : *rows) {
        const auto chat_id = row.find("chatId");
        if (chat_id == row.end() || !chat_id->is_string()) {
            return std::unexpected(AgentToolError{"Telegram chat ID is missing"});
        }
        const auto auth_id = row.find("authId");
        if (auth_id == row.end() || !auth_id->is_string()) {
            return std::unexpected(AgentToolError{"Telegram auth ID is missing"});
        }
        const auto title = row.find("title");
        chats.push_back({chat_id->get<std::string>(), auth_id->get<std::string>(),
                         title != row.end() && title->is_string() ? title->get<std::string>() : std::string()});
    }
    return chats;
}

}  // namespace bc::plugins::agent::tools
