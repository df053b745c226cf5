#include "plugins/files/context_folder.hpp"

#include <fmt/format.h>

#include <string>

#include "plugins/db/queries/reads/reads.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::files {

namespace {

constexpr std::string_view context_folder_log_target = "brindlecourt_lib::plugins::files::context_folder";

types::error::Error context_folder_error(std::int32_t code, std::string message) {
    return types::error::Error{code, std::move(message)};
}

types::error::Error context_not_found(std::string_view context_id) {
    return context_folder_error(404, fmt::format("context '{}' not found", context_id));
}

}  // namespace

std::expected<Json, types::error::Error> context_folder(const db::state::DbState& db, std::string_view context_id,
                                                        const browser::paths::PathsQuery& query) {
    // Checked before anything is read or echoed: only an id of the
    // application's own alphabet ever names a folder or reaches a message.
    if (context_id.size() > context_id_max_bytes || !browser::paths::is_valid_id(context_id)) {
        return std::unexpected(context_folder_error(400, "invalid context id"));
    }
    // The context pool holds the contexts the front end shows, each id in
    // canonical form, so no other spelling names one. A canonical id is
    // looked up by its key: reading the whole pool grew with every context.
    const auto canonical = uuid::parse_canonical(context_id);
    if (!canonical || *canonical != context_id) return std::unexpected(context_not_found(context_id));
    auto shown = db.readonly_statement(std::string(db::queries::reads::shown_context_sql), {Json(*canonical)});
    if (!shown) {
        return std::unexpected(
            context_folder_error(500, fmt::format("failed to read contexts: {}", shown.error().to_string())));
    }
    if (shown->empty()) return std::unexpected(context_not_found(context_id));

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
