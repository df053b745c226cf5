#include "plugins/files/context_folder.hpp"

#include <fmt/format.h>

#include <string>

#include "util/log.hpp"

namespace bc::plugins::files {

namespace {

constexpr std::string_view context_folder_log_target = "brindlecourt_lib::plugins::files::context_folder";

types::error::Error context_folder_error(std::int32_t code, std::string message) {
    return types::error::Error{code, std::move(message)};
}

}  // namespace

std::expected<Json, types::error::Error> context_folder(const db::state::DbState& db, std::string_view context_id,
                                                        const browser::paths::PathsQuery& query) {
    // Checked before anything is read or echoed: only an id of the
    // application's own alphabet ever names a folder or reaches a message.
    if (context_id.size() > context_id_max_bytes || !browser::paths::is_valid_id(context_id)) {
        return std::unexpected(context_folder_error(400, "invalid context id"));
    }
    // The context pool holds exactly the contexts the front end shows: live
    // ones of the current owner, archived ones included.
    auto contexts = db.subscribe_pool_changes(
        db::types::SubscribePoolChangesInput{.name = "pool.context", .context_id = std::nullopt});
    if (!contexts) {
        return std::unexpected(
            context_folder_error(500, fmt::format("failed to read contexts: {}", contexts.error().to_string())));
    }
    bool known = false;
    for (const auto& row : contexts->initial_changes) {
        const auto* id = row.find("id");
        if (id != nullptr && id->as_string() != nullptr && *id->as_string() == context_id) {
            known = true;
            break;
        }
    }
    if (!known) return std::unexpected(context_folder_error(404, fmt::format("context '{}' not found", context_id)));

    auto folder = browser::paths::context_path(query, context_id);
    if (!folder) {
        log::error(context_folder_log_target, "context_folder: {}", folder.error().detail());
        return std::unexpected(folder.error().to_error());
    }
    if (auto made = browser::paths::create_private_folders(*folder); !made) {
        return std::unexpected(
            context_folder_error(500, fmt::format("failed to create the context folder {}: {}",
                                                  browser::paths::quoted_path(*folder), made.error().to_string())));
    }
    const auto home = browser::paths::home_folder(query.environment);
    Json reply = Json::object();
    reply["path"] = folder->string();
    reply["home"] = home ? Json(home->string()) : Json(nullptr);
    return reply;
}

}  // namespace bc::plugins::files
