#include "plugins/notifications/kinds/agent/target.hpp"

#include "plugins/notifications/kinds/query/query.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::agent::target {

std::optional<ChatTarget> resolve(const platform::shell::AppHandle& app, std::string_view chat_id) {
    auto rows = query::run(app, resolve_sql, {Json(std::string(chat_id))});
    if (!rows) return std::nullopt;
    if (!*rows) {
        log::warn(log_target, "[resolve] failed to resolve target: {}", rows->error().to_string());
        return std::nullopt;
    }
    if ((*rows)->empty()) return std::nullopt;
    const Json& row = (*rows)->front();
    if (!row.is_object()) return std::nullopt;
    const auto text = [&row](const char* key) -> const std::string* {
        const auto found = row.find(key);
        return found != row.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* context_id = text("context_id");
    const std::string* agent_id = text("agent_id");
    const std::string* agent_name = text("agent_name");
    if (!context_id || !agent_id || !agent_name) return std::nullopt;
    ChatTarget out{std::string(chat_id), *context_id, *agent_id, *agent_name, std::nullopt};
    if (const std::string* title = text("chat_title")) out.chat_title = *title;
    return out;
}

}  // namespace bc::plugins::notifications::kinds::agent::target
