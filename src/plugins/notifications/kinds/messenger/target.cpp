/*
 * Turns the first row of the target query into a NotificationTarget, or into nothing. The query's
 * result has two layers, an empty optional and a Result that may hold an error, and only the error
 * is logged. Required columns are checked before anything is copied, so a target is either
 * complete or absent.
 */
#include "plugins/notifications/kinds/messenger/target.hpp"

#include "plugins/notifications/kinds/query/query.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::messenger::target {

std::optional<NotificationTarget> resolve(const platform::shell::AppHandle& app, std::string_view messenger,
                                          std::string_view auth_id, std::string_view chat_id) {
    auto rows = query::run(app, resolve_sql, {Json(messenger), Json(auth_id), Json(chat_id)});
    if (!rows) return std::nullopt;
    if (!*rows) {
        log::warn(log_target, "[resolve] failed to resolve target: {}", rows->error().to_string());
        return std::nullopt;
    }
    // No match is an ordinary outcome; front() below also needs at least one row.
    if ((*rows)->empty()) return std::nullopt;
    Json& row = (*rows)->front();
    if (!row.is_object()) return std::nullopt;
    const auto context_id = row.find("context_id");
    const auto chat_db_key = row.find("chat_db_key");
    const auto chat = row.find("chat");
    if (context_id == row.end() || !context_id->is_string() || chat_db_key == row.end() || !chat_db_key->is_string() ||
        chat == row.end() || !chat->is_object()) {
        return std::nullopt;
    }
    NotificationTarget out;
    out.context_id = context_id->get<std::string>();
    out.chat_db_key = chat_db_key->get<std::string>();
    // A null or non-string avatar leaves the field unset; it does not cost the target.
    if (const auto avatar = row.find("avatar_url"); avatar != row.end() && avatar->is_string()) {
        out.avatar_url = avatar->get<std::string>();
    }
    out.chat = std::move(*chat);
    // Replaces an existing member in place, else appends it.
    out.chat["dbKey"] = out.chat_db_key;
    return out;
}

}  // namespace bc::plugins::notifications::kinds::messenger::target
